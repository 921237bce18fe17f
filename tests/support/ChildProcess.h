#pragma once

// Running a program (scanimage, saned) from a test with a bound of seconds,
// and seeing how it ended: by itself, by a signal, or still running at the
// bound (then killed).

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildOptions {
    // "NAME=value" set for the child, or "NAME" to remove it; the rest of
    // this process's environment is passed on.
    std::vector<std::string> environment;
    // Started with SIGPIPE ignored, as a program that ignores it would be.
    // Otherwise every signal is back at its default, whatever this process
    // ignores or blocks.
    bool ignoreSigpipe = false;
};

struct ChildRun {
    bool started = false;
    // Ended by itself within the bound: exit code or the signal that killed it.
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    // Still running at the bound, and killed then.
    bool timedOut = false;
    // Processor time the child used, user and system.
    double cpuSeconds = 0;
    std::string out;
    std::string err;
    std::string error; // why it could not be started
};

// Runs `argv` (argv[0] found through PATH) with standard input from
// /dev/null, waiting at most `boundSeconds` for it to end.
ChildRun RunChild(
    const std::vector<std::string>& argv, double boundSeconds, const ChildOptions& options = {});

// How a run ended, for failure messages.
std::string Describe(const ChildRun& run);

// This process's environment with `changes` ("NAME=value" or "NAME") applied.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// Starts `path` with `argv` and `environment` in a process group of its own,
// killed (SIGKILL) when the thread that started it ends, standard input from
// /dev/null and both outputs appended to `logFile`. -1 with `error` set when
// it cannot start.
pid_t SpawnInOwnGroup(const std::string& path, const std::vector<std::string>& argv,
    const std::vector<std::string>& environment, const std::string& logFile, std::string& error);

// Sets an environment variable while it lives (or removes it: nullopt).
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};
