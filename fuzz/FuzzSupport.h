#pragma once

// What every fuzz target needs: the toolkit running headless with the
// application object, and a file that holds the current input.

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the toolkit (offscreen) and the application object once per process.
// Error boxes are counted instead of shown.
void StartApplication();
// Error boxes the application would have shown since it started.
std::size_t ErrorBoxCount();

// A temporary file whose content is replaced for every input; removed when
// the object goes (libFuzzer leaves through exit(), which runs static
// destructors).
class InputFile {
public:
    InputFile();
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    void Set(const std::uint8_t* data, std::size_t size);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Stops the run when a condition that must hold does not; the fuzzer reports
// it as a crash, with the input that caused it.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            FuzzCheckFailed(#condition, __FILE__, __LINE__);                                                 \
    } while (false)

[[noreturn]] void FuzzCheckFailed(const char* condition, const char* file, int line);
