#include "platform/ReplacementFile.h"

#include "platform/Exceptions.h"
#include "platform/WriteAll.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Pipes, devices and sockets are never replaced: that would destroy them.
int NotRegularReason(const struct stat& st)
{
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Errors that say we may not put a new file at the name, though the old one
// may well be writable.
bool MoveRefused(int error)
{
    return error == EACCES || error == EPERM || error == EBUSY;
}

// Empties the existing file and writes the bytes into it, as creating it
// would; keeps its other names, owner and folder as they are.
void WriteInPlace(
    const std::string& path, const std::string& target, const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        RaiseFCreateError(path, errno);
    struct stat st { };
    int failure = 0;
    if (::fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = NotRegularReason(st); // something else took its place
    else if (::ftruncate(fd, 0) != 0 || !WriteAll(fd, data, size) || ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0)
        RaiseFCreateError(path, failure);
}

} // namespace

std::string FollowLinks(const std::string& path)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st { };
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return target;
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
        if (link.front() != '/' && slash != std::string::npos)
            link = target.substr(0, slash + 1) + link;
        target = std::move(link);
    }
    RaiseFCreateError(path, ELOOP);
}

ReplacementFile::ReplacementFile(std::string path, Link link)
    : ReplacementFile(std::move(path), link, Unopened {})
{
    if (const int error = Open())
        Fail(error);
}

ReplacementFile::ReplacementFile(std::string path, Link link, Unopened)
    : path_(std::move(path))
    , target_(link == Link::Follow ? FollowLinks(path_) : path_)
{
    struct stat existing { };
    // A link that is to be replaced is no file whose mode or owner we keep.
    exists_ = ::lstat(target_.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode);
    if (!exists_)
        return;
    if (!S_ISREG(existing.st_mode))
        Fail(NotRegularReason(existing));
    if (::access(target_.c_str(), W_OK) != 0)
        Fail(errno);
    mode_ = existing.st_mode & 07777;
    owner_ = existing.st_uid;
    group_ = existing.st_gid;
    names_ = existing.st_nlink;
}

ReplacementFile::~ReplacementFile()
{
    Discard();
}

int ReplacementFile::Open()
{
    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    // Short enough that the temporary name stays within the name length limit.
    const std::string name
        = (slash == std::string::npos ? target_ : target_.substr(slash + 1)).substr(0, 200);
    static std::atomic<unsigned> counter { 0 };
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = folder + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(++counter)
            + ".tmp";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            return 0;
        if (errno != EEXIST) {
            const int error = errno;
            temporary_.clear();
            return error;
        }
    }
    temporary_.clear();
    return EEXIST;
}

void ReplacementFile::Discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!committed_ && !temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
}

void ReplacementFile::Fail(int error) const
{
    RaiseFCreateError(path_, error ? error : EIO);
}

bool ReplacementFile::Write(const std::uint8_t* data, std::size_t size)
{
    return WriteAll(fd_, data, size);
}

int ReplacementFile::Close()
{
    if (fd_ < 0)
        return 0;
    int failure = 0;
    if (exists_ && ::fchmod(fd_, mode_) != 0)
        failure = errno;
    if (failure == 0 && ::fsync(fd_) != 0)
        failure = errno;
    if (::close(fd_) != 0 && failure == 0)
        failure = errno;
    fd_ = -1;
    return failure;
}

int ReplacementFile::Move()
{
    return ::rename(temporary_.c_str(), target_.c_str()) == 0 ? 0 : errno;
}

void ReplacementFile::Finish()
{
    if (const int error = Close())
        Fail(error);
}

void ReplacementFile::Commit()
{
    Finish();
    if (const int error = Move())
        Fail(error);
    committed_ = true;
}

void ReplaceFileWith(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    ReplacementFile file(path, ReplacementFile::Link::Follow, ReplacementFile::Unopened {});
    const bool exists = file.exists_;
    const std::string& target = file.target_;
    if (exists && file.names_ > 1)
        return WriteInPlace(path, target, data, size);
    if (const int error = file.Open()) {
        if (exists && MoveRefused(error))
            return WriteInPlace(path, target, data, size);
        file.Fail(error);
    }
    if (!file.Write(data, size))
        file.Fail(errno);
    // The new copy takes the old file's owner and group, or is not used.
    if (exists && ::fchown(file.fd_, file.owner_, file.group_) != 0) {
        file.Discard();
        return WriteInPlace(path, target, data, size);
    }
    if (const int error = file.Close())
        file.Fail(error);
    if (const int error = file.Move()) {
        // A sticky folder or a file mounted in place: the file itself is writable.
        if (!exists || !MoveRefused(error))
            file.Fail(error);
        file.Discard();
        return WriteInPlace(path, target, data, size);
    }
    file.committed_ = true;
}
