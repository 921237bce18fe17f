#pragma once

// What every fuzz target needs: the toolkit running headless with the
// application object, and a file that holds the current input.

#include "platform/TestSeams.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the toolkit (offscreen) and the application object once per process.
// Error boxes are counted instead of shown.
void StartApplication();
// Error boxes the application would have shown since it started, and the
// text of the last one.
std::size_t ErrorBoxCount();
const std::string& LastErrorBoxText();

// A folder of the process's own, made once and removed when the process
// ends; the only place where the scanner targets let files be written.
const std::string& ScratchFolder();

// A file in the scratch folder whose content is replaced for every input.
class InputFile {
public:
    InputFile();
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    void Set(const std::uint8_t* data, std::size_t size);
    const std::string& Path() const { return path_; }

private:
    static inline int count_ = 0;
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
