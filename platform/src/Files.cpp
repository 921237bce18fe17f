/*
 * Offers Windows-style file calls over POSIX descriptors. Opening stores the descriptor in a
 * handle table, reading and sizing look it up there, and closing takes it out of the table before
 * releasing it.
 */
#include "platform/Files.h"

#include "platform/HandleTable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct OpenFileEntry {
    int fd = -1;
};

HandleTable<OpenFileEntry>& Files()
{
    static HandleTable<OpenFileEntry>& table = HandleTable<OpenFileEntry>::Make(0x00600000);
    return table;
}

int Descriptor(HFILE file)
{
    return Files().With(static_cast<std::uint32_t>(file), -1, [](OpenFileEntry& f) { return f.fd; });
}
} // namespace

HFILE OpenFile(const char* name, OFSTRUCT* info, UINT style)
{
    if (info) {
        // Zeroing first means the copy, limited to one byte less than the buffer, stays terminated
        // even when the name is cut.
        std::memset(info, 0, sizeof(*info));
        info->cBytes = sizeof(*info);
        if (name)
            std::strncpy(info->szPathName, name, sizeof(info->szPathName) - 1);
    }
    if (!name || !*name) {
        if (info)
            info->nErrCode = ENOENT;
        return HFILE_ERROR;
    }
    const int flags = (style & OF_CREATE) ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY;
    const int fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (info)
            info->nErrCode = static_cast<WORD>(errno);
        return HFILE_ERROR;
    }
    return static_cast<HFILE>(Files().Add(OpenFileEntry { fd }));
}

// Loops over short reads, so a count below the one asked for means end of file. An error returns
// HFILE_ERROR even when some bytes have already arrived.
UINT _lread(HFILE file, void* buffer, UINT bytes)
{
    const int fd = Descriptor(file);
    if (fd < 0 || (!buffer && bytes))
        return static_cast<UINT>(HFILE_ERROR);
    UINT done = 0;
    while (done < bytes) {
        const ssize_t got = ::read(fd, static_cast<char*>(buffer) + done, bytes - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return static_cast<UINT>(HFILE_ERROR);
        }
        if (got == 0)
            break;
        done += static_cast<UINT>(got);
    }
    return done;
}

HFILE _lclose(HFILE file)
{
    const auto entry = Files().Take(static_cast<std::uint32_t>(file));
    if (!entry)
        return HFILE_ERROR;
    ::close(entry->fd);
    return 0;
}

// A size of 5 GiB gives 1 in high and 0x40000000 as the result; a null high drops the upper half.
// On failure high is not written.
DWORD GetFileSize(HFILE file, DWORD* high)
{
    const int fd = Descriptor(file);
    struct stat st { };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return INVALID_FILE_SIZE;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (high)
        *high = static_cast<DWORD>(size >> 32);
    return static_cast<DWORD>(size);
}
