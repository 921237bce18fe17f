/*
 * Turns messages between the source and its worker into bytes and back, and moves them over a
 * socket. A Writer starts with the type byte and appends fields, and Send passes the result on as
 * one packet, with a descriptor if there is one. Receive takes one packet, splits off the type
 * byte and leaves the rest for a Reader. Nothing in the bytes names a field, so each Put and its
 * Get must handle the same fields in the same order. A failed read sticks in the Reader, so a
 * whole record can be read first and Ok() asked once at the end.
 */
#include "WorkerProtocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace dsm::wire {

namespace {
// More than any real list holds; a bound for what a broken peer claims.
constexpr std::uint32_t kMaxItems = 4096;
} // namespace

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
Writer& Writer::U32(std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

Writer& Writer::U64(std::uint64_t value)
{
    // Low half first, as Reader::U64 expects it.
    U32(static_cast<std::uint32_t>(value));
    return U32(static_cast<std::uint32_t>(value >> 32));
}

Writer& Writer::F64(double value)
{
    std::uint64_t bits = 0;
    // Copies the bit pattern, so the value arrives exactly, with no rounding through text.
    std::memcpy(&bits, &value, sizeof bits);
    return U64(bits);
}

Writer& Writer::Str(const std::string& value)
{
    // The length goes first and no ending zero is added, so a string may hold zeros itself: "ab"
    // becomes 02 00 00 00 61 62.
    U32(static_cast<std::uint32_t>(value.size()));
    const std::size_t at = bytes_.size();
    bytes_.resize(at + value.size());
    if (!value.empty())
        std::memcpy(bytes_.data() + at, value.data(), value.size());
    return *this;
}

bool Reader::Take(void* out, std::size_t bytes)
{
    // at_ never passes size_, so the subtraction cannot wrap, while adding a huge count to at_
    // could.
    if (!ok_ || size_ - at_ < bytes) {
        ok_ = false;
        // Callers use the bytes without looking at the result, so they must be defined even on
        // failure.
        std::memset(out, 0, bytes);
        return false;
    }
    std::memcpy(out, data_ + at_, bytes);
    at_ += bytes;
    return true;
}

std::uint32_t Reader::U32()
{
    std::uint8_t b[4];
    Take(b, 4);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

std::uint64_t Reader::U64()
{
    // Read in a statement of its own: within one expression the order of the two U32 calls would
    // not be fixed, and the halves could change places.
    const std::uint64_t low = U32();
    return low | std::uint64_t(U32()) << 32;
}

double Reader::F64()
{
    const std::uint64_t bits = U64();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Reader::Str()
{
    const std::uint32_t length = U32();
    // Checked before the string is built, so a false length can neither read past the end nor ask
    // for a huge allocation.
    if (!ok_ || size_ - at_ < length) {
        ok_ = false;
        return std::string();
    }
    std::string value(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return value;
}

bool Send(int socket, const Writer& message, int fd)
{
    const std::vector<std::uint8_t>& bytes = message.Bytes();
    // iovec has no const form; sendmsg only reads from the buffer.
    iovec io { const_cast<std::uint8_t*>(bytes.data()), bytes.size() };
    msghdr header {};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    // Aligned because the CMSG macros treat the start of this array as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        // The receiver gets a descriptor of its own for the same open file; the sender's stays
        // open and remains the caller's to close.
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t sent = sendmsg(socket, &header, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // Anything but the full size counts as failure; the rest of a message is never sent on its
        // own.
        return sent == static_cast<ssize_t>(bytes.size());
    }
}

bool Receive(int socket, Message& message)
{
    // Overwrites the old descriptor number without closing it, so a caller that reuses a Message
    // must have dealt with its descriptor first.
    message = Message {};
    // A packet larger than this is cut by the kernel and marked MSG_TRUNC, which is refused below.
    std::vector<std::uint8_t> buffer(kMaxMessage);
    iovec io { buffer.data(), buffer.size() };
    msghdr header {};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    // Has room for more than the one descriptor a message carries, so that extra ones can be
    // closed. The zeros matter when recvmsg fails: the loop below then finds no descriptor in it.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = 0;
    // Repeats only when a signal interrupts the wait. The flag keeps received descriptors from
    // being inherited by a program started later.
    do
        got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    // Every descriptor that came is taken, so none leaks, even from a
    // message that is refused.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len counts the header too; without it, 8 bytes of payload are 2 descriptors of 4
        // bytes.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // The first descriptor is kept for the caller and any further one is closed at once.
            if (message.fd < 0)
                message.fd = fd;
            else
                close(fd);
        }
    }
    // 0 is the end of the stream, so past this test there is at least the type byte. A cut message
    // is refused whole, as its fields or descriptors would be incomplete.
    if (got <= 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (message.fd >= 0)
            close(message.fd);
        message.fd = -1;
        return false;
    }
    message.type = static_cast<Type>(buffer[0]);
    buffer.resize(static_cast<std::size_t>(got));
    // Drops the type byte, so that Fields() starts at the first field.
    buffer.erase(buffer.begin());
    message.fields = std::move(buffer);
    return true;
}

void Put(Writer& w, const DeviceInfo& info)
{
    // Flags travel as whole 32-bit numbers; GetDeviceInfo takes anything but 0 as true.
    w.U32(info.found).Str(info.name).U32(info.hasFeeder).Str(info.error).Str(info.listError);
    Put(w, info.devices);
}

DeviceInfo GetDeviceInfo(Reader& r)
{
    DeviceInfo info;
    info.found = r.U32() != 0;
    info.name = r.Str();
    info.hasFeeder = r.U32() != 0;
    info.error = r.Str();
    info.listError = r.Str();
    info.devices = GetDevices(r);
    return info;
}

void Put(Writer& w, const std::vector<DeviceEntry>& devices)
{
    w.U32(static_cast<std::uint32_t>(devices.size()));
    for (const DeviceEntry& d : devices)
        w.Str(d.name).Str(d.label);
}

std::vector<DeviceEntry> GetDevices(Reader& r)
{
    std::vector<DeviceEntry> devices;
    const std::uint32_t count = r.U32();
    // The count is only a claim: the loop also ends at kMaxItems or at the first failed read. The
    // entry that failed is still added, with empty text for what was missing, so the caller has to
    // look at Ok().
    for (std::uint32_t i = 0; i < count && i < kMaxItems && r.Ok(); ++i) {
        DeviceEntry d;
        d.name = r.Str();
        d.label = r.Str();
        devices.push_back(std::move(d));
    }
    return devices;
}

namespace {
void PutMode(Writer& w, const ModeChoice& m)
{
    w.Str(m.saneMode).I32(m.depth).U32(static_cast<std::uint32_t>(m.kind));
}

ModeChoice GetMode(Reader& r)
{
    ModeChoice m;
    m.saneMode = r.Str();
    m.depth = r.I32();
    const std::uint32_t kind = r.U32();
    // A number beyond the last known kind becomes Other. This relies on Other being the last
    // enumerator, so a new kind belongs before it.
    m.kind = kind <= static_cast<std::uint32_t>(ColourKind::Other) ? static_cast<ColourKind>(kind)
                                                                    : ColourKind::Other;
    return m;
}

PageSize GetPageSize(Reader& r)
{
    const std::uint32_t size = r.U32();
    // Likewise relies on Letter being the last page size; an unknown number falls back to the
    // whole area.
    return size <= static_cast<std::uint32_t>(PageSize::Letter) ? static_cast<PageSize>(size)
                                                                 : PageSize::WholeArea;
}
} // namespace

void Put(Writer& w, const DeviceOptions& o)
{
    // Each list is preceded by its count, which tells GetOptions where the list ends and the next
    // field begins.
    w.Str(o.name).U32(static_cast<std::uint32_t>(o.modes.size()));
    for (const ModeChoice& m : o.modes)
        PutMode(w, m);
    w.I32(o.currentMode).U32(static_cast<std::uint32_t>(o.resolutions.size()));
    for (int r : o.resolutions)
        w.I32(r);
    w.I32(o.currentResolution).U32(static_cast<std::uint32_t>(o.sources.size()));
    for (const std::string& s : o.sources)
        w.Str(s);
    w.Str(o.currentSource).F64(o.areaWidth).F64(o.areaHeight).U32(static_cast<std::uint32_t>(o.pageSizes.size()));
    for (PageSize p : o.pageSizes)
        w.U32(static_cast<std::uint32_t>(p));
}

DeviceOptions GetOptions(Reader& r)
{
    DeviceOptions o;
    o.name = r.Str();
    for (std::uint32_t i = 0, n = r.U32(); i < n && i < kMaxItems && r.Ok(); ++i)
        o.modes.push_back(GetMode(r));
    o.currentMode = r.I32();
    // Can only be tested once the modes are read: with 3 modes an index of 2 stays and 3 becomes
    // -1. Negative values pass as they are.
    if (o.currentMode >= static_cast<int>(o.modes.size()))
        o.currentMode = -1;
    for (std::uint32_t i = 0, n = r.U32(); i < n && i < kMaxItems && r.Ok(); ++i)
        o.resolutions.push_back(r.I32());
    o.currentResolution = r.I32();
    for (std::uint32_t i = 0, n = r.U32(); i < n && i < kMaxItems && r.Ok(); ++i)
        o.sources.push_back(r.Str());
    o.currentSource = r.Str();
    o.areaWidth = r.F64();
    o.areaHeight = r.F64();
    for (std::uint32_t i = 0, n = r.U32(); i < n && i < kMaxItems && r.Ok(); ++i)
        o.pageSizes.push_back(GetPageSize(r));
    return o;
}

void Put(Writer& w, const ScanChoice& c)
{
    w.Str(c.device);
    // The mode has the same layout here as in the options, so GetMode reads both.
    PutMode(w, c.mode);
    w.I32(c.resolution).Str(c.source).U32(static_cast<std::uint32_t>(c.pageSize));
}

ScanChoice GetChoice(Reader& r)
{
    ScanChoice c;
    c.device = r.Str();
    c.mode = GetMode(r);
    c.resolution = r.I32();
    c.source = r.Str();
    c.pageSize = GetPageSize(r);
    return c;
}

} // namespace dsm::wire
