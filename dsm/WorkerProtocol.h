#pragma once

// What the source and its scanning worker say to each other: one message a
// packet over a SOCK_SEQPACKET socket pair, a type byte and its fields. A
// finished page travels as an open descriptor of its unlinked spool file.

#include "DeviceOptions.h"

#include <cstdint>
#include <optional>
#include <string>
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
// what is left) marks the message bad and gives zeros from then on.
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
// Waits for one message: true with it; false at the end of the stream or an
// error. A descriptor that comes with a message it does not expect is closed
// by whoever handles the message.
bool Receive(int socket, Message& message);

void Put(Writer& w, const DeviceInfo& info);
DeviceInfo GetDeviceInfo(Reader& r);
void Put(Writer& w, const std::vector<DeviceEntry>& devices);
std::vector<DeviceEntry> GetDevices(Reader& r);
void Put(Writer& w, const DeviceOptions& options);
DeviceOptions GetOptions(Reader& r);
void Put(Writer& w, const ScanChoice& choice);
ScanChoice GetChoice(Reader& r);

} // namespace dsm::wire
