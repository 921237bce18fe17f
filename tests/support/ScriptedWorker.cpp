/*
 * Hands a test's script to fake workers through a file named in an environment variable, and
 * learns what they did from a log beside it. Each query reads that log afresh, so its answer can
 * grow while workers run. The destructor reads it a last time to find helper processes to kill.
 */
#include "support/ScriptedWorker.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

std::string FakeWorkerExecutable()
{
    return FAKE_WORKER_DIR "/picmerge-scan-worker";
}

std::string FakeWorkerCli()
{
    return FAKE_WORKER_DIR "/picmerge-cli";
}

std::string FakeWorkerFolder()
{
    return FAKE_WORKER_DIR;
}

int FakePagePixel(int page)
{
    // Page 1 gives 87, page 2 gives 124; page 6 wraps from 272 to 16. As 37 is odd, values repeat
    // only after 256 pages.
    return (page * 37 + 50) % 256;
}

WorkerScript::WorkerScript(const std::string& script)
    : path_(folder_.Path("worker.script"))
    , variable_("PICMERGE_FAKE_WORKER_SCRIPT", path_)
{
    std::ofstream(path_) << script;
}

WorkerScript::~WorkerScript()
{
    for (const std::string& line : Log()) {
        if (line.rfind("holder ", 0) != 0)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(line.substr(7)));
        kill(pid, SIGKILL);
        // Reaped here when it came back to this process (a subreaper, while
        // saned's tests run); init's otherwise.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // 0 means still running; a process that isn't our child gives -1, which ends the wait at
        // once.
        while (waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string WorkerScript::Environment() const
{
    // The closing space lets a command follow directly.
    return "PICMERGE_FAKE_WORKER_SCRIPT='" + path_ + "' ";
}

std::vector<std::string> WorkerScript::Log() const
{
    // With no log yet, the result is empty.
    std::ifstream in(path_ + ".log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::size_t WorkerScript::Count(const std::string& prefix) const
{
    std::size_t count = 0;
    for (const std::string& line : Log())
        count += line.rfind(prefix, 0) == 0;
    return count;
}

void WorkerScript::Touch(const std::string& name) const
{
    std::ofstream(folder_.Path(name)) << "\n";
}

void WorkerScript::Untouch(const std::string& name) const
{
    std::remove(folder_.Path(name).c_str());
}

std::vector<pid_t> WorkerScript::Processes() const
{
    std::vector<pid_t> pids;
    for (const std::string& line : Log()) {
        std::istringstream in(line);
        std::string what;
        long pid = 0;
        // Lines without a number after the first word are passed over.
        if (in >> what >> pid && (what == "start" || what == "holder"))
            pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}
