#pragma once

// What the source and its scanning worker say to each other: one message a
// packet over a SOCK_SEQPACKET socket pair, a type byte and its fields. A
// finished page travels as an open descriptor of its unlinked spool file.

#include "scanworker/DeviceOptions.h"
#include "scanworker/Devices.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace dsm::wire {

enum class Type : std::uint8_t {
    // To the worker.
    Probe = 1, // list the devices and open the first
    List, // list the devices
    Open, // open a device and describe it: name
    Scan, // batch, feeder, whether a choice follows, the choice
    Cancel,
    Quit,
    AuthAnswer, // given, user, password
    Apply, // set a choice's source and mode on its device and describe it again: the choice
    // From the worker.
    Probed = 64, // DeviceInfo
    Devices, // error, devices
    Options, // error, DeviceOptions
    Progress, // batch, page, permille, bytes read so far
    PageDone, // batch, kind, width, height, dpi; the spool file's descriptor
    BatchEnd, // batch, error, cancelled
    AuthAsk, // the resource a network scanner wants a password for
};

// The largest message: a device list or its options, never pixels.
constexpr std::size_t kMaxMessage = 256 * 1024;
// The longest text either side takes from the other, in bytes: names,
// labels, reasons and questions are a line, never a page.
constexpr std::size_t kMaxText = 512;

// Whether `text` is UTF-8 without control characters: what can be shown or
// printed as it is.
bool IsPlainText(std::string_view text);
// `text` made plain: a byte that starts no UTF-8 character, and a control
// character, each become U+FFFD; past `limit` bytes it is cut at a character
// and ends with "…".
std::string PlainText(std::string_view text, std::size_t limit = kMaxText);
// Whether a password question's resource can be put to the user: plain
// text, not too long, naming something after its host's colon. A network
// driver whose connection broke mid-reply may ask about bytes it never
// received.
bool IsQuestionResource(std::string_view resource);

class Writer {
public:
    explicit Writer(Type type) { bytes_.push_back(static_cast<std::uint8_t>(type)); }
    Writer& U32(std::uint32_t value);
    Writer& I32(std::int32_t value) { return U32(static_cast<std::uint32_t>(value)); }
    Writer& U64(std::uint64_t value);
    Writer& F64(double value);
    Writer& Str(const std::string& value);
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Reads fields in order; any read past the end (or a string longer than
// what is left) marks the message bad and gives zeros from then on. A list
// cut short gives only its whole entries, and marks the message bad.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }
    std::uint32_t U32();
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    std::uint64_t U64();
    double F64();
    std::string Str();
    bool Ok() const { return ok_; }
    // Marks the message bad: a field that cannot be what it claims.
    void Fail() { ok_ = false; }

private:
    bool Take(void* out, std::size_t bytes);
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// A message as received: its type, its fields and a descriptor that came
// with it (-1 when none; the receiver owns it).
struct Message {
    Type type {};
    std::vector<std::uint8_t> fields;
    int fd = -1;
    Reader Fields() const { return Reader(fields.data(), fields.size()); }
};

// Sends one message, with `fd` attached when not -1. False when the other
// side is gone (never raises SIGPIPE).
bool Send(int socket, const Writer& message, int fd = -1);
// Sends `size` bytes as one packet, `fd` attached when not -1, never raising
// SIGPIPE: what Send and SendNow do with a message's bytes (and what tests
// and fuzzers use to send bytes no Writer would make). sendmsg's result.
ssize_t SendPacket(int socket, const std::uint8_t* data, std::size_t size, int fd = -1, int flags = 0);
// Sends one message without waiting for room: Full when the other side has
// left unread all that the socket holds.
enum class Sent { Done, Full, Gone };
Sent SendNow(int socket, const Writer& message);
// Waits for one message: Got with it; End at the end of the stream or an
// error; Unreadable for one cut short (too long, or with descriptors that
// could not all be taken). A descriptor that comes with a kind that carries
// none is closed here; one that a page lacks is -1.
enum class Received { Got, End, Unreadable };
Received Receive(int socket, Message& message);

// Whether messages of this kind carry a descriptor.
bool CarriesDescriptor(Type type);

// Each message's fields, by kind.
struct OpenRequest {
    std::string device;
};
struct ScanRequest {
    std::uint32_t batch = 0;
    bool feeder = false;
    // None: the first device with its own settings.
    std::optional<ScanChoice> choice;
};
struct AuthReply {
    bool given = false;
    std::string user;
    std::string password;
};
struct DevicesReply {
    std::string error;
    std::vector<DeviceEntry> devices;
};
struct OptionsReply {
    std::string error;
    DeviceOptions options;
};
struct ProgressReport {
    std::uint32_t batch = 0;
    std::int32_t page = 0;
    std::int32_t permille = 0;
    std::uint64_t bytes = 0;
};
// The spool file's descriptor travels beside these.
struct PageReport {
    std::uint32_t batch = 0;
    std::uint32_t kind = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double xDpi = 0;
    double yDpi = 0;
};
struct BatchEndReport {
    std::uint32_t batch = 0;
    std::string error;
    bool cancelled = false;
};
struct AuthQuestion {
    std::string resource;
};

// A message of each kind. Probed carries a DeviceInfo, Apply a ScanChoice.
Writer Encode(const OpenRequest& m);
Writer Encode(const ScanRequest& m);
Writer Encode(const AuthReply& m);
Writer EncodeApply(const ScanChoice& m);
Writer Encode(const DeviceInfo& m);
Writer Encode(const DevicesReply& m);
Writer Encode(const OptionsReply& m);
Writer Encode(const ProgressReport& m);
Writer Encode(const PageReport& m);
Writer Encode(const BatchEndReport& m);
Writer Encode(const AuthQuestion& m);

// A message's fields read into `out`: false when the message is of another
// kind, cut short, or holds a field that cannot be what it claims. What was
// read before the fault is kept; what comes after is zero or empty. Texts
// are as sent (not made plain).
bool DecodeOpen(const Message& m, OpenRequest& out);
bool DecodeScan(const Message& m, ScanRequest& out);
bool DecodeAuthReply(const Message& m, AuthReply& out);
bool DecodeApply(const Message& m, ScanChoice& out);
bool DecodeProbed(const Message& m, DeviceInfo& out);
bool DecodeDevices(const Message& m, DevicesReply& out);
bool DecodeOptions(const Message& m, OptionsReply& out);
bool DecodeProgress(const Message& m, ProgressReport& out);
bool DecodePageDone(const Message& m, PageReport& out);
bool DecodeBatchEnd(const Message& m, BatchEndReport& out);
bool DecodeAuthAsk(const Message& m, AuthQuestion& out);

void Put(Writer& w, const DeviceInfo& info);
DeviceInfo GetDeviceInfo(Reader& r);
void Put(Writer& w, const std::vector<DeviceEntry>& devices);
std::vector<DeviceEntry> GetDevices(Reader& r);
void Put(Writer& w, const DeviceOptions& options);
DeviceOptions GetOptions(Reader& r);
void Put(Writer& w, const ScanChoice& choice);
ScanChoice GetChoice(Reader& r);

} // namespace dsm::wire
