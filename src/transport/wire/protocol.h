#pragma once

// The agent's binary message format: one byte message per media or control exchange, the
// type code first, fields little-endian, written and read byte by byte.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vtl {

enum class MessageType : uint8_t {
    VideoFrame = 0x01,
    AudioFrame = 0x02,
    CursorUpdate = 0x03,
    MouseEvent = 0x04,
    KeyEvent = 0x05,
    KeyExchange = 0x06,
    Heartbeat = 0x09,
    Clipboard = 0x0A,
    FileChunk = 0x0B,
    BitrateRequest = 0x0E,
    SystemStats = 0x0F,
    EncodeModeRequest = 0x10,
    AudioCodecRequest = 0x11,
    OpusFrame = 0x12,
};

enum class InputEventType : uint8_t {
    MouseMove = 0,
    MouseDown = 1,
    MouseUp = 2,
    MouseWheel = 3,
    KeyDown = 4,
    KeyUp = 5,
};

// A decoded MouseEvent or KeyEvent. The parser fills the fields of one kind; the other kind's
// fields are zero.
struct InputEvent {
    uint8_t type;
    uint16_t x;
    uint16_t y;
    uint8_t button;
    int16_t wheel_delta;
    uint16_t vk;
    uint16_t key_aux;
    bool key_flag;
};

using Bytes = std::vector<uint8_t>;

// Builders return a new message; parsers take the whole message, type byte included, and
// return nothing for a message they reject (short, malformed or of another type).
class Protocol {
  public:
    static Bytes build_video_frame(const Bytes& data, uint16_t width, uint16_t height,
                                   bool keyframe);
    static Bytes build_audio_frame(const Bytes& pcm, uint32_t sample_rate, uint16_t channels);
    static Bytes build_opus_frame(const uint8_t* packet, int32_t length, uint32_t sample_rate,
                                  uint16_t channels);
    static Bytes build_cursor_update(bool visible, int32_t x, int32_t y, bool has_shape,
                                     uint32_t width, uint32_t height, int32_t hotspot_x,
                                     int32_t hotspot_y, const Bytes& pixels);
    static Bytes build_system_stats(float cpu_percent, uint64_t mem_used_mb, uint64_t mem_total_mb,
                                    uint32_t process_count);
    static Bytes build_clipboard(const std::string& text);
    static Bytes build_file_chunk(const std::string& name, uint64_t offset, uint64_t total_size,
                                  const Bytes& data);
    static Bytes build_heartbeat();

    static std::optional<InputEvent> deserialize_input_event(const Bytes& message);
    static std::optional<std::string> parse_clipboard(const Bytes& message);
    static std::optional<uint32_t> parse_bitrate_request(const Bytes& message);
};

}  // namespace vtl
