// Feeds arbitrary messages to the bitrate-request parser; an accepted message must be a
// bitrate request whose value is its four little-endian bytes.
#include <cstdlib>

#include "transport/wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vtl::Bytes message(data, data + size);
    auto bitrate = vtl::Protocol::parse_bitrate_request(message);
    if (!bitrate) {
        return 0;
    }
    uint32_t expected = static_cast<uint32_t>(message[1]) | message[2] << 8 | message[3] << 16 |
                        static_cast<uint32_t>(message[4]) << 24;
    if (size < 5 || message[0] != 0x0E || *bitrate != expected) {
        std::abort();
    }
    return 0;
}
