// Feeds arbitrary messages to the clipboard parser. An accepted message must hold the text it
// reports, and building that text again must give the message's own header and text bytes.
#include <algorithm>
#include <cstdlib>

#include "transport/wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vtl::Bytes message(data, data + size);
    auto text = vtl::Protocol::parse_clipboard(message);
    if (!text) {
        return 0;
    }
    vtl::Bytes rebuilt = vtl::Protocol::build_clipboard(*text);
    if (rebuilt.size() > size || !std::equal(rebuilt.begin(), rebuilt.end(), message.begin())) {
        std::abort();
    }
    return 0;
}
