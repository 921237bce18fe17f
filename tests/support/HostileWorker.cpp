#include "support/HostileWorker.h"

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

namespace {
const std::string kNotReading = "扫描程序不再接收消息，已被终止";
const std::string kStalled = "扫描仪在 2 秒内没有送来数据，扫描已停止";
const std::string kUnanswered = "扫描仪在 2 秒内没有应答";
const std::string kUnreadable = "扫描程序的应答无法识别";
const std::string kSecondPage = "扫描程序送来的第 2 页无法使用：";
const std::string kTooSmall = kSecondPage + "页面文件比页面小";
const std::string kNotAFile = kSecondPage + "页面不是可以读取的普通文件";
const std::string kTooLarge = kSecondPage + "页面太大";

// A question, and the worker waits until the test has seen it (or it is
// answered) before it goes on.
const std::string kAsk = "ask net:localhost:fake\nawait shown\n";

// A page as large as the worker makes one: as wide as it allows, in
// colour, and as many rows as its size limit holds (2^31 - 1 - 2^16 bytes).
constexpr int kWidest = 1 << 18;
constexpr int kMostRows = 2730;

std::string Repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

HostileCase Case(const char* name, std::string script, int pages, std::string reason)
{
    HostileCase c;
    c.name = name;
    c.script = std::move(script);
    c.pages = pages;
    c.reason = std::move(reason);
    return c;
}

template <typename Change> HostileCase With(HostileCase c, Change change)
{
    change(c);
    return c;
}
} // namespace

std::vector<HostileCase> HostileCases()
{
    const std::string markup
        = "<h1 style=\"color:red\">系统安全更新</h1><img src=\"file:///etc/hostname\">请输入登录密码";
    return {
        // A working worker, for the rest to differ from.
        Case("Working", "", 3, ""),

        // The password question.
        With(Case("BatchEndsUnderAnOpenQuestion", "on scan\npage\n" + kAsk + "page\nend\n", 2, ""),
            [](auto& c) {
                c.questions = 1;
                c.leaveQuestionOpen = true;
            }),
        With(Case("QuestionInMarkup", "on scan\nask " + markup + "\nawait shown\npage\nend\n", 1, ""),
            [](auto& c) { c.questions = 1; }),
        // A question about a name that is no text (a lead byte without its
        // continuation bytes): refused without asking, and the batch goes on.
        Case("QuestionNotText",
            "on scan\npage\nask net:localhost:\\xe4\\x41\\x42fake\nwait answer\npage\nend\n", 2, ""),
        // One question a batch: the user is not asked again and again.
        With(Case("AsksAgainAfterEachAnswer",
                 "on scan\n" + kAsk + Repeated("ask net:localhost:fake\nwait answer\n", 3) + "page\nend\n", 1, ""),
            [](auto& c) { c.questions = 1; }),
        // 取消's bound holds while a question is open (the stall bound at its
        // default, a minute, cannot do its work).
        With(Case("StoppedUnderAnOpenQuestion", "on scan\npage\n" + kAsk + "hang 60\non cancel\n", 1,
                 "扫描已取消：Operation was cancelled"),
            [](auto& c) {
                c.questions = 1;
                c.leaveQuestionOpen = true;
                c.stopUnderQuestion = true;
                c.defaultBounds = true;
                c.throughCli = false;
            }),

        // A worker that stops reading and keeps asking fills the socket.
        With(Case("QuestionsWithoutReading", "on scan\npage\n" + kAsk + "asks 0 net:localhost:fake\n", 1, kNotReading),
            [](auto& c) { c.questions = 1; }),
        With(Case("QuestionsWithoutReadingWhileSearching",
                 "on probe\nasks 0 net:localhost:fake\non list\n" + kAsk + "asks 0 net:localhost:fake\n", 0,
                 kNotReading),
            [](auto& c) {
                c.when = When::Searching;
                c.questions = 1;
            }),

        // A helper holds the worker's socket after it is gone.
        Case("HelperHoldsTheLinkOfAHungWorker", "on scan\npage\nfork-hold 30\nhang 30\n", 1, kStalled),
        Case("HelperHoldsTheLinkOfAWorkerThatExits", "on scan\npage\nfork-hold 30\nexit 3\n", 1,
            "与扫描仪的连接中断：扫描程序意外退出（状态 3）"),
        With(Case("HelperHoldsTheLinkWhileSearching",
                 "on probe\nfork-hold 30\nhang 30\non list\nfork-hold 30\nhang 30\n", 0, kUnanswered),
            [](auto& c) { c.when = When::Searching; }),

        // Texts are shown as they are, made plain, and cut.
        Case("ReasonInMarkup", "on scan\nend " + markup + "\n", 0, markup),
        Case("ReasonNotText", "on scan\nend \\xff\\xfeA\\e[2J\\aB\\xc2\\x9b\n", 0, "��A�[2J�B�"),
        Case("ReasonTooLong", "on scan\nend " + Repeated("长", 1000) + "\n", 0, Repeated("长", 169) + "…"),
        With(Case("EscapesInNames", "device fake:0 \\e]0;owned\\a\\e[2JFake\\tscanner\ndevice fake:\\e[31m1 Second\n", 0, ""),
            [](auto& c) {
                c.when = When::Searching;
                c.listed = "fake:0\t�]0;owned��[2JFake�scanner\n";
            }),

        // Pages whose files do not hold them, after one that does.
        Case("EmptyFileClaiming3000By3000", "on scan\npage\npage w=3000 h=3000 file=empty\nend\n", 1, kTooSmall),
        Case("FileOneRowShort", "on scan\npage\npage file=short\nend\n", 1, kTooSmall),
        Case("DevZero", "on scan\npage\npage file=zero\nend\n", 1, kNotAFile),
        Case("Pipe", "on scan\npage\npage file=pipe\nend\n", 1, kNotAFile),
        Case("Folder", "on scan\npage\npage file=dir\nend\n", 1, kNotAFile),
        Case("WriteOnly", "on scan\npage\npage file=writeonly\nend\n", 1, kNotAFile),
        Case("Claiming60000By60000", "on scan\npage\npage kind=colour w=60000 h=60000 file=sparse\nend\n", 1, kTooLarge),
        Case("OneRowMoreThanTheWorkerMakes",
            "on scan\npage\npage kind=colour w=" + std::to_string(kWidest) + " h=" + std::to_string(kMostRows + 1)
                + " file=sparse\nend\n",
            1, kTooLarge),
        // Taken; and its memory transfer's buffer is the whole page, not a
        // size cut to 32 bits.
        With(Case("AsLargeAsTheWorkerMakes",
                 "on scan\npage kind=colour w=" + std::to_string(kWidest) + " h=" + std::to_string(kMostRows)
                     + " file=sparse\nend\n",
                 1, ""),
            [](auto& c) {
                c.memoryBuffer = 3u * kWidest * kMostRows;
                c.throughCli = false; // wider than JPEG allows
            }),

        // Every page holds a descriptor: a cap well under the limit.
        With(Case("MorePagesThanDescriptors", "on scan\npages 3000\nend\n", 512,
                 "扫描程序送来的页数超过了一批 512 页的上限"),
            [](auto& c) {
                c.descriptorLimit = 1024;
                c.boundSeconds = 30;
            }),

        // Resolutions that are no number, or more than TWAIN's fixed point
        // holds (its largest: 32767 + 65535/65536).
        With(Case("ResolutionNotANumberOrHuge", "on scan\npage dpi=nan\npage dpi=40000\nend\n", 2, ""),
            [](auto& c) {
                c.resolutions = { { 0, 0, 0 }, { 1574803, 32767, 65535 } };
            }),

        // Lists cut short: no entry made of what is missing.
        With(Case("DeviceListCutShort", "cut devices\n", 0, kUnreadable), [](auto& c) { c.when = When::Searching; }),
        With(Case("OptionListCutShort", "cut options\n", 0, kUnreadable), [](auto& c) { c.when = When::Opening; }),
    };
}
