#include "FuzzSupport.h"

#include "platform/Application.h"

#include <QApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {
std::atomic<std::size_t> errorBoxes { 0 };
std::string lastErrorBox;
} // namespace

void StartApplication()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "picmerge-fuzz";
    static char* argv[] = { name, nullptr };
    // Both live until the process ends: the fuzzer never returns to main.
    static QApplication* const qt = new QApplication(argc, argv);
    static TApplication* const application = new TApplication();
    (void)qt;
    application->Initialize();
    application->SetTitle("图片合并工具");
    // PICMERGE_FUZZ_VERBOSE=1 shows each box's text, to see what one input does.
    static const bool verbose = !qEnvironmentVariableIsEmpty("PICMERGE_FUZZ_VERBOSE");
    application->SetErrorPresenter([](const std::string& text, const std::string&) {
        ++errorBoxes;
        lastErrorBox = text;
        if (verbose)
            std::fprintf(stderr, "error box: %s\n", text.c_str());
    });
}

std::size_t ErrorBoxCount()
{
    return errorBoxes;
}

const std::string& LastErrorBoxText()
{
    return lastErrorBox;
}

const std::string& ScratchFolder()
{
    // Never destroyed, so that the removal at exit still has its name.
    static const std::string* const folder = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        auto* made = new std::string(std::string(base) + "/picmerge-fuzz-XXXXXX");
        if (!::mkdtemp(made->data())) {
            std::perror("scratch folder");
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        });
        return made;
    }();
    return *folder;
}

InputFile::InputFile()
    // With an extension, so that the open dialog takes the name as typed.
    : path_(ScratchFolder() + "/input-" + std::to_string(++InputFile::count_) + ".jpg")
{
    Set(nullptr, 0);
}

InputFile::~InputFile()
{
    ::unlink(path_.c_str());
}

void InputFile::Set(const std::uint8_t* data, std::size_t size)
{
    // Opened anew each time: a save to this path replaces the file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path_.c_str());
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void FuzzCheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}
