#pragma once

#include "platform/WriteAll.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Where `path` leads when it names a symbolic link, followed link by link as
// opening would; the last may name a file that does not exist yet. Raises
// EFCreateError for `path` when a link cannot be read or links loop.
std::string FollowLinks(const std::string& path);

// A file written in pieces to a temporary beside its final name and moved
// over that name only when complete: whatever fails, the name holds either
// its old file or the whole new one, and no partial file is left. A link is
// followed and kept; an existing file keeps its permission bits. Names that
// are no regular file (folders, devices, pipes) are refused. Unlike the
// window's save, which writes a file with other hard links in place, this
// gives the name a new file, as moving a file there would.
class ReplacementFile {
public:
    // Raises EFCreateError ("Cannot create file ...") for `path`.
    explicit ReplacementFile(std::string path);
    // Removes the temporary unless it was moved into place.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False, with errno set, when the bytes could not be written.
    bool Write(const std::uint8_t* data, std::size_t size);
    // Flushes and closes the temporary; raises EFCreateError.
    void Finish();
    // Moves the finished temporary over the name; raises EFCreateError.
    void Commit();
    // Raises EFCreateError for `error`, naming this file.
    [[noreturn]] void Fail(int error) const;

    const std::string& Path() const { return path_; }
    const std::string& TemporaryPath() const { return temporary_; }

private:
    std::string path_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool exists_ = false;
    unsigned mode_ = 0;
    bool committed_ = false;
};
