#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Where `path` leads when it names a symbolic link, followed link by link as
// opening would; the last may name a file that does not exist yet. Raises
// EFCreateError for `path` when a link cannot be read or links loop.
std::string FollowLinks(const std::string& path);

// A file written in pieces to a temporary beside its final name and moved
// over that name only when complete: whatever fails, the name holds either
// its old file or the whole new one, and no partial file is left. An existing
// file keeps its permission bits. Names that are no regular file (folders,
// devices, pipes) are refused. Unlike ReplaceFileWith, which writes a file
// with other hard links in place, this gives the name a new file, as moving
// a file there would.
class ReplacementFile {
public:
    // What becomes of a symbolic link at the name.
    enum class Link {
        Follow, // what it leads to is replaced; the link stays
        Replace, // the link itself gives way to the new file
    };

    // Raises EFCreateError ("Cannot create file ...") for `path`.
    explicit ReplacementFile(std::string path, Link link = Link::Follow);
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
    friend void ReplaceFileWith(const std::string& path, const std::uint8_t* data, std::size_t size);
    struct Unopened { };
    // Looks at the name only: raises for a name that may not be replaced.
    ReplacementFile(std::string path, Link link, Unopened);
    // Each returns 0, or the errno that stopped it.
    int Open();
    int Close();
    int Move();
    void Discard();

    std::string path_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool exists_ = false;
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    nlink_t names_ = 0;
    bool committed_ = false;
};

// Makes `data` the whole file at `path` the way the window saves: through a
// ReplacementFile (a link followed and kept), except where giving the name a
// new file would lose what users rely on: other hard links to the file, its
// owner and group, or a folder we may not write in although the file is
// writable. Then the bytes go into the existing file itself. Raises
// EFCreateError.
void ReplaceFileWith(const std::string& path, const std::uint8_t* data, std::size_t size);
