/*
 * Checks how messages between the scan source and its worker are encoded, sent, received and
 * decoded, and how text from the other side is judged. Most tests build a message with Encode or a
 * Writer, push it through a fresh socket pair with Through, and decode what arrives; others skip
 * the socket and feed hand-made bytes from Raw through FromBytes to reach input the encoder would
 * not produce. EveryKind is the shared table of well-formed messages, and kDecoders the matching
 * list of decoders, so a new kind of message belongs in the first and its decoder in the second.
 * Tests that pass a file descriptor compare the process's open descriptor count before and after,
 * which is how a leaked one shows up.
 */
#include "scanworker/WorkerProtocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wire = dsm::wire;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Both ends of a fresh SOCK_SEQPACKET pair, as the source and its worker
// hold them.
class Link {
public:
    // Throws when no pair can be made, because a constructor cannot use ASSERT, and every later
    // step would run on a descriptor of -1.
    Link()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
        sender = ends[0];
        receiver = ends[1];
        // Room for a frame past the largest message; and no wait for one
        // that never comes lasts more than a few seconds.
        int room = static_cast<int>(wire::kMaxMessage * 2);
        // The tests send and then receive on one thread, so a whole packet has to fit in the
        // kernel's buffer before anyone reads it. A packet socket does not split a message that is
        // too big for the buffer; the send fails.
        setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        const timeval bound { 10, 0 };
        // Without the bound, a message that got lost would block Receive forever and hang the test
        // run instead of failing one test.
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    // Both ends close here, so a descriptor count taken after a Link has gone is not raised by its
    // sockets.
    ~Link()
    {
        close(sender);
        close(receiver);
    }
    // A copy would hold the same two numbers, and the second destructor would close descriptors
    // that may by then belong to something else.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    int sender = -1;
    int receiver = -1;
};

// Descriptors this process holds now.
int OpenDescriptors()
{
    // The descriptor opendir itself holds is listed too, so the result is one higher than the
    // caller's own view. That is the same at each call, and the tests compare only two results
    // with each other.
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    // Entries are named by descriptor number; the test on the first character leaves out "." and
    // "..".
    while (const dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count;
}

// A spool file holding `text`, as a finished page is handed over.
int SpoolHolding(const std::string& text)
{
    // The file lives in memory and has no path, so it vanishes once the last descriptor to it is
    // closed. The caller owns the returned descriptor and closes it.
    const int fd = memfd_create("page", MFD_CLOEXEC);
    // A short write counts as a failure too, since a test would otherwise compare against text
    // that was never fully stored.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("spool file");
    return fd;
}

// Reads from offset 0 with pread because a descriptor passed over a socket shares its file
// position with the original, and SpoolHolding leaves that position at the end; a plain read would
// find nothing. At most 64 bytes come back, which is enough for the short texts used here.
std::string Contents(int fd)
{
    char buffer[64] {};
    const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Sends raw bytes as one packet, with `fd` attached when not -1.
void SendRaw(int socket, const Bytes& bytes, int fd = -1)
{
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on to wait for a packet that was never
    // sent.
    ASSERT_EQ(wire::SendPacket(socket, bytes.data(), bytes.size(), fd), static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
}

// Sends over a Link of its own and returns what arrived, after both sockets are closed. The caller
// keeps ownership of the fd it passed in, and must also close the one in the returned message if
// there is one.
wire::Message Through(const wire::Writer& message, int fd = -1)
{
    Link link;
    EXPECT_TRUE(wire::Send(link.sender, message, fd));
    wire::Message got;
    EXPECT_EQ(wire::Receive(link.receiver, got), wire::Received::Got);
    return got;
}

// Little-endian fields as the wire lays them out, written here by hand.
struct Raw {
    // Built without the Writer under test, so a mistake there cannot hide in the expected bytes as
    // well. Each method returns the object, so fields can be chained in wire order.
    Bytes bytes;
    explicit Raw(wire::Type type) { bytes.push_back(static_cast<std::uint8_t>(type)); }
    // Lowest byte first: 0x01020304 is appended as 04 03 02 01. Shifting rather than copying
    // memory gives this order on any host.
    Raw& U32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The length in bytes comes first, then the text with no NUL after it: "x" becomes 01 00 00 00
    // 78.
    Raw& Str(const std::string& s)
    {
        U32(static_cast<std::uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // The eight bytes of the double go out as two 32-bit halves, the low one first. 72.0 has the
    // bits 0x4052000000000000, so it is written as U32(0) and then U32(0x40520000).
    Raw& F64(double d)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        U32(static_cast<std::uint32_t>(bits));
        return U32(static_cast<std::uint32_t>(bits >> 32));
    }
};

// Splits bytes into type and fields as a received message has them, without a socket. The first
// byte is the type, so the input must not be empty; at(0) throws if it is.
wire::Message FromBytes(const Bytes& bytes)
{
    wire::Message m;
    m.type = static_cast<wire::Type>(bytes.at(0));
    m.fields.assign(bytes.begin() + 1, bytes.end());
    return m;
}

// Shared by the Scan, Apply and layout cases; ExpectChoice spells out most of these values again,
// so a change here has to be made there too.
const dsm::ScanChoice kChoice { "net:host:dev 2", { "Gray", 16, dsm::ColourKind::Grey }, 600, "ADF Duplex",
    dsm::PageSize::Letter };

// currentMode is an index into modes, here 1 for "Lineart", while currentResolution and
// currentSource hold the value itself. The non-ASCII source shows that lengths are counted in
// bytes, not characters.
dsm::DeviceOptions SomeOptions()
{
    dsm::DeviceOptions o;
    o.name = "test:1";
    o.modes = { { "Color", 8, dsm::ColourKind::Colour }, { "Lineart", 1, dsm::ColourKind::BlackWhite } };
    o.currentMode = 1;
    o.resolutions = { 75, 150, 300 };
    o.currentResolution = 150;
    o.sources = { "Flatbed", "平板" };
    o.currentSource = "平板";
    o.areaWidth = 215.9;
    o.areaHeight = 297.25;
    o.pageSizes = { dsm::PageSize::A4, dsm::PageSize::WholeArea };
    return o;
}

// Names and labels, entry by entry (a pair type of the test's own, so that
// the comparison does not go through the decoder's struct).
void ExpectDevices(
    const std::vector<dsm::DeviceEntry>& got, const std::vector<std::pair<std::string, std::string>>& want)
{
    // Fatal, because the loop below indexes got by the size of want and would run past a shorter
    // list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].first) << "entry " << i;
        EXPECT_EQ(got[i].label, want[i].second) << "entry " << i;
    }
}

// Takes the choice as decoded, whether it came inside a Scan request or alone in an Apply message,
// so both must yield the same fields.
void ExpectChoice(const dsm::ScanChoice& c)
{
    EXPECT_EQ(c.device, kChoice.device);
    EXPECT_EQ(c.mode.saneMode, "Gray");
    EXPECT_EQ(c.mode.depth, 16);
    EXPECT_EQ(c.mode.kind, dsm::ColourKind::Grey);
    EXPECT_EQ(c.resolution, 600);
    EXPECT_EQ(c.source, "ADF Duplex");
    EXPECT_EQ(c.pageSize, dsm::PageSize::Letter);
}

// Each kind of message: how it is sent, and what must come out of it.
struct Case {
    const char* name;
    wire::Writer message;
    // The result says only whether the message was accepted; wrong field values are reported by
    // the EXPECT lines inside.
    std::function<bool(const wire::Message&)> check; // decodes and checks every field
};

// Builds the table anew on each call. Three tests walk it: the round trip, the unwanted descriptor
// and the cut message, so an entry added here is covered by all three.
std::vector<Case> EveryKind()
{
    std::vector<Case> cases;
    // Probe, List, Cancel and Quit have no fields and no decoder; the type alone is the message,
    // and the check is that nothing follows it.
    cases.push_back({ "Probe", wire::Writer(wire::Type::Probe),
        [](const wire::Message& m) { return m.type == wire::Type::Probe && m.fields.empty(); } });
    cases.push_back({ "List", wire::Writer(wire::Type::List),
        [](const wire::Message& m) { return m.type == wire::Type::List && m.fields.empty(); } });
    cases.push_back({ "Cancel", wire::Writer(wire::Type::Cancel),
        [](const wire::Message& m) { return m.type == wire::Type::Cancel && m.fields.empty(); } });
    cases.push_back({ "Quit", wire::Writer(wire::Type::Quit),
        [](const wire::Message& m) { return m.type == wire::Type::Quit && m.fields.empty(); } });
    cases.push_back(
        { "Open", wire::Encode(wire::OpenRequest { "pixma:04A9_1912" }), [](const wire::Message& m) {
             wire::OpenRequest r;
             const bool ok = wire::DecodeOpen(m, r);
             EXPECT_EQ(r.device, "pixma:04A9_1912");
             return ok;
         } });
    cases.push_back({ "Scan with a choice", wire::Encode(wire::ScanRequest { 7, true, kChoice }),
        [](const wire::Message& m) {
            wire::ScanRequest r;
            const bool ok = wire::DecodeScan(m, r);
            EXPECT_EQ(r.batch, 7u);
            EXPECT_TRUE(r.feeder);
            EXPECT_TRUE(r.choice.has_value());
            if (r.choice)
                ExpectChoice(*r.choice);
            return ok;
        } });
    // The batch number has four different bytes, so swapped byte order cannot go unnoticed.
    cases.push_back({ "Scan without a choice",
        wire::Encode(wire::ScanRequest { 0x01020304, false, std::nullopt }), [](const wire::Message& m) {
            wire::ScanRequest r;
            // Filled with the opposite of what is sent: the decoder has to clear an old feeder
            // flag and an old choice, not merely leave them alone.
            r.feeder = true;
            r.choice = kChoice;
            const bool ok = wire::DecodeScan(m, r);
            EXPECT_EQ(r.batch, 0x01020304u);
            EXPECT_FALSE(r.feeder);
            EXPECT_FALSE(r.choice.has_value());
            return ok;
        } });
    cases.push_back(
        { "AuthAnswer", wire::Encode(wire::AuthReply { true, "用户", "pa\0ss" }), [](const wire::Message& m) {
             wire::AuthReply r;
             const bool ok = wire::DecodeAuthReply(m, r);
             EXPECT_TRUE(r.given);
             EXPECT_EQ(r.user, "用户");
             EXPECT_EQ(r.password, "pa"); // a C string ends at its NUL
             return ok;
         } });
    cases.push_back({ "Apply", wire::EncodeApply(kChoice), [](const wire::Message& m) {
                         dsm::ScanChoice c;
                         const bool ok = wire::DecodeApply(m, c);
                         ExpectChoice(c);
                         return ok;
                     } });
    cases.push_back({ "Probed",
        wire::Encode(dsm::DeviceInfo { true, "test:0", true, "no feeder paper",
            { { "test:0", "Noname frontend-tester" }, { "test:1", "第二台" } }, "list failed" }),
        [](const wire::Message& m) {
            dsm::DeviceInfo i;
            const bool ok = wire::DecodeProbed(m, i);
            EXPECT_TRUE(i.found);
            EXPECT_EQ(i.name, "test:0");
            EXPECT_TRUE(i.hasFeeder);
            EXPECT_EQ(i.error, "no feeder paper");
            EXPECT_EQ(i.listError, "list failed");
            ExpectDevices(i.devices, { { "test:0", "Noname frontend-tester" }, { "test:1", "第二台" } });
            return ok;
        } });
    cases.push_back({ "Devices", wire::Encode(wire::DevicesReply { "", { { "a", "A" }, { "b", "" } } }),
        [](const wire::Message& m) {
            wire::DevicesReply r;
            // An empty error on the wire must replace this text; a decoder that skipped empty
            // strings would leave "stale" behind.
            r.error = "stale";
            const bool ok = wire::DecodeDevices(m, r);
            EXPECT_EQ(r.error, "");
            ExpectDevices(r.devices, { { "a", "A" }, { "b", "" } });
            return ok;
        } });
    cases.push_back(
        { "Options", wire::Encode(wire::OptionsReply { "busy", SomeOptions() }), [](const wire::Message& m) {
             wire::OptionsReply r;
             const bool ok = wire::DecodeOptions(m, r);
             const dsm::DeviceOptions want = SomeOptions();
             EXPECT_EQ(r.error, "busy");
             EXPECT_EQ(r.options.name, want.name);
             EXPECT_EQ(r.options.modes.size(), 2u);
             // ASSERT cannot be used in a lambda that returns bool, so this guard keeps the
             // indexing below from running past a list of the wrong size.
             if (r.options.modes.size() == 2) {
                 EXPECT_EQ(r.options.modes[0].saneMode, "Color");
                 EXPECT_EQ(r.options.modes[0].depth, 8);
                 EXPECT_EQ(r.options.modes[0].kind, dsm::ColourKind::Colour);
                 EXPECT_EQ(r.options.modes[1].saneMode, "Lineart");
                 EXPECT_EQ(r.options.modes[1].depth, 1);
                 EXPECT_EQ(r.options.modes[1].kind, dsm::ColourKind::BlackWhite);
             }
             EXPECT_EQ(r.options.currentMode, 1);
             EXPECT_EQ(r.options.resolutions, want.resolutions);
             EXPECT_EQ(r.options.currentResolution, 150);
             EXPECT_EQ(r.options.sources, want.sources);
             EXPECT_EQ(r.options.currentSource, "平板");
             // 215.9 has no exact binary form, yet plain equality is right: the bits of the double
             // are carried unchanged, not rounded or turned into text.
             EXPECT_EQ(r.options.areaWidth, 215.9);
             EXPECT_EQ(r.options.areaHeight, 297.25);
             EXPECT_EQ(r.options.pageSizes, want.pageSizes);
             return ok;
         } });
    // The -1 has to come back signed although the wire carries it as an unsigned 32-bit field, and
    // the byte count is too big for 32 bits: it travels as 0x23456789 followed by 1, so losing the
    // upper half would show.
    cases.push_back({ "Progress", wire::Encode(wire::ProgressReport { 3, 2, -1, 0x123456789ULL }),
        [](const wire::Message& m) {
            wire::ProgressReport r;
            const bool ok = wire::DecodeProgress(m, r);
            EXPECT_EQ(r.batch, 3u);
            EXPECT_EQ(r.page, 2);
            EXPECT_EQ(r.permille, -1);
            EXPECT_EQ(r.bytes, 0x123456789ULL);
            return ok;
        } });
    cases.push_back(
        { "BatchEnd", wire::Encode(wire::BatchEndReport { 9, "卡纸", true }), [](const wire::Message& m) {
             wire::BatchEndReport r;
             const bool ok = wire::DecodeBatchEnd(m, r);
             EXPECT_EQ(r.batch, 9u);
             EXPECT_EQ(r.error, "卡纸");
             EXPECT_TRUE(r.cancelled);
             return ok;
         } });
    cases.push_back(
        { "AuthAsk", wire::Encode(wire::AuthQuestion { "net:192.0.2.1:test:0" }), [](const wire::Message& m) {
             wire::AuthQuestion r;
             const bool ok = wire::DecodeAuthAsk(m, r);
             EXPECT_EQ(r.resource, "net:192.0.2.1:test:0");
             return ok;
         } });
    cases.push_back({ "PageDone", wire::Encode(wire::PageReport { 5, 2, 1275, 1754, 150.5, 300.25 }),
        [](const wire::Message& m) {
            wire::PageReport r;
            const bool ok = wire::DecodePageDone(m, r);
            EXPECT_EQ(r.batch, 5u);
            EXPECT_EQ(r.kind, 2u);
            EXPECT_EQ(r.width, 1275);
            EXPECT_EQ(r.height, 1754);
            EXPECT_EQ(r.xDpi, 150.5);
            EXPECT_EQ(r.yDpi, 300.25);
            return ok;
        } });
    return cases;
}

// Every decoder, each refusing what is not its kind.
const std::vector<std::function<bool(const wire::Message&)>> kDecoders = {
    [](const wire::Message& m) {
        // Each entry decodes into a new object that is thrown away; only acceptance or refusal
        // matters here.
        wire::OpenRequest o;
        return wire::DecodeOpen(m, o);
    },
    [](const wire::Message& m) {
        wire::ScanRequest o;
        return wire::DecodeScan(m, o);
    },
    [](const wire::Message& m) {
        wire::AuthReply o;
        return wire::DecodeAuthReply(m, o);
    },
    [](const wire::Message& m) {
        dsm::ScanChoice o;
        return wire::DecodeApply(m, o);
    },
    [](const wire::Message& m) {
        dsm::DeviceInfo o;
        return wire::DecodeProbed(m, o);
    },
    [](const wire::Message& m) {
        wire::DevicesReply o;
        return wire::DecodeDevices(m, o);
    },
    [](const wire::Message& m) {
        wire::OptionsReply o;
        return wire::DecodeOptions(m, o);
    },
    [](const wire::Message& m) {
        wire::ProgressReport o;
        return wire::DecodeProgress(m, o);
    },
    [](const wire::Message& m) {
        wire::PageReport o;
        return wire::DecodePageDone(m, o);
    },
    [](const wire::Message& m) {
        wire::BatchEndReport o;
        return wire::DecodeBatchEnd(m, o);
    },
    [](const wire::Message& m) {
        wire::AuthQuestion o;
        return wire::DecodeAuthAsk(m, o);
    },
};

// Tells how many decoders accept the message: 0 for a refused one, 1 for a good one with fields.
// More than 1 would mean that two decoders take the same kind.
int Decodable(const wire::Message& m)
{
    int count = 0;
    for (const auto& decode : kDecoders)
        count += decode(m);
    return count;
}

// The bound on Decodable is "at most 1" rather than "exactly 1" because the four kinds without
// fields have no decoder and give 0; for the others, check has already shown that their own
// decoder accepts them.
TEST(WireProtocol, EveryKindCrossesASocketWhole)
{
    for (Case& c : EveryKind()) {
        SCOPED_TRACE(c.name);
        const int before = OpenDescriptors();
        {
            const wire::Message got = Through(c.message);
            EXPECT_EQ(got.fd, -1);
            EXPECT_TRUE(c.check(got));
            // Only its own decoder takes it.
            EXPECT_LE(Decodable(got), 1);
        }
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

// A round trip cannot notice an encoder and a decoder that have both changed in the same way.
// Fixed bytes can, and they catch a change that would break a peer built with the old order.
TEST(WireProtocol, FieldsAreLaidOutInTheirOrder)
{
    // The bytes of each message as the other side reads them, written by hand.
    struct Layout {
        const char* name;
        wire::Writer encoded;
        Bytes expected;
    };
    // Flags and enum values take a full 32-bit field. In Progress, 0x0000000500000004 is written
    // as 4 and then 5. In Apply, the 1 after depth 16 is Grey and the last 2 is Letter. In Probed,
    // the list error "l" comes before the device count, although the struct is initialised with
    // the devices first.
    const std::vector<Layout> layouts = {
        { "Progress", wire::Encode(wire::ProgressReport { 1, 2, 3, 0x0000000500000004ULL }),
            Raw(wire::Type::Progress).U32(1).U32(2).U32(3).U32(4).U32(5).bytes },
        { "PageDone", wire::Encode(wire::PageReport { 1, 2, 3, 4, 72.0, 96.0 }),
            Raw(wire::Type::PageDone).U32(1).U32(2).U32(3).U32(4).F64(72.0).F64(96.0).bytes },
        { "BatchEnd", wire::Encode(wire::BatchEndReport { 6, "x", true }),
            Raw(wire::Type::BatchEnd).U32(6).Str("x").U32(1).bytes },
        { "Scan", wire::Encode(wire::ScanRequest { 8, true, std::nullopt }),
            Raw(wire::Type::Scan).U32(8).U32(1).U32(0).bytes },
        { "Apply", wire::EncodeApply(kChoice),
            Raw(wire::Type::Apply)
                .Str(kChoice.device)
                .Str("Gray")
                .U32(16)
                .U32(1)
                .U32(600)
                .Str("ADF Duplex")
                .U32(2)
                .bytes },
        { "AuthAnswer", wire::Encode(wire::AuthReply { true, "u", "p" }),
            Raw(wire::Type::AuthAnswer).U32(1).Str("u").Str("p").bytes },
        { "Devices", wire::Encode(wire::DevicesReply { "e", { { "n", "l" } } }),
            Raw(wire::Type::Devices).Str("e").U32(1).Str("n").Str("l").bytes },
        { "Probed", wire::Encode(dsm::DeviceInfo { true, "n", false, "e", {}, "l" }),
            Raw(wire::Type::Probed).U32(1).Str("n").U32(0).Str("e").Str("l").U32(0).bytes },
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.encoded.Bytes(), l.expected);
    }
}

TEST(WireProtocol, APageBringsItsSpoolFile)
{
    const int spool = SpoolHolding("BGR rows");
    // Counted with the spool already open, so that only the received descriptor can make a
    // difference.
    const int before = OpenDescriptors();
    {
        const wire::Message got = Through(wire::Encode(wire::PageReport { 1, 2, 3, 4, 5, 6 }), spool);
        ASSERT_GE(got.fd, 0);
        // The kernel gives the receiver a new number for the same open file, which is why both
        // have to be closed.
        EXPECT_NE(got.fd, spool);
        EXPECT_EQ(Contents(got.fd), "BGR rows");
        close(got.fd);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    close(spool);
}

TEST(WireProtocol, ADescriptorWhereNoneIsDueIsClosed)
{
    // Every kind but a page, and a kind nobody knows.
    std::vector<wire::Writer> messages;
    // PageDone is left out because it is the one kind here that is meant to bring a descriptor.
    for (Case& c : EveryKind())
        if (c.message.Bytes()[0] != static_cast<std::uint8_t>(wire::Type::PageDone))
            messages.push_back(c.message);
    messages.push_back(wire::Writer(static_cast<wire::Type>(200)).U32(1));
    const int spool = SpoolHolding("not wanted");
    // The spool stays open throughout and is part of this count, so equality after each message
    // means that the copy which arrived was closed by the receiving side and not just dropped from
    // the message.
    const int before = OpenDescriptors();
    for (const wire::Writer& message : messages) {
        SCOPED_TRACE(static_cast<int>(message.Bytes()[0]));
        const wire::Message got = Through(message, spool);
        EXPECT_EQ(got.fd, -1);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    close(spool);
}

// Receive still reports Got for such a page, as Through checks. Whoever handles it has to look at
// fd, with CarriesDescriptor telling that one was due.
TEST(WireProtocol, APageWithoutItsDescriptorSaysSo)
{
    const wire::Message got = Through(wire::Encode(wire::PageReport { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(got.type, wire::Type::PageDone);
    EXPECT_EQ(got.fd, -1);
    EXPECT_TRUE(wire::CarriesDescriptor(wire::Type::PageDone));
}

TEST(WireProtocol, EveryMessageCutShortIsRefused)
{
    for (Case& c : EveryKind()) {
        const Bytes whole = c.message.Bytes();
        // Starts at 1 because a message without its type byte is not one FromBytes can build. Cuts
        // that fall exactly between two fields are included, so a decoder may not treat missing
        // trailing fields as defaults. Kinds without fields are one byte long and give no round
        // here.
        for (std::size_t size = 1; size < whole.size(); ++size) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(size) + " of "
                + std::to_string(whole.size()));
            const wire::Message cut
                = FromBytes(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
            EXPECT_EQ(Decodable(cut), 0);
        }
    }
}

TEST(WireProtocol, AKindNobodyKnowsIsDecodedByNone)
{
    // Receive does not judge the type: the message arrives as Got with its number intact, and it
    // is the decoders that turn it away.
    for (const int type : { 0, 9, 63, 71, 255 }) {
        SCOPED_TRACE(type);
        Link link;
        ASSERT_NO_FATAL_FAILURE(
            SendRaw(link.sender, Raw(static_cast<wire::Type>(type)).U32(1).Str("x").bytes));
        wire::Message got;
        ASSERT_EQ(wire::Receive(link.receiver, got), wire::Received::Got);
        EXPECT_EQ(static_cast<int>(got.type), type);
        EXPECT_EQ(Decodable(got), 0);
    }
}

TEST(WireProtocol, AFrameLargerThanAnyMessageIsUnreadableAndTheNextIsNot)
{
    Link link;
    const int spool = SpoolHolding("too much");
    const int before = OpenDescriptors();
    // One byte too many tests the limit itself, the larger size a frame well beyond it. Both
    // rounds use the same Link, so the second also shows that the first left the socket usable.
    for (const std::size_t size : { wire::kMaxMessage + 1, wire::kMaxMessage + 4096 }) {
        SCOPED_TRACE(size);
        Bytes big(size, 'x');
        // A page may carry a descriptor, so here the size alone is the reason to refuse the frame,
        // and the descriptor that came with it still has to be closed.
        big[0] = static_cast<std::uint8_t>(wire::Type::PageDone);
        ASSERT_NO_FATAL_FAILURE(SendRaw(link.sender, big, spool));
        wire::Message got;
        EXPECT_EQ(wire::Receive(link.receiver, got), wire::Received::Unreadable);
        EXPECT_EQ(got.fd, -1);
        EXPECT_EQ(OpenDescriptors(), before);
        // The stream goes on past it.
        ASSERT_TRUE(wire::Send(link.sender, wire::Encode(wire::AuthQuestion { "net:h:d" })));
        // The same message object is used again after the failed read, so nothing of the refused
        // frame may remain in it. Packet boundaries make this work: the unread rest of a large
        // packet is discarded, not handed to the next read.
        ASSERT_EQ(wire::Receive(link.receiver, got), wire::Received::Got);
        wire::AuthQuestion q;
        EXPECT_TRUE(wire::DecodeAuthAsk(got, q));
        EXPECT_EQ(q.resource, "net:h:d");
    }
    close(spool);
}

// The frame is one type byte, four length bytes and the text, so a text of kMaxMessage - 5 bytes
// makes exactly kMaxMessage. Together with the test above, this fixes the limit as inclusive.
TEST(WireProtocol, AFrameOfTheLargestSizeIsRead)
{
    Link link;
    // A text that fills the frame to its last byte.
    const std::string text(wire::kMaxMessage - 1 - 4, 'a');
    ASSERT_NO_FATAL_FAILURE(SendRaw(link.sender, Raw(wire::Type::AuthAsk).Str(text).bytes));
    wire::Message got;
    ASSERT_EQ(wire::Receive(link.receiver, got), wire::Received::Got);
    wire::AuthQuestion q;
    EXPECT_TRUE(wire::DecodeAuthAsk(got, q));
    EXPECT_EQ(q.resource.size(), text.size());
}

TEST(WireProtocol, TheEndOfTheStreamIsTheEnd)
{
    Link link;
    // Ends only the sending direction and leaves the descriptor open, so the Link destructor still
    // closes it once. Receive has to tell this end apart from a frame it could not read.
    shutdown(link.sender, SHUT_WR);
    wire::Message got;
    EXPECT_EQ(wire::Receive(link.receiver, got), wire::Received::End);
}

TEST(WireProtocol, AListCutShortKeepsItsWholeEntriesAndIsRefused)
{
    struct ListCase {
        const char* name;
        Bytes bytes;
        std::size_t whole; // entries read
    };
    // An entry counts only when both its name and its label are complete, so "a" followed by a
    // label that claims 100 bytes yields none. The count is checked before any entry is read: 4097
    // gives 0 entries although a whole one follows, while 4096 is accepted and gives 1 before the
    // bytes run out.
    const std::vector<ListCase> cases = {
        { "two of three", Raw(wire::Type::Devices).Str("").U32(3).Str("a").Str("A").Str("b").Str("B").bytes,
            2 },
        { "the second's label missing",
            Raw(wire::Type::Devices).Str("").U32(2).Str("a").Str("A").Str("b").bytes, 1 },
        { "a text longer than what is left", Raw(wire::Type::Devices).Str("").U32(1).Str("a").U32(100).bytes,
            0 },
        { "more entries than any list holds",
            Raw(wire::Type::Devices).Str("").U32(4097).Str("a").Str("A").bytes, 0 },
        { "as many as any list holds, all but one missing",
            Raw(wire::Type::Devices).Str("").U32(4096).Str("a").Str("A").bytes, 1 },
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        wire::DevicesReply r;
        EXPECT_FALSE(wire::DecodeDevices(FromBytes(c.bytes), r));
        // Fatal, since the entry below is read by index.
        ASSERT_EQ(r.devices.size(), c.whole);
        if (c.whole > 0) {
            EXPECT_EQ(r.devices[0].name, "a");
            EXPECT_EQ(r.devices[0].label, "A");
        }
    }
    // The same in the options' lists: modes cut short end the message.
    wire::OptionsReply options;
    // The bytes hold an empty error, the name "dev", a count of two modes and one whole mode. The
    // name and that mode are kept, and decoding stops there, so the resolutions are never reached.
    EXPECT_FALSE(wire::DecodeOptions(
        FromBytes(Raw(wire::Type::Options).Str("").Str("dev").U32(2).Str("Color").U32(8).U32(0).bytes),
        options));
    EXPECT_EQ(options.options.name, "dev");
    ASSERT_EQ(options.options.modes.size(), 1u);
    EXPECT_EQ(options.options.modes[0].saneMode, "Color");
    EXPECT_TRUE(options.options.resolutions.empty());
}

TEST(WireProtocol, ValuesOutOfTheirRangeBecomeSafeOnes)
{
    // A mode of an unknown kind, a current mode past the list, a page size
    // nobody knows.
    const Bytes bytes = Raw(wire::Type::Options)
                            .Str("")
                            .Str("dev")
                            .U32(1)
                            .Str("Weird")
                            .U32(8)
                            .U32(99)
                            .U32(1) // current mode: past the one mode
                            .U32(0)
                            .U32(300)
                            .U32(0)
                            .Str("")
                            .F64(0)
                            .F64(0)
                            .U32(2)
                            .U32(1)
                            .U32(7)
                            .bytes;
    wire::OptionsReply r;
    // Unknown values do not make the message invalid; each is replaced on its own. Kind 99 becomes
    // Other, current mode 1 in a list of one becomes -1, and page size 7 becomes WholeArea while
    // the 1 beside it stays A4.
    ASSERT_TRUE(wire::DecodeOptions(FromBytes(bytes), r));
    ASSERT_EQ(r.options.modes.size(), 1u);
    EXPECT_EQ(r.options.modes[0].kind, dsm::ColourKind::Other);
    EXPECT_EQ(r.options.currentMode, -1);
    // Kept as sent although the list of resolutions is empty: this value is not checked against
    // the list.
    EXPECT_EQ(r.options.currentResolution, 300);
    EXPECT_EQ(
        r.options.pageSizes, (std::vector<dsm::PageSize> { dsm::PageSize::A4, dsm::PageSize::WholeArea }));
}

TEST(WireProtocol, TextsThatAreNotPlain)
{
    struct TextCase {
        const char* name;
        std::string text;
        bool plain;
        std::string made; // PlainText's result
    };
    // A control character that is properly encoded gives one mark, even U+0085 with its two bytes.
    // Bytes that form no valid character give one mark each, so the three-byte surrogate becomes
    // three.
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    const std::vector<TextCase> cases = {
        { "ASCII", "Flatbed 1", true, "Flatbed 1" },
        { "Chinese", "平板扫描", true, "平板扫描" },
        { "four bytes", "\xF0\x9F\x93\xA0", true, "\xF0\x9F\x93\xA0" },
        { "newline", "a\nb", false, "a" + r + "b" },
        { "escape", "\x1B[2J", false, r + "[2J" },
        { "DEL", "a\x7F", false, "a" + r },
        { "C1 (U+0085)", "a\xC2\x85", false, "a" + r },
        { "NUL", std::string("a\0b", 3), false, "a" + r + "b" },
        { "a stray continuation byte", "a\x80z", false, "a" + r + "z" },
        { "an overlong slash", "\xC0\xAF", false, r + r },
        { "a surrogate", "\xED\xA0\x80", false, r + r + r },
        { "past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r },
        { "cut inside a character", "ab\xE5\xB9", false, "ab" + r + r },
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wire::IsPlainText(c.text), c.plain);
        EXPECT_EQ(wire::PlainText(c.text), c.made);
        // Carried as sent: the receiver decides what to show.
        wire::AuthQuestion q;
        // Neither Encode nor the decoder alters the text, not even one with a NUL or broken UTF-8
        // in it. Code that displays such a text has to call PlainText itself.
        EXPECT_TRUE(wire::DecodeAuthAsk(Through(wire::Encode(wire::AuthQuestion { c.text })), q));
        EXPECT_EQ(q.resource, c.text);
    }
}

TEST(WireProtocol, ALongTextIsCutAtACharacterWithAMark)
{
    // Three bytes long, and they count towards the limit.
    const std::string ellipsis = "\xE2\x80\xA6";
    struct LongCase {
        std::string text;
        std::size_t limit;
        std::string made;
    };
    // With a limit of 6, three bytes are left for text once the mark is needed. "a平平" is seven
    // bytes; its first three would split 平, so only "a" stays and the result is four bytes.
    // "abcdef" fits exactly and gets no mark.
    const std::vector<LongCase> cases = {
        { "abcdef", 6, "abcdef" },
        { "abcdefg", 6, "abc" + ellipsis },
        // 平 is three bytes: the cut goes back to its start.
        { "a平平", 6, "a" + ellipsis },
        { "ab平平", 6, "ab" + ellipsis },
        { std::string(600, 'x'), wire::kMaxText, std::string(wire::kMaxText - 3, 'x') + ellipsis },
    };
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 16) + " to " + std::to_string(c.limit));
        const std::string made = wire::PlainText(c.text, c.limit);
        EXPECT_EQ(made, c.made);
        EXPECT_LE(made.size(), c.limit);
        // A cut in the middle of a character would leave stray bytes and fail here.
        EXPECT_TRUE(wire::IsPlainText(made));
    }
}

TEST(WireProtocol, WhatAPasswordQuestionMayName)
{
    // A name needs no "net:" prefix, but with one there must be a device after the host. Empty
    // names and names with control characters are refused, and the length limit is inclusive:
    // kMaxText bytes pass, one more does not.
    const std::vector<std::pair<std::string, bool>> cases = {
        { "net:192.0.2.1:test:0", true },
        { "test:0", true },
        { "", false },
        { "net:host:", false }, // nothing after the host's colon
        { "net:\x1B]0;owned\x07:dev", false },
        { std::string(wire::kMaxText, 'a'), true },
        { std::string(wire::kMaxText + 1, 'a'), false },
    };
    for (const auto& [resource, allowed] : cases) {
        SCOPED_TRACE(resource.substr(0, 24));
        EXPECT_EQ(wire::IsQuestionResource(resource), allowed);
    }
}

} // namespace
