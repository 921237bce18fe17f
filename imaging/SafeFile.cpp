/*
 * Replaces a file by writing a sibling temporary and renaming it over the destination. The
 * constructor resolves links, checks the destination and opens the temporary; Write appends to it,
 * and Commit runs Finish before the rename. An instance destroyed without a commit closes and
 * deletes its temporary.
 */
#include "SafeFile.h"

#include "platform/Exceptions.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string FollowLinks(const std::string& path)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st { };
        // A name that lstat cannot examine is returned as it stands, which lets a file yet to be
        // created through.
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return target;
        // Some file systems report size 0 for a link, hence the spare 256 bytes. readlink
        // truncates silently, so a completely full buffer counts as cut off.
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0)
            RaiseFCreateError(path, errno);
        if (static_cast<std::size_t>(n) >= link.size())
            RaiseFCreateError(path, ENAMETOOLONG); // the link changed meanwhile
        link.resize(static_cast<std::size_t>(n));
        if (link.empty())
            RaiseFCreateError(path, ENOENT);
        const std::size_t slash = target.rfind('/');
        // A relative link counts from its own folder: a/b/link holding ../c becomes a/b/../c.
        if (link.front() != '/' && slash != std::string::npos)
            link = target.substr(0, slash + 1) + link;
        target = std::move(link);
    }
    RaiseFCreateError(path, ELOOP);
}

ReplacementFile::ReplacementFile(std::string path)
    : path_(std::move(path))
    // Through a link, replace what it points at and keep the link.
    , target_(FollowLinks(path_))
{
    struct stat existing { };
    exists_ = ::stat(target_.c_str(), &existing) == 0;
    if (exists_) {
        if (!S_ISREG(existing.st_mode))
            Fail(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
        // A rename needs write permission on the folder only, so without this check a read-only
        // file would be replaced.
        if (::access(target_.c_str(), W_OK) != 0)
            Fail(errno);
        mode_ = existing.st_mode & 07777;
    }
    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    // Short enough that the temporary name stays within the name length limit.
    const std::string name
        = (slash == std::string::npos ? target_ : target_.substr(slash + 1)).substr(0, 200);
    static std::atomic<unsigned> counter { 0 };
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        temporary_ = folder + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(++counter)
            + ".tmp";
        // O_EXCL refuses a name already taken; EEXIST then moves on to the next counter value.
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            Fail(errno);
    }
    if (fd_ < 0)
        Fail(EEXIST);
}

ReplacementFile::~ReplacementFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !temporary_.empty())
        ::unlink(temporary_.c_str());
}

void ReplacementFile::Fail(int error) const
{
    RaiseFCreateError(path_, error ? error : EIO);
}

bool ReplacementFile::Write(const std::uint8_t* data, std::size_t size)
{
    return WriteAll(fd_, data, size);
}

void ReplacementFile::Finish()
{
    if (fd_ < 0)
        return;
    int failure = 0;
    if (exists_ && ::fchmod(fd_, mode_) != 0)
        failure = errno;
    // The data is flushed before the rename, so that the name does not switch to contents still
    // unwritten.
    if (failure == 0 && ::fsync(fd_) != 0)
        failure = errno;
    if (::close(fd_) != 0 && failure == 0)
        failure = errno;
    // Cleared even after a failed close, so the destructor does not close a number that may since
    // belong to another file.
    fd_ = -1;
    if (failure != 0)
        Fail(failure);
}

void ReplacementFile::Commit()
{
    Finish();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        Fail(errno);
    committed_ = true;
}
