// Feeds arbitrary messages to the input-event parser. Beyond crashes and out-of-bounds reads,
// it aborts when an accepted message decodes to something its bytes do not say.
#include <cstdlib>

#include "transport/wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vtl::Bytes message(data, data + size);
    auto event = vtl::Protocol::deserialize_input_event(message);
    if (!event) {
        return 0;
    }
    if (message[0] == 0x04) {
        if (size < 9 || event->type > 3 || event->type != message[6] ||
            event->x != (message[1] | message[2] << 8) || event->button != message[5]) {
            std::abort();
        }
    } else if (message[0] == 0x05) {
        if (size < 6 || (event->type != 4 && event->type != 5) ||
            (event->type == 5) != ((message[5] & 1) != 0) ||
            event->vk != (message[1] | message[2] << 8)) {
            std::abort();
        }
    } else {
        std::abort();  // another type was accepted
    }
    return 0;
}
