/*
 * Encodes outgoing agent messages and decodes incoming input, clipboard and bitrate messages as
 * flat byte vectors. Each builder writes the type byte and then its fields through the
 * little-endian write helpers. Each parser checks the size and the type byte before it reads at
 * fixed offsets. The header-size constants below give the fixed part of each layout, which the
 * builders reserve and the parsers require.
 */
#include "transport/wire/protocol.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vtl {
namespace {

constexpr size_t kVideoHeader = 14;
constexpr size_t kAudioHeader = 7;
constexpr size_t kClipboardHeader = 5;
constexpr size_t kMouseEventSize = 9;
constexpr size_t kKeyEventSize = 6;
constexpr size_t kBitrateRequestSize = 5;

// The helpers do no bounds checks: every caller has checked the message length first.
void write_u8(Bytes& buffer, uint8_t value) {
    buffer.push_back(value);
}

void write_u16_le(Bytes& buffer, uint16_t value) {
    buffer.push_back(static_cast<uint8_t>(value));
    buffer.push_back(static_cast<uint8_t>(value >> 8));
}

void write_u32_le(Bytes& buffer, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        buffer.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void write_u64_le(Bytes& buffer, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        buffer.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void write_type(Bytes& buffer, MessageType type) {
    write_u8(buffer, static_cast<uint8_t>(type));
}

void write_flag(Bytes& buffer, bool flag) {
    write_u8(buffer, flag ? 1 : 0);
}

void append(Bytes& buffer, const uint8_t* data, size_t size) {
    buffer.insert(buffer.end(), data, data + size);
}

// The bytes 0x34 0x12 give 0x1234; both are promoted to int before the shift, so the high byte is
// not lost.
uint16_t read_u16_le(const uint8_t* position) {
    return static_cast<uint16_t>(position[0] | position[1] << 8);
}

// Reinterprets the unsigned value as two's complement: the bytes 0xFF 0xFF give -1, and 0x00 0x80
// give -32768.
int16_t read_i16_le(const uint8_t* position) {
    return static_cast<int16_t>(read_u16_le(position));
}

uint32_t read_u32_le(const uint8_t* position) {
    return static_cast<uint32_t>(position[0]) | static_cast<uint32_t>(position[1]) << 8 |
           static_cast<uint32_t>(position[2]) << 16 | static_cast<uint32_t>(position[3]) << 24;
}

bool has_type(const Bytes& message, MessageType type) {
    return !message.empty() && message[0] == static_cast<uint8_t>(type);
}

// steady_clock never goes back, but its epoch is unspecified: the stamp says nothing of wall time,
// and only differences between stamps carry meaning.
uint64_t monotonic_microseconds() {
    auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

// Hundredths of a percent, truncated; out-of-range products saturate rather than wrap.
uint32_t cpu_hundredths(float cpu_percent) {
    // For 12.345 percent the product is 1234.5, which is sent as 1234.
    float product = cpu_percent * 100.0f;
    if (!(product > 0.0f)) {  // negative, zero or NaN
        return 0;
    }
    // 4294967296 is 2^32; float cannot hold 2^32 - 1 exactly, so testing against 2^32 keeps the
    // conversion below within uint32_t range.
    if (product >= 4294967296.0f) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(product);
}

// Seven bytes: type, u32 sample rate and u16 channel count. The payload size is used only for the
// reservation, so that the caller's append does not reallocate.
Bytes audio_header(MessageType type, size_t payload, uint32_t sample_rate, uint16_t channels) {
    Bytes out;
    out.reserve(kAudioHeader + payload);
    write_type(out, type);
    write_u32_le(out, sample_rate);
    write_u16_le(out, channels);
    return out;
}

std::optional<InputEvent> mouse_event(const Bytes& message) {
    if (message.size() < kMouseEventSize) {
        return std::nullopt;
    }
    // Layout: type, x at 1, y at 3, button at 5, action at 6 and a signed wheel delta at 7 and 8,
    // nine bytes in all; an action above 3 rejects the message.
    uint8_t action = message[6];
    if (action > static_cast<uint8_t>(InputEventType::MouseWheel)) {
        return std::nullopt;
    }
    InputEvent event{};
    event.type = action;  // actions 0..3 share their codes with the mouse event types
    event.x = read_u16_le(&message[1]);
    event.y = read_u16_le(&message[3]);
    event.button = message[5];
    event.wheel_delta = read_i16_le(&message[7]);
    return event;
}

std::optional<InputEvent> key_event(const Bytes& message) {
    if (message.size() < kKeyEventSize) {
        return std::nullopt;
    }
    // Layout: type, vk at 1, key_aux at 3 and flags at 5. Bit 0 of the flags chooses KeyUp over
    // KeyDown, bit 1 sets key_flag, and the other bits are ignored.
    uint8_t flags = message[5];
    InputEvent event{};
    event.type =
        static_cast<uint8_t>((flags & 0x01) ? InputEventType::KeyUp : InputEventType::KeyDown);
    event.vk = read_u16_le(&message[1]);
    event.key_aux = read_u16_le(&message[3]);
    event.key_flag = (flags & 0x02) != 0;
    return event;
}

}  // namespace

// Fourteen header bytes: type, u64 timestamp, key-frame flag at offset 9, u16 width and u16
// height; the encoded data follows unchanged.
Bytes Protocol::build_video_frame(const Bytes& data, uint16_t width, uint16_t height,
                                  bool keyframe) {
    Bytes out;
    out.reserve(kVideoHeader + data.size());
    write_type(out, MessageType::VideoFrame);
    write_u64_le(out, monotonic_microseconds());
    write_flag(out, keyframe);
    write_u16_le(out, width);
    write_u16_le(out, height);
    append(out, data.data(), data.size());
    return out;
}

Bytes Protocol::build_audio_frame(const Bytes& pcm, uint32_t sample_rate, uint16_t channels) {
    Bytes out = audio_header(MessageType::AudioFrame, pcm.size(), sample_rate, channels);
    append(out, pcm.data(), pcm.size());
    return out;
}

Bytes Protocol::build_opus_frame(const uint8_t* packet, int32_t length, uint32_t sample_rate,
                                 uint16_t channels) {
    // A null packet, or a length of zero or below, yields the 7-byte header alone.
    size_t payload = (packet != nullptr && length > 0) ? static_cast<size_t>(length) : 0;
    Bytes out = audio_header(MessageType::OpusFrame, payload, sample_rate, channels);
    if (payload > 0) {
        append(out, packet, payload);
    }
    return out;
}

Bytes Protocol::build_cursor_update(bool visible, int32_t x, int32_t y, bool has_shape,
                                    uint32_t width, uint32_t height, int32_t hotspot_x,
                                    int32_t hotspot_y, const Bytes& pixels) {
    Bytes out;
    write_type(out, MessageType::CursorUpdate);
    write_flag(out, visible);
    write_flag(out, has_shape);
    // Negative coordinates keep their two's-complement bits: x = -1 is sent as FF FF FF FF.
    write_u32_le(out, static_cast<uint32_t>(x));
    write_u32_le(out, static_cast<uint32_t>(y));
    // Without a shape the message ends here at 11 bytes; with one, 20 more header bytes and then
    // the pixels follow.
    if (has_shape) {
        write_u32_le(out, width);
        write_u32_le(out, height);
        write_u32_le(out, static_cast<uint32_t>(hotspot_x));
        write_u32_le(out, static_cast<uint32_t>(hotspot_y));
        write_u32_le(out, static_cast<uint32_t>(pixels.size()));
        append(out, pixels.data(), pixels.size());
    }
    return out;
}

Bytes Protocol::build_system_stats(float cpu_percent, uint64_t mem_used_mb, uint64_t mem_total_mb,
                                   uint32_t process_count) {
    // 25 bytes: type, u32 CPU hundredths, u64 used memory, u64 total memory and u32 process count.
    Bytes out;
    write_type(out, MessageType::SystemStats);
    write_u32_le(out, cpu_hundredths(cpu_percent));
    write_u64_le(out, mem_used_mb);
    write_u64_le(out, mem_total_mb);
    write_u32_le(out, process_count);
    return out;
}

Bytes Protocol::build_clipboard(const std::string& text) {
    Bytes out;
    out.reserve(kClipboardHeader + text.size());
    write_type(out, MessageType::Clipboard);
    write_u32_le(out, static_cast<uint32_t>(text.size()));
    append(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return out;
}

Bytes Protocol::build_file_chunk(const std::string& name, uint64_t offset, uint64_t total_size,
                                 const Bytes& data) {
    // name_len has 16 bits: a longer name is cut so that the message still describes itself.
    size_t name_len = std::min<size_t>(name.size(), std::numeric_limits<uint16_t>::max());
    // Layout: type, u16 name length, the name bytes, u64 offset, u64 total size, u32 data length,
    // then the data. A name of 70000 bytes sends only its first 65535.
    Bytes out;
    write_type(out, MessageType::FileChunk);
    write_u16_le(out, static_cast<uint16_t>(name_len));
    append(out, reinterpret_cast<const uint8_t*>(name.data()), name_len);
    write_u64_le(out, offset);
    write_u64_le(out, total_size);
    write_u32_le(out, static_cast<uint32_t>(data.size()));
    append(out, data.data(), data.size());
    return out;
}

Bytes Protocol::build_heartbeat() {
    Bytes out;
    write_type(out, MessageType::Heartbeat);
    return out;
}

std::optional<InputEvent> Protocol::deserialize_input_event(const Bytes& message) {
    // Any other type byte, or an empty message, yields nothing.
    if (has_type(message, MessageType::MouseEvent)) {
        return mouse_event(message);
    }
    if (has_type(message, MessageType::KeyEvent)) {
        return key_event(message);
    }
    return std::nullopt;
}

std::optional<std::string> Protocol::parse_clipboard(const Bytes& message) {
    if (message.size() < kClipboardHeader || !has_type(message, MessageType::Clipboard)) {
        return std::nullopt;
    }
    // The length is widened to 64 bits so that header plus length cannot wrap on a 32-bit size_t.
    // With a length of 3 the message needs at least 8 bytes, and bytes past the text are ignored.
    uint64_t length = read_u32_le(&message[1]);
    if (static_cast<uint64_t>(message.size()) < kClipboardHeader + length) {
        return std::nullopt;
    }
    const char* text = reinterpret_cast<const char*>(message.data() + kClipboardHeader);
    return std::string(text, static_cast<size_t>(length));
}

std::optional<uint32_t> Protocol::parse_bitrate_request(const Bytes& message) {
    if (message.size() < kBitrateRequestSize || !has_type(message, MessageType::BitrateRequest)) {
        return std::nullopt;
    }
    // Bytes after the fifth are ignored.
    return read_u32_le(&message[1]);
}

}  // namespace vtl
