// A scanning worker for tests, started by the source in place of
// picmerge-scan-worker: it speaks the worker's protocol as the real one does,
// about a device of its own (SANE is never loaded), and misbehaves where the
// test's script says. See FakeWorker.h for the script; what it received and
// did is appended, a line each, to the script's name with ".log".
#include "scanworker/Page.h"
#include "scanworker/WorkerProtocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using dsm::wire::Type;
using dsm::wire::Writer;

// Every wait of its own is bounded: a test that fails never leaves it behind.
constexpr int kLongestWaitSeconds = 30;
constexpr const char* kCancelledText = "扫描已取消：Operation was cancelled";

// The event is a word from EventName. The actions are kept as written and split only when Run
// carries them out.
struct Rule {
    std::string event;
    int nth = 0; // 0: every one
    std::vector<std::string> actions;
};

struct Device {
    std::string name;
    std::string label;
};

// These values hold for whatever the script leaves out.
struct Script {
    std::vector<Device> devices { { "fake:0", "Fake scanner" } };
    bool devicesGiven = false;
    int feederPages = 3;
    std::vector<std::string> sources { "Flatbed", "Automatic Document Feeder" };
    bool cutDevices = false;
    bool cutOptions = false;
    std::vector<Rule> rules;
};

std::string scriptPath;
Script script;
int sock = -1;
std::string spool;
std::map<std::string, int> counts;
// Answers put aside by "defer" until "release" sends them.
std::vector<Writer> held;
std::uint32_t batch = 0;
// Kept so that a script can send a page for the batch before the current one.
std::uint32_t previousBatch = 0;
bool batchOpen = false;
bool feeder = false;
// Counts over all batches, so pages of different batches differ in grey too.
int pagesSent = 0;

void Log(const std::string& line)
{
    // Opened and closed for each line, so what is logged is already written if the process is
    // killed next.
    std::ofstream(scriptPath + ".log", std::ios::app) << line << "\n";
}

[[noreturn]] void Exit(int code)
{
    Log("exit " + std::to_string(code));
    std::fflush(nullptr);
    // Ends at once, without destructors or exit handlers; that is why the streams are flushed just
    // before.
    _exit(code);
}

// \\, \n, \t, \a, \e, \s (a space), \xHH.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and stays as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'a': out += '\a'; break;
        case 'e': out += '\x1b'; break;
        case 's': out += ' '; break;
        case 'x':
            // Takes the two hex digits after the x and steps over them: \x41 gives A.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        // Any other character stands for itself, which is also how a double backslash gives one.
        default: out += c; break;
        }
    }
    return out;
}

// Splits at white space before anything is unescaped, so a space inside a single word has to be
// written \s.
std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// What follows the first `n` words of `line`, unescaped.
std::string Rest(const std::string& line, int n)
{
    // Each round skips spaces and then one word. For "device fake:1 My scanner" and n = 2 this
    // leaves "My scanner"; a line with too few words gives an empty string.
    std::size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i) {
        at = line.find_first_not_of(' ', at);
        at = at == std::string::npos ? at : line.find(' ', at);
    }
    at = at == std::string::npos ? at : line.find_first_not_of(' ', at);
    return at == std::string::npos ? std::string() : Unescape(line.substr(at));
}

void Load()
{
    // Settings come first. From the first "on" line, every later line that is not blank, a comment
    // or another "on" belongs to the latest rule, so a "device" line down there would be taken as
    // an action.
    std::ifstream in(scriptPath);
    Rule* rule = nullptr;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0] == "on") {
            script.rules.push_back(Rule { w.at(1), w.size() > 2 ? std::stoi(w[2]) : 0, {} });
            // Taken anew after each push_back, which may move the rules in memory.
            rule = &script.rules.back();
        } else if (rule) {
            rule->actions.push_back(line.substr(line.find_first_not_of(' ')));
        } else if (w[0] == "device") {
            // The first device given replaces the default one; later ones are added. The list is
            // thus never empty, which SendDevices relies on.
            if (!script.devicesGiven)
                script.devices.clear();
            script.devicesGiven = true;
            script.devices.push_back(Device { Unescape(w.at(1)), Rest(line, 2) });
        } else if (w[0] == "sources") {
            script.sources.clear();
            for (std::size_t i = 1; i < w.size(); ++i)
                script.sources.push_back(Unescape(w[i]));
        } else if (w[0] == "feeder-pages") {
            script.feederPages = std::stoi(w.at(1));
        } else if (w[0] == "cut") {
            (w.at(1) == "devices" ? script.cutDevices : script.cutOptions) = true;
        }
    }
}

void Send(const Writer& w, int fd = -1)
{
    // A failed send ends the process with code 4, so callers need not check anything.
    if (!dsm::wire::Send(sock, w, fd)) {
        Log(std::string("send failed: ") + std::strerror(errno));
        Exit(4);
    }
}

// Bytes no Writer makes: a message cut short.
void SendRaw(const std::vector<std::uint8_t>& bytes)
{
    // MSG_NOSIGNAL turns a closed link into an error that can be logged, where SIGPIPE would kill
    // the process silently.
    if (send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        Log(std::string("send failed: ") + std::strerror(errno));
        Exit(4);
    }
}

// A list message with its last entry cut in the middle of a string.
void SendCut(Writer w, const std::string& entry)
{
    // The length promises 8 bytes more than follow: "fake:9" has 6 bytes and is announced as 14,
    // so a reader runs out inside the string.
    w.U32(static_cast<std::uint32_t>(entry.size() + 8));
    std::vector<std::uint8_t> bytes = w.Bytes();
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    SendRaw(bytes);
}

void PutDevices(Writer& w)
{
    // The cut entry is counted as well, so that the reader goes on to it: one whole device and one
    // cut are announced as 2.
    w.U32(static_cast<std::uint32_t>(script.devices.size() + (script.cutDevices ? 1 : 0)));
    for (const Device& d : script.devices)
        w.Str(d.name).Str(d.label);
}

void SendDevices(Type type)
{
    Writer w(type);
    // A probe's answer names the first device ahead of the list; a plain list starts with an empty
    // string instead.
    if (type == Type::Probed)
        w.U32(1).Str(script.devices.at(0).name).U32(1).Str("").Str("");
    else
        w.Str("");
    PutDevices(w);
    if (script.cutDevices)
        SendCut(std::move(w), "fake:9");
    else
        Send(w);
}

const std::vector<std::string> kModes { "Color", "Gray" };

// Builds the answer to both Open and Apply. A device the script does not list gets an error text,
// but all other fields still follow, so the message keeps its shape.
Writer Options(const std::string& name, const std::string& mode, const std::string& source)
{
    Writer w(Type::Options);
    bool known = false;
    for (const Device& d : script.devices)
        known = known || d.name == name;
    w.Str(known ? "" : "无法打开扫描仪：Invalid argument").Str(name);
    w.U32(static_cast<std::uint32_t>(kModes.size()));
    // A mode that is empty or unknown leaves the first one, Color, current.
    int current = 0;
    for (std::size_t i = 0; i < kModes.size(); ++i) {
        w.Str(kModes[i]).I32(8).U32(i == 0 ? 0 : 1); // colour, grey
        if (kModes[i] == mode)
            current = static_cast<int>(i);
    }
    w.I32(current).U32(2).I32(50).I32(100).I32(50);
    w.U32(static_cast<std::uint32_t>(script.sources.size()));
    for (const std::string& s : script.sources)
        w.Str(s);
    // With no source asked for, the first of the script's is chosen. A source that was asked for
    // is given back unchecked.
    const std::string chosen = !source.empty() || script.sources.empty() ? source : script.sources[0];
    w.Str(chosen).F64(215.9).F64(297.0).U32(1).U32(0);
    return w;
}

void SendOptions(const Writer& w)
{
    if (!script.cutOptions) {
        Send(w);
        return;
    }
    // Cut in the second mode's name.
    Writer cut(Type::Options);
    // Two modes are announced and only the first is whole. The reply passed in is not used, so the
    // device is named fake:0 whatever was asked for.
    cut.Str("").Str("fake:0").U32(2).Str("Color").I32(8).U32(0);
    SendCut(std::move(cut), "Gr");
}

// Page 1 gives 87, page 2 gives 124, and page 6 wraps from 272 to 16. As 37 is odd, 256 pages in a
// row all differ.
int PagePixel(int page)
{
    return (page * 37 + 50) % 256;
}

// A page's file, as `how` says: whole, empty, short, zero, pipe, dir,
// writeonly or sparse. -1 when it cannot be made.
int PageFile(const std::string& how, std::size_t rowBytes, int height, int value)
{
    if (how == "zero")
        return open("/dev/zero", O_RDONLY | O_CLOEXEC);
    if (how == "dir")
        return open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (how == "pipe") {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        // With the writing end closed, a reader meets the end of the file at once and does not
        // block.
        close(ends[1]);
        return ends[0];
    }
    // As the real worker makes it, never left on disk.
    std::optional<dsm::SpoolFile> file = dsm::SpoolFile::Create(spool);
    // The duplicate stays open when the SpoolFile goes out of scope; the caller closes it.
    const int fd = file ? dup(file->Descriptor()) : -1;
    if (fd < 0)
        return -1;
    if (how == "sparse") {
        // Gives the file its full size without writing a row, so reading it yields zeros.
        if (ftruncate(fd, static_cast<off_t>(rowBytes * static_cast<std::size_t>(height))) != 0)
            Log(std::string("ftruncate failed: ") + std::strerror(errno));
        return fd;
    }
    // "short" lacks just the last row: 7 of 8.
    const int rows = how == "empty" ? 0 : how == "short" ? height - 1 : height;
    const std::vector<std::uint8_t> row(rowBytes, static_cast<std::uint8_t>(value));
    for (int y = 0; y < rows; ++y) {
        if (write(fd, row.data(), row.size()) != static_cast<ssize_t>(row.size()))
            Log("write failed");
    }
    if (how == "writeonly") {
        // A duplicate would keep the access mode of the first descriptor. Opening the same file
        // again through /proc gives one that can only write, even though the file has no name on
        // disk.
        const int writer = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC);
        close(fd);
        return writer;
    }
    return fd;
}

// page [kind=gray|colour|bw] [w=W] [h=H] [file=HOW] [batch=this|previous|N] [dpi=X]
void SendPage(const std::vector<std::string>& words)
{
    // Defaults for what the action leaves out; a bare "page" is a whole grey page of 16 by 8 for
    // the current batch.
    std::map<std::string, std::string> a { { "kind", "gray" }, { "w", "16" }, { "h", "8" }, { "file", "whole" },
        { "batch", "this" }, { "dpi", "50" } };
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::size_t eq = words[i].find('=');
        a[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    const dsm::DibKind kind = a["kind"] == "colour" ? dsm::DibKind::Rgb24
        : a["kind"] == "bw"                         ? dsm::DibKind::Bw1
                                                    : dsm::DibKind::Gray8;
    const int width = std::stoi(a["w"]);
    const int height = std::stoi(a["h"]);
    // Lets a page arrive for a batch that has been replaced, or for any number the script writes.
    const std::uint32_t to = a["batch"] == "this" ? batch
        : a["batch"] == "previous"                 ? previousBatch
                                                   : static_cast<std::uint32_t>(std::stoul(a["batch"]));
    const double dpi = std::strtod(a["dpi"].c_str(), nullptr);
    // Counted before the file is made, so the first page is number 1 in both its grey value and
    // the log.
    ++pagesSent;
    const int fd = PageFile(a["file"], dsm::DibRowBytes(kind, width), height, PagePixel(pagesSent));
    Writer w(Type::PageDone);
    w.U32(to).U32(static_cast<std::uint32_t>(kind)).I32(width).I32(height).F64(dpi).F64(dpi);
    Send(w, fd);
    // Passing a descriptor over the socket gives the receiver its own, so this one can be closed.
    if (fd >= 0)
        close(fd);
    Log("page " + std::to_string(pagesSent));
}

void EndBatch(const std::string& error, bool cancelled)
{
    Send(Writer(Type::BatchEnd).U32(batch).Str(error).U32(cancelled));
    // Keeps a later cancel from ending the same batch twice.
    batchOpen = false;
}

// The answer a working worker gives.
std::vector<Writer> DefaultReply(const dsm::wire::Message& m)
{
    // Only Open and Apply have an answer that can be held back, so "defer" on another event holds
    // nothing.
    dsm::wire::Reader r = m.Fields();
    std::vector<Writer> replies;
    switch (m.type) {
    case Type::Open: {
        const std::string name = r.Str();
        replies.push_back(Options(name, "", ""));
        break;
    }
    case Type::Apply: {
        const dsm::ScanChoice choice = dsm::wire::GetChoice(r);
        replies.push_back(Options(choice.device, choice.mode.saneMode, choice.source));
        break;
    }
    default:
        break;
    }
    return replies;
}

// What happens when no rule matches, and what the action "reply" does inside one.
void Reply(const dsm::wire::Message& m)
{
    switch (m.type) {
    case Type::Probe:
        SendDevices(Type::Probed);
        break;
    case Type::List:
        SendDevices(Type::Devices);
        break;
    case Type::Open:
    case Type::Apply:
        for (const Writer& w : DefaultReply(m))
            SendOptions(w);
        break;
    case Type::Scan: {
        // The flatbed gives one page however many the feeder is set to hold.
        const int pages = feeder ? script.feederPages : 1;
        for (int i = 0; i < pages; ++i)
            SendPage({ "page" });
        EndBatch("", false);
        break;
    }
    case Type::Cancel:
        // A cancel that comes after the batch has ended gets no answer.
        if (batchOpen)
            EndBatch(kCancelledText, true);
        break;
    case Type::Quit:
        Exit(0);
    default:
        break;
    }
}

const char* EventName(Type type)
{
    switch (type) {
    case Type::Probe: return "probe";
    case Type::List: return "list";
    case Type::Open: return "open";
    case Type::Scan: return "scan";
    case Type::Cancel: return "cancel";
    case Type::Quit: return "quit";
    case Type::AuthAnswer: return "answer";
    case Type::Apply: return "apply";
    default: return "other";
    }
}

// Declared early because the calls form a loop: Dispatch runs actions, an action may wait, and
// waiting dispatches what arrives.
void Dispatch(const dsm::wire::Message& m);

// Takes one message; false when none came within `milliseconds`.
bool ReceiveOne(int milliseconds, dsm::wire::Message& m)
{
    pollfd p { sock, POLLIN, 0 };
    // A negative time waits without limit.
    const int ready = poll(&p, 1, milliseconds);
    if (ready == 0)
        return false;
    // A lost link is a normal end for a worker: the process leaves with code 0 and callers never
    // see the failure.
    if (ready < 0 || dsm::wire::Receive(sock, m) != dsm::wire::Received::Got) {
        Log("link ended");
        Exit(0);
    }
    return true;
}

void Run(const std::string& action, const dsm::wire::Message& m);

// Messages are still served while waiting, with their own rules, so a cancel can be handled in the
// middle of a scan. The wait ends after the awaited event has been dispatched, when the file
// appears, or when time runs out.
void Wait(const std::string& event, const std::string& file)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kLongestWaitSeconds);
    // The file is looked for beside the script: /tmp/t/script and "go" give /tmp/t/go.
    const std::string path = scriptPath.substr(0, scriptPath.rfind('/') + 1) + file;
    while (std::chrono::steady_clock::now() < until) {
        if (!file.empty() && access(path.c_str(), F_OK) == 0)
            return;
        dsm::wire::Message m;
        // The short wait makes the loop look for the file again about every 20 milliseconds.
        if (!ReceiveOne(20, m))
            continue;
        const bool awaited = EventName(m.type) == event;
        Dispatch(m);
        if (awaited)
            return;
    }
    Log("waited in vain for " + event + " " + file);
}

void Run(const std::string& action, const dsm::wire::Message& m)
{
    const std::vector<std::string> w = Words(action);
    const std::string& verb = w.at(0);
    if (verb == "reply") {
        Reply(m);
    } else if (verb == "defer") {
        for (Writer& reply : DefaultReply(m))
            held.push_back(std::move(reply));
    } else if (verb == "release") {
        // Lets answers arrive in the opposite order to their requests.
        if (w.size() > 1 && w[1] == "reversed")
            std::reverse(held.begin(), held.end());
        for (const Writer& reply : held)
            SendOptions(reply);
        held.clear();
    } else if (verb == "ask") {
        Send(Writer(Type::AuthAsk).Str(Rest(action, 1)));
    } else if (verb == "asks") {
        const long n = std::stol(w.at(1));
        const std::string resource = Rest(action, 2);
        // A count of 0 asks without end, until a send fails and ends the process.
        for (long i = 0; n == 0 || i < n; ++i)
            Send(Writer(Type::AuthAsk).Str(resource));
    } else if (verb == "page") {
        SendPage(w);
    } else if (verb == "pages") {
        for (int i = std::stoi(w.at(1)); i > 0; --i)
            SendPage({ "page" });
    } else if (verb == "progress") {
        Send(Writer(Type::Progress).U32(batch).I32(std::stoi(w.at(1))).I32(std::stoi(w.at(2))).U64(std::stoull(w.at(3))));
    } else if (verb == "end") {
        EndBatch(Rest(action, 1), false);
    } else if (verb == "cancelled") {
        EndBatch(w.size() > 1 ? Rest(action, 1) : kCancelledText, true);
    } else if (verb == "wait") {
        Wait(w.at(1), std::string());
    } else if (verb == "await") {
        // Until the test says so through the file, or an answer comes.
        Wait("answer", w.at(1));
    } else if (verb == "fork-hold") {
        // A helper that inherited the socket, as a backend's may: it keeps
        // the link open after this process has gone.
        const pid_t child = fork();
        if (child == 0) {
            // Named as a helper, not as a worker.
            prctl(PR_SET_NAME, "fake-helper");
            // A forked child inherits neither the alarm nor the parent-death signal set in main,
            // so this sleep is what bounds its life.
            sleep(static_cast<unsigned>(std::stoi(w.at(1))));
            // Leaves without flushing stream buffers copied from the parent.
            _exit(0);
        }
        Log("holder " + std::to_string(child));
    } else if (verb == "hang") {
        Log("hangs");
        // Nothing is read from the socket meanwhile, so even a quit goes unanswered.
        sleep(static_cast<unsigned>(std::stoi(w.at(1))));
        Exit(0);
    } else if (verb == "sleep") {
        // Unlike "wait", this leaves arriving messages in the socket until it is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(w.at(1))));
    } else if (verb == "exit") {
        Exit(std::stoi(w.at(1)));
    } else {
        Log("unknown action: " + action);
    }
}

void Dispatch(const dsm::wire::Message& m)
{
    // No request handled here uses a descriptor, so one that arrives is closed to avoid piling
    // them up.
    if (m.fd >= 0)
        close(m.fd);
    const std::string event = EventName(m.type);
    dsm::wire::Reader r = m.Fields();
    std::string line = event;
    if (m.type == Type::Scan) {
        // The old number must be saved before the new one is read over it. Everything the actions
        // send for "this" batch relies on these values, so they are set before any rule runs.
        previousBatch = batch;
        batch = r.U32();
        feeder = r.U32() != 0;
        batchOpen = true;
        line += " " + std::to_string(batch) + (feeder ? " feeder" : " flatbed");
    } else if (m.type == Type::AuthAnswer) {
        line += r.U32() ? " given " + r.Str() : " refused";
    } else if (m.type == Type::Open) {
        line += " " + r.Str();
    } else if (m.type == Type::Apply) {
        const dsm::ScanChoice choice = dsm::wire::GetChoice(r);
        line += " " + choice.mode.saneMode + " " + choice.source;
    }
    Log(line);
    // Counting starts at 1, like the numbers on "on" lines.
    const int nth = ++counts[event];
    const Rule* chosen = nullptr;
    // A rule for this exact occurrence wins over a general one, wherever each stands. With "on
    // scan" and "on scan 2", the first and third scans use the former and the second uses the
    // latter. Between equals, the first in the script wins.
    for (const Rule& rule : script.rules) {
        if (rule.event == event && rule.nth == nth) {
            chosen = &rule;
            break;
        }
        if (rule.event == event && rule.nth == 0 && !chosen)
            chosen = &rule;
    }
    if (!chosen) {
        Reply(m);
        return;
    }
    // The rule replaces the usual answer entirely: without a "reply" among its actions the request
    // gets none, and a "quit" does not end the process.
    for (const std::string& action : chosen->actions)
        Run(action, m);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--socket=", 0) == 0)
            sock = std::atoi(arg.c_str() + 9);
        else if (arg.rfind("--spool=", 0) == 0)
            spool = arg.substr(8);
    }
    const char* path = std::getenv("PICMERGE_FAKE_WORKER_SCRIPT");
    // Nothing is logged for this failure, since the log's name comes from the script's.
    if (sock < 0 || !path)
        return 2;
    scriptPath = path;
    // Ties this process to the thread that started it, so it does not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // However a test goes, this process is gone within a bound.
    alarm(100);
    Load();
    Log("start " + std::to_string(getpid()));
    for (;;) {
        dsm::wire::Message m;
        // Waits without limit; the loop is left only through Exit or a signal.
        if (ReceiveOne(-1, m))
            Dispatch(m);
    }
}
