// The decoding of what the source and its scanning worker say to each other,
// on any packet. The input is one packet: its kind, then its fields. It goes
// through a real socket pair (with a descriptor when its length is odd), and
// every decoder reads it. A descriptor comes out only with a page; whatever
// a decoder takes, encoded again and decoded, gives the same bytes.

#include "FuzzSupport.h"

#include "scanworker/WorkerProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace wire = dsm::wire;

namespace {

constexpr std::size_t kLargest = 64 * 1024;

struct Pair {
    int ends[2] = { -1, -1 };
    int spare = -1; // what goes along as the descriptor
    Pair()
    {
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0);
        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        FUZZ_CHECK(spare >= 0);
    }
};

void SendRaw(int socket, const std::uint8_t* data, std::size_t size, int fd)
{
    FUZZ_CHECK(wire::SendPacket(socket, data, size, fd) == static_cast<ssize_t>(size));
}

// Decoded, encoded again and decoded: the same bytes each time.
template <typename T, typename Decode, typename Encode>
void Stable(const wire::Message& message, Decode decode, Encode encode)
{
    T first {};
    if (!decode(message, first))
        return;
    const std::vector<std::uint8_t> once = encode(first).Bytes();
    FUZZ_CHECK(once[0] == static_cast<std::uint8_t>(message.type));
    wire::Message again;
    again.type = message.type;
    again.fields.assign(once.begin() + 1, once.end());
    T second {};
    FUZZ_CHECK(decode(again, second));
    FUZZ_CHECK(encode(second).Bytes() == once);
}

template <typename T> wire::Writer EncodeAny(const T& m)
{
    return wire::Encode(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Past what one socket buffer takes in a single send.
    if (size == 0 || size > kLargest)
        return 0;
    static const Pair pair;
    const bool withDescriptor = size % 2 == 1;
    SendRaw(pair.ends[0], data, size, withDescriptor ? pair.spare : -1);
    wire::Message message;
    FUZZ_CHECK(wire::Receive(pair.ends[1], message) == wire::Received::Got);
    FUZZ_CHECK(static_cast<std::uint8_t>(message.type) == data[0]);
    FUZZ_CHECK(
        message.fields.size() == size - 1 && std::memcmp(message.fields.data(), data + 1, size - 1) == 0);
    if (withDescriptor && wire::CarriesDescriptor(message.type))
        FUZZ_CHECK(message.fd >= 0);
    else
        FUZZ_CHECK(message.fd == -1);
    if (message.fd >= 0)
        close(message.fd);

    Stable<wire::OpenRequest>(message, wire::DecodeOpen, EncodeAny<wire::OpenRequest>);
    Stable<wire::ScanRequest>(message, wire::DecodeScan, EncodeAny<wire::ScanRequest>);
    Stable<wire::AuthReply>(message, wire::DecodeAuthReply, EncodeAny<wire::AuthReply>);
    Stable<dsm::ScanChoice>(message, wire::DecodeApply, wire::EncodeApply);
    Stable<dsm::DeviceInfo>(message, wire::DecodeProbed, EncodeAny<dsm::DeviceInfo>);
    Stable<wire::DevicesReply>(message, wire::DecodeDevices, EncodeAny<wire::DevicesReply>);
    Stable<wire::OptionsReply>(message, wire::DecodeOptions, EncodeAny<wire::OptionsReply>);
    Stable<wire::ProgressReport>(message, wire::DecodeProgress, EncodeAny<wire::ProgressReport>);
    Stable<wire::PageReport>(message, wire::DecodePageDone, EncodeAny<wire::PageReport>);
    Stable<wire::BatchEndReport>(message, wire::DecodeBatchEnd, EncodeAny<wire::BatchEndReport>);
    Stable<wire::AuthQuestion>(message, wire::DecodeAuthAsk, EncodeAny<wire::AuthQuestion>);

    // The texts a receiver shows, made plain, are plain and bounded.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string plain = wire::PlainText(text);
    FUZZ_CHECK(wire::IsPlainText(plain));
    FUZZ_CHECK(plain.size() <= wire::kMaxText);
    FUZZ_CHECK(!wire::IsPlainText(text) || plain == text || text.size() > wire::kMaxText);
    return 0;
}
