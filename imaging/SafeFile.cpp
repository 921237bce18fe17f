#include "SafeFile.h"

#include "platform/Exceptions.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ReplacementFile::ReplacementFile(std::string path)
    : path_(std::move(path))
    , target_(path_)
{
    struct stat existing { };
    exists_ = ::stat(path_.c_str(), &existing) == 0;
    if (exists_) {
        if (!S_ISREG(existing.st_mode))
            Fail(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
        if (::access(path_.c_str(), W_OK) != 0)
            Fail(errno);
        mode_ = existing.st_mode & 07777;
        // Through a link, replace what it points at and keep the link.
        if (char* real = ::realpath(path_.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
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
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void ReplacementFile::Finish()
{
    if (fd_ < 0)
        return;
    int failure = 0;
    if (exists_ && ::fchmod(fd_, mode_) != 0)
        failure = errno;
    if (failure == 0 && ::fsync(fd_) != 0)
        failure = errno;
    if (::close(fd_) != 0 && failure == 0)
        failure = errno;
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
