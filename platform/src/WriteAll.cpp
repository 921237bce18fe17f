/*
 * Writes a whole buffer to a descriptor, going on after short or interrupted writes; on false,
 * errno holds the reason, EIO if write returned 0.
 */
#include "platform/WriteAll.h"

#include <cerrno>
#include <unistd.h>

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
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
