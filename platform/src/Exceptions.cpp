/*
 * Words file errors and throws them: the pattern's first %s takes the absolute path, its second
 * the system's reason for the error number.
 */
#include "platform/Exceptions.h"

#include <cstring>
#include <filesystem>

std::string FileErrorText(const char* pattern, const std::string& path, int errnum)
{
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    // The path as given still serves when it can't be made absolute.
    if (ec)
        absolute = path;
    std::string text = pattern;
    const std::string reason = std::strerror(errnum);
    // Substitute in order; neither value is ever treated as a format string.
    auto at = text.find("%s");
    if (at != std::string::npos) {
        text.replace(at, 2, absolute);
        // Searching past the inserted path keeps a %s in a file name from taking the reason.
        at = text.find("%s", at + absolute.size());
        if (at != std::string::npos)
            text.replace(at, 2, reason);
    }
    return text;
}

void RaiseFOpenError(const std::string& path, int errnum)
{
    throw EFOpenError(FileErrorText("Cannot open file \"%s\". %s", path, errnum));
}

void RaiseFCreateError(const std::string& path, int errnum)
{
    throw EFCreateError(FileErrorText("Cannot create file \"%s\". %s", path, errnum));
}
