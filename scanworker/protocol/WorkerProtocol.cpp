/*
 * Turns requests and reports into byte messages and back, and moves them over a socket, each with
 * at most one file descriptor. A message is one type byte followed by its fields, with no names or
 * tags, so each Encode or Put and its matching Decode or Get must keep the same field order.
 * Reader remembers its first failure and then yields zeros and empty strings, which lets a decoder
 * read all its fields and test once at the end. A decoder writes to its output even when it
 * returns false, so the output counts only after true. The text helpers screen strings for
 * display.
 */
#include "scanworker/WorkerProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace dsm::wire {

namespace {
// More than any real list holds; a bound for what a broken peer claims.
constexpr std::uint32_t kMaxItems = 4096;

// The length of the UTF-8 character that starts `text` (its code point in
// `c`); 0 when none does: a stray or missing continuation byte, an overlong
// form, a surrogate, or past U+10FFFF.
std::size_t CharacterAt(std::string_view text, char32_t& c)
{
    // The caller makes sure `text` is not empty. `c` may hold a partial value when 0 is returned,
    // so the length has to be tested first.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    char32_t least = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        // 0xC0 and 0xC1 end here too, since they could only begin overlong forms.
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = c << 6 | (next & 0x3F);
    }
    // The lead byte alone can't rule these out: E0 80 80 gives 0, below its least 0x800; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

// C0, DEL and C1: a terminal acts on them, a label shows boxes.
bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A list of at most kMaxItems entries, each taken whole or not at all.
template <typename Item, typename Get> std::vector<Item> GetList(Reader& r, Get get)
{
    // An excessive count fails the reader, which stops the loop before its first turn and makes
    // the decoder refuse the whole message. A count that can't be read comes back as 0 and gives
    // an empty list.
    std::vector<Item> items;
    const std::uint32_t count = r.U32();
    if (count > kMaxItems)
        r.Fail();
    for (std::uint32_t i = 0; i < count && r.Ok(); ++i) {
        // The entry on which the reader fails is partly zeros, so it is dropped.
        Item item = get(r);
        if (r.Ok())
            items.push_back(std::move(item));
    }
    return items;
}
} // namespace

// Empty text passes. One malformed byte or control character is enough to fail it.
bool IsPlainText(std::string_view text)
{
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = CharacterAt(text, c);
        if (length == 0 || IsControl(c))
            return false;
        text.remove_prefix(length);
    }
    return true;
}

// `limit` counts bytes, not characters. The loop may go past it by part of a character, and that
// excess is what shows below that the text has to be cut.
std::string PlainText(std::string_view text, std::size_t limit)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    std::string plain;
    while (!text.empty() && plain.size() <= limit) {
        char32_t c = 0;
        const std::size_t length = CharacterAt(text, c);
        if (length == 0 || IsControl(c))
            plain += kReplacement;
        else
            plain.append(text.data(), length);
        // A malformed byte is skipped alone, so decoding picks up again at the next byte. A
        // control character goes whole: the two bytes C2 85 become one replacement mark.
        text.remove_prefix(std::max<std::size_t>(length, 1));
    }
    if (plain.size() > limit) {
        // Back to the start of a character that leaves room for the mark.
        std::size_t cut = limit > kEllipsis.size() ? limit - kEllipsis.size() : 0;
        // With a limit of 10 the cut starts at 7. If byte 7 continues a character that began at 6,
        // the cut moves to 6, and with the three bytes of the mark the result has 9.
        while (cut > 0 && (static_cast<unsigned char>(plain[cut]) & 0xC0) == 0x80)
            --cut;
        plain.resize(cut);
        plain += kEllipsis;
    }
    return plain;
}

bool IsQuestionResource(std::string_view resource)
{
    // The empty test comes first because back() needs a character to look at.
    return !resource.empty() && resource.size() <= kMaxText && resource.back() != ':' && IsPlainText(resource);
}

// Lowest byte first, whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
Writer& Writer::U32(std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

Writer& Writer::U64(std::uint64_t value)
{
    U32(static_cast<std::uint32_t>(value));
    return U32(static_cast<std::uint32_t>(value >> 32));
}

// The bits are copied, not converted, so the value comes back exactly through Reader::F64.
Writer& Writer::F64(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return U64(bits);
}

// A byte count and then the bytes, with no terminator: "ab" becomes 02 00 00 00 61 62. Zero bytes
// inside the string survive.
Writer& Writer::Str(const std::string& value)
{
    U32(static_cast<std::uint32_t>(value.size()));
    const std::size_t at = bytes_.size();
    bytes_.resize(at + value.size());
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!value.empty())
        std::memcpy(bytes_.data() + at, value.data(), value.size());
    return *this;
}

// Gives all the bytes asked for or none. On failure the output is zeroed, so the number readers
// can ignore the result and still return a defined 0.
bool Reader::Take(void* out, std::size_t bytes)
{
    // Written as a subtraction because at_ never passes size_, whereas at_ + bytes could wrap
    // around.
    if (!ok_ || size_ - at_ < bytes) {
        ok_ = false;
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
    // The low half needs a statement of its own: the operands of | may be evaluated in either
    // order, which could swap the halves.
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
    // The length is held against the bytes left before anything is allocated, so a claimed length
    // of 4 GB costs nothing.
    if (!ok_ || size_ - at_ < length) {
        ok_ = false;
        return std::string();
    }
    std::string value(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return value;
}

// A negative `fd` sends no descriptor. Otherwise the receiver gets a duplicate, and the caller
// still owns and closes its own.
ssize_t SendPacket(int socket, const std::uint8_t* data, std::size_t size, int fd, int flags)
{
    iovec io { const_cast<std::uint8_t*>(data), size };
    msghdr header {};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the padding that CMSG_SPACE counts for the buffer.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that
        // could end the process.
        const ssize_t sent = sendmsg(socket, &header, MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR)
            continue;
        return sent;
    }
}

namespace {
ssize_t SendMessage(int socket, const Writer& message, int fd, int flags)
{
    return SendPacket(socket, message.Bytes().data(), message.Bytes().size(), fd, flags);
}
} // namespace

// True only when the whole message went out. It may block if the socket does.
bool Send(int socket, const Writer& message, int fd)
{
    return SendMessage(socket, message, fd, 0) == static_cast<ssize_t>(message.Bytes().size());
}

Sent SendNow(int socket, const Writer& message)
{
    if (SendMessage(socket, message, -1, MSG_DONTWAIT) == static_cast<ssize_t>(message.Bytes().size()))
        return Sent::Done;
    // Full means that there was no room right now and a later try may work; other errors count as
    // a lost peer.
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Full : Sent::Gone;
}

Received Receive(int socket, Message& message)
{
    // Starts afresh, so nothing of an earlier message is left when this one fails.
    message = Message {};
    std::vector<std::uint8_t> buffer(kMaxMessage);
    iovec io { buffer.data(), buffer.size() };
    msghdr header {};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    // Room for four descriptors although one is kept, so that a few surplus ones arrive and can be
    // closed. Zeroed, so that the walk below finds no descriptor entry if recvmsg fails without
    // filling it.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = 0;
    // MSG_CMSG_CLOEXEC marks the descriptors as they arrive, leaving no moment in which another
    // thread's fork and exec could inherit them.
    do
        got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    // Every descriptor that came is taken, so none leaks, even from a
    // message that is refused.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The header part is taken off first: with a 16-byte header, a cmsg_len of 24 leaves 8
        // bytes, which is two descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (message.fd < 0)
                message.fd = fd;
            else
                close(fd);
        }
    }
    // End covers both a closed peer and a receive error. Data or descriptors that did not fit make
    // the message Unreadable, since a cut message can't be decoded.
    if (got <= 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (message.fd >= 0)
            close(message.fd);
        message.fd = -1;
        return got <= 0 ? Received::End : Received::Unreadable;
    }
    // There is at least one byte here, as got is above zero. An unknown type is let through: each
    // decoder accepts just its own.
    message.type = static_cast<Type>(buffer[0]);
    // A descriptor on a type that should have none is closed here, so later code need not look for
    // it.
    if (message.fd >= 0 && !CarriesDescriptor(message.type)) {
        close(message.fd);
        message.fd = -1;
    }
    // Shrunk to what came before the type byte is taken off the front. A message of one byte
    // leaves no fields.
    buffer.resize(static_cast<std::size_t>(got));
    buffer.erase(buffer.begin());
    message.fields = std::move(buffer);
    return Received::Got;
}

void Put(Writer& w, const DeviceInfo& info)
{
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

// The count is not capped here, but GetList fails the message when it is above kMaxItems.
void Put(Writer& w, const std::vector<DeviceEntry>& devices)
{
    w.U32(static_cast<std::uint32_t>(devices.size()));
    for (const DeviceEntry& d : devices)
        w.Str(d.name).Str(d.label);
}

std::vector<DeviceEntry> GetDevices(Reader& r)
{
    return GetList<DeviceEntry>(r, [](Reader& in) {
        DeviceEntry d;
        d.name = in.Str();
        d.label = in.Str();
        return d;
    });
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
    // An unknown number becomes Other and does not fail the message. This relies on Other having
    // the highest value of the enumeration.
    m.kind = kind <= static_cast<std::uint32_t>(ColourKind::Other) ? static_cast<ColourKind>(kind)
                                                                    : ColourKind::Other;
    return m;
}

PageSize GetPageSize(Reader& r)
{
    const std::uint32_t size = r.U32();
    // Letter is the highest number accepted; anything above it is read as WholeArea.
    return size <= static_cast<std::uint32_t>(PageSize::Letter) ? static_cast<PageSize>(size)
                                                                 : PageSize::WholeArea;
}
} // namespace

void Put(Writer& w, const DeviceOptions& o)
{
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
    o.modes = GetList<ModeChoice>(r, GetMode);
    o.currentMode = r.I32();
    // An index into the modes just read, so it can only be tested after them: with three modes 2
    // stays and 3 becomes -1, which stands for none.
    if (o.currentMode >= static_cast<int>(o.modes.size()))
        o.currentMode = -1;
    o.resolutions = GetList<int>(r, [](Reader& in) { return in.I32(); });
    o.currentResolution = r.I32();
    o.sources = GetList<std::string>(r, [](Reader& in) { return in.Str(); });
    o.currentSource = r.Str();
    o.areaWidth = r.F64();
    o.areaHeight = r.F64();
    o.pageSizes = GetList<PageSize>(r, GetPageSize);
    return o;
}

void Put(Writer& w, const ScanChoice& c)
{
    w.Str(c.device);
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

// Receive closes the descriptor of every type not named here, so a new message that carries one
// has to be added.
bool CarriesDescriptor(Type type)
{
    return type == Type::PageDone;
}

Writer Encode(const OpenRequest& m)
{
    // Str returns a reference to the temporary Writer, so without the move its bytes would be
    // copied.
    return std::move(Writer(Type::Open).Str(m.device));
}

Writer Encode(const ScanRequest& m)
{
    Writer w(Type::Scan);
    // The last number tells whether a choice follows; without one, nothing more is written.
    w.U32(m.batch).U32(m.feeder).U32(m.choice.has_value());
    if (m.choice)
        Put(w, *m.choice);
    return w;
}

Writer Encode(const AuthReply& m)
{
    return std::move(Writer(Type::AuthAnswer).U32(m.given).Str(m.user).Str(m.password));
}

Writer EncodeApply(const ScanChoice& m)
{
    Writer w(Type::Apply);
    Put(w, m);
    return w;
}

Writer Encode(const DeviceInfo& m)
{
    Writer w(Type::Probed);
    Put(w, m);
    return w;
}

Writer Encode(const DevicesReply& m)
{
    Writer w(Type::Devices);
    w.Str(m.error);
    Put(w, m.devices);
    return w;
}

Writer Encode(const OptionsReply& m)
{
    Writer w(Type::Options);
    w.Str(m.error);
    Put(w, m.options);
    return w;
}

Writer Encode(const ProgressReport& m)
{
    return std::move(Writer(Type::Progress).U32(m.batch).I32(m.page).I32(m.permille).U64(m.bytes));
}

// The page's descriptor is not part of the fields: it goes to Send as a separate argument.
Writer Encode(const PageReport& m)
{
    return std::move(
        Writer(Type::PageDone).U32(m.batch).U32(m.kind).I32(m.width).I32(m.height).F64(m.xDpi).F64(m.yDpi));
}

Writer Encode(const BatchEndReport& m)
{
    return std::move(Writer(Type::BatchEnd).U32(m.batch).Str(m.error).U32(m.cancelled));
}

Writer Encode(const AuthQuestion& m)
{
    return std::move(Writer(Type::AuthAsk).Str(m.resource));
}

bool DecodeOpen(const Message& m, OpenRequest& out)
{
    Reader r = m.Fields();
    out.device = r.Str();
    return m.type == Type::Open && r.Ok();
}

bool DecodeScan(const Message& m, ScanRequest& out)
{
    Reader r = m.Fields();
    out.batch = r.U32();
    out.feeder = r.U32() != 0;
    // A reused `out` would otherwise keep the choice of an earlier request when this one has none.
    out.choice.reset();
    if (r.U32() != 0)
        out.choice = GetChoice(r);
    return m.type == Type::Scan && r.Ok();
}

bool DecodeAuthReply(const Message& m, AuthReply& out)
{
    Reader r = m.Fields();
    out.given = r.U32() != 0;
    out.user = r.Str();
    out.password = r.Str();
    return m.type == Type::AuthAnswer && r.Ok();
}

bool DecodeApply(const Message& m, ScanChoice& out)
{
    Reader r = m.Fields();
    out = GetChoice(r);
    return m.type == Type::Apply && r.Ok();
}

bool DecodeProbed(const Message& m, DeviceInfo& out)
{
    Reader r = m.Fields();
    out = GetDeviceInfo(r);
    return m.type == Type::Probed && r.Ok();
}

bool DecodeDevices(const Message& m, DevicesReply& out)
{
    Reader r = m.Fields();
    out.error = r.Str();
    out.devices = GetDevices(r);
    return m.type == Type::Devices && r.Ok();
}

bool DecodeOptions(const Message& m, OptionsReply& out)
{
    Reader r = m.Fields();
    out.error = r.Str();
    out.options = GetOptions(r);
    return m.type == Type::Options && r.Ok();
}

bool DecodeProgress(const Message& m, ProgressReport& out)
{
    Reader r = m.Fields();
    out.batch = r.U32();
    out.page = r.I32();
    out.permille = r.I32();
    out.bytes = r.U64();
    return m.type == Type::Progress && r.Ok();
}

bool DecodePageDone(const Message& m, PageReport& out)
{
    Reader r = m.Fields();
    out.batch = r.U32();
    // Passed on as a raw number: unlike GetMode, this sets no bounds on it.
    out.kind = r.U32();
    out.width = r.I32();
    out.height = r.I32();
    out.xDpi = r.F64();
    out.yDpi = r.F64();
    return m.type == Type::PageDone && r.Ok();
}

bool DecodeBatchEnd(const Message& m, BatchEndReport& out)
{
    Reader r = m.Fields();
    out.batch = r.U32();
    out.error = r.Str();
    out.cancelled = r.U32() != 0;
    return m.type == Type::BatchEnd && r.Ok();
}

bool DecodeAuthAsk(const Message& m, AuthQuestion& out)
{
    Reader r = m.Fields();
    out.resource = r.Str();
    return m.type == Type::AuthAsk && r.Ok();
}

} // namespace dsm::wire
