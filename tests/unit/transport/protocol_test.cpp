/*
 * Checks the wire Protocol's message builders against fixed byte layouts and its parsers against
 * crafted messages. Builder cases are built when the suite is instantiated and compared as hex
 * text, and their fixtures show multi-byte fields written least significant byte first. Separate
 * cases pin down the CPU value's conversion to hundredths, the video header's microsecond
 * timestamp, exact buffer sizing and the cut of an overlong file name. The parsers return
 * std::optional: std::nullopt for a message that is short, of another type or out of range, while
 * bytes past a complete message are ignored.
 */
#include "transport/wire/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "support/hex.h"

namespace {

using test::from_hex;
using test::to_hex;
using vtl::Bytes;
using vtl::InputEvent;
using vtl::InputEventType;
using vtl::Protocol;

// ---------------------------------------------------------------- builders with fixed bytes

struct BuiltCase {
    // name is the test name and what PrintTo prints in place of the byte vectors; built is made
    // once, when the suite is instantiated.
    const char* name;
    Bytes built;
    const char* expected_hex;
};

void PrintTo(const BuiltCase& c, std::ostream* os) {
    *os << c.name;
}

class FixedBytesBuilder : public testing::TestWithParam<BuiltCase> {};

TEST_P(FixedBytesBuilder, WritesTheLayoutByteForByte) {
    // Both sides go through to_hex, so a failure prints both messages as hex text.
    EXPECT_EQ(to_hex(GetParam().built), to_hex(from_hex(GetParam().expected_hex)));
}

const uint8_t kOpusPacket[] = {0xDE, 0xAD, 0xBE};

// In these fixtures 37.25 becomes 3725, written 8D 0E 00 00; 2048 fills eight bytes as 00 08 00
// ...; 48000 is 80 BB 00 00. An Opus frame with a null packet, length 0 or a negative length is
// only its seven-byte header. With its fourth argument false, the cursor message ends after two
// 32-bit values and the rest is ignored. An empty file chunk is 23 bytes: type, a 2-byte name
// length, two 8-byte numbers and a 4-byte data length.
INSTANTIATE_TEST_SUITE_P(
    Protocol, FixedBytesBuilder,
    testing::Values(
        BuiltCase{"clipboard_abc", Protocol::build_clipboard("abc"), "0A 03 00 00 00 61 62 63"},
        BuiltCase{"clipboard_empty", Protocol::build_clipboard(""), "0A 00 00 00 00"},
        BuiltCase{"clipboard_utf8", Protocol::build_clipboard("\xC3\xA9"), "0A 02 00 00 00 C3 A9"},
        BuiltCase{"heartbeat", Protocol::build_heartbeat(), "09"},
        BuiltCase{"system_stats", Protocol::build_system_stats(37.25f, 2048, 16384, 412),
                  "0F 8D 0E 00 00 00 08 00 00 00 00 00 00 00 40 00 00 00 00 00 00 9C 01 00 00"},
        BuiltCase{"system_stats_wide_memory",
                  Protocol::build_system_stats(0.0f, 0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull,
                                               0xA1B2C3D4u),
                  "0F 00 00 00 00 08 07 06 05 04 03 02 01 FF FF FF FF FF FF FF FF D4 C3 B2 A1"},
        BuiltCase{"audio_frame", Protocol::build_audio_frame(from_hex("00 00 80 3F"), 48000, 2),
                  "02 80 BB 00 00 02 00 00 00 80 3F"},
        BuiltCase{"audio_frame_empty", Protocol::build_audio_frame({}, 44100, 1),
                  "02 44 AC 00 00 01 00"},
        BuiltCase{"opus_frame", Protocol::build_opus_frame(kOpusPacket, 3, 48000, 2),
                  "12 80 BB 00 00 02 00 DE AD BE"},
        BuiltCase{"opus_frame_null_packet", Protocol::build_opus_frame(nullptr, 3, 48000, 2),
                  "12 80 BB 00 00 02 00"},
        BuiltCase{"opus_frame_zero_length", Protocol::build_opus_frame(kOpusPacket, 0, 48000, 2),
                  "12 80 BB 00 00 02 00"},
        BuiltCase{"opus_frame_negative_length",
                  Protocol::build_opus_frame(kOpusPacket, -5, 48000, 2), "12 80 BB 00 00 02 00"},
        BuiltCase{
            "cursor_without_shape",
            Protocol::build_cursor_update(true, -1, 0x01020304, false, 9, 9, 9, 9, Bytes(16, 0xAA)),
            "03 01 00 FF FF FF FF 04 03 02 01"},
        BuiltCase{"cursor_with_shape",
                  Protocol::build_cursor_update(false, 10, 20, true, 2, 1, -2, 3,
                                                from_hex("11 22 33 44 55 66 77 88")),
                  "03 00 01 0A 00 00 00 14 00 00 00 02 00 00 00 01 00 00 00 FE FF FF FF"
                  " 03 00 00 00 08 00 00 00 11 22 33 44 55 66 77 88"},
        BuiltCase{"file_chunk",
                  Protocol::build_file_chunk("a.txt", 0x10, 0x0100000000ull, from_hex("CA FE")),
                  "0B 05 00 61 2E 74 78 74 10 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"
                  " 02 00 00 00 CA FE"},
        BuiltCase{"file_chunk_empty", Protocol::build_file_chunk("", 0, 0, {}),
                  "0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}),
    [](const testing::TestParamInfo<BuiltCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- statistics: CPU conversion

struct CpuCase {
    float cpu_percent;
    uint32_t expected;
};

void PrintTo(const CpuCase& c, std::ostream* os) {
    *os << "cpu_percent " << c.cpu_percent;
}

class CpuConversion : public testing::TestWithParam<CpuCase> {};

// Reads the four bytes after the type as a little-endian value; the top byte is widened to
// uint32_t before the 24-bit shift, because a promoted int shifted that far overflows for bytes of
// 0x80 and up.
TEST_P(CpuConversion, TruncatesAndSaturates) {
    Bytes message = Protocol::build_system_stats(GetParam().cpu_percent, 0, 0, 0);
    // 25 bytes: the type, 4 for the CPU value, then two 8-byte fields and one 4-byte field, as in
    // the fixtures above.
    ASSERT_EQ(message.size(), 25u);
    uint32_t written =
        message[1] | message[2] << 8 | message[3] << 16 | static_cast<uint32_t>(message[4]) << 24;
    EXPECT_EQ(written, GetParam().expected) << "cpu_percent " << GetParam().cpu_percent;
}

// The value is written in hundredths and truncated: 33.337 gives 3333 and 0.009 gives 0. Negative
// values, NaN and minus infinity give 0, while 1e30 and infinity, beyond 32 bits, give 4294967295.
INSTANTIATE_TEST_SUITE_P(Protocol, CpuConversion,
                         testing::Values(CpuCase{33.337f, 3333}, CpuCase{100.0f, 10000},
                                         CpuCase{0.0f, 0}, CpuCase{0.009f, 0}, CpuCase{-5.0f, 0},
                                         CpuCase{std::numeric_limits<float>::quiet_NaN(), 0},
                                         CpuCase{-std::numeric_limits<float>::infinity(), 0},
                                         CpuCase{1e30f, 4294967295u},
                                         CpuCase{std::numeric_limits<float>::infinity(),
                                                 4294967295u}));

// ---------------------------------------------------------------- video frames

TEST(ProtocolVideoFrame, HeaderCarriesFlagSizeAndMonotonicTimestamp) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    // Microseconds on the steady clock, the same clock the frame timestamps are checked against.
    auto now_us = [] {
        return static_cast<uint64_t>(
            duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    uint64_t before = now_us();
    Bytes first = Protocol::build_video_frame(from_hex("00 00 00 01 65"), 1920, 1080, true);
    Bytes second = Protocol::build_video_frame({}, 0xFFFF, 1, false);
    uint64_t after = now_us();

    // 19 bytes: a 9-byte header, a flag byte, width and height of two bytes each (1920 as 80 07,
    // 1080 as 38 04), then the 5 payload bytes; the empty frame has 14.
    ASSERT_EQ(first.size(), 19u);
    EXPECT_EQ(to_hex(Bytes(first.begin() + 9, first.end())), "01 80 07 38 04 00 00 00 01 65");
    ASSERT_EQ(second.size(), 14u);
    EXPECT_EQ(to_hex(Bytes(second.begin() + 9, second.end())), "00 FF FF 01 00");
    EXPECT_EQ(first[0], 0x01);

    // Bytes 1 to 8 read as a little-endian 64-bit value; the loop takes the most significant byte
    // first.
    auto timestamp = [](const Bytes& m) {
        uint64_t value = 0;
        for (int i = 8; i >= 1; --i) {
            value = value << 8 | m[i];
        }
        return value;
    };
    // Each timestamp lies between the clock readings taken before and after, and the second
    // frame's is not earlier than the first's.
    EXPECT_LE(before, timestamp(first));
    EXPECT_LE(timestamp(first), timestamp(second));
    EXPECT_LE(timestamp(second), after);
}

// The frequent, large messages are built in one allocation: the buffer is sized up front.
TEST(ProtocolReserve, LargeMessagesAreSizedOnce) {
    Bytes payload(100'003, 0x5A);
    std::string text(70'001, 'x');
    const Bytes messages[] = {
        Protocol::build_video_frame(payload, 640, 480, false),
        Protocol::build_audio_frame(payload, 48000, 2),
        Protocol::build_opus_frame(payload.data(), static_cast<int32_t>(payload.size()), 48000, 2),
        Protocol::build_clipboard(text),
    };
    for (const Bytes& message : messages) {
        // Capacity equal to size shows the buffer was reserved to the exact length instead of
        // grown as bytes were appended.
        EXPECT_EQ(message.capacity(), message.size()) << "type " << int(message[0]);
    }
}

TEST(ProtocolFileChunk, OverlongNameIsCutToWhatItsLengthFieldCanDescribe) {
    // 70000 does not fit a 2-byte name length, so the name is cut to 65535 bytes with a length of
    // FF FF, and the message is 23 fixed bytes, the cut name and 3 data bytes.
    std::string name(70'000, 'n');
    Bytes message = Protocol::build_file_chunk(name, 1, 2, from_hex("01 02 03"));
    ASSERT_EQ(message.size(), 23u + 65535u + 3u);
    EXPECT_EQ(message[1], 0xFF);
    EXPECT_EQ(message[2], 0xFF);
    EXPECT_EQ(message[3 + 65535], 0x01);  // the offset follows the cut name
    EXPECT_EQ(to_hex(Bytes(message.end() - 7, message.end())), "03 00 00 00 01 02 03");
}

// ---------------------------------------------------------------- parsers

struct ClipboardCase {
    const char* name;
    const char* message_hex;
    std::optional<std::string> expected;
};

void PrintTo(const ClipboardCase& c, std::ostream* os) {
    *os << c.name;
}

class ClipboardParser : public testing::TestWithParam<ClipboardCase> {};

TEST_P(ClipboardParser, AcceptsOnlyCompleteClipboardMessages) {
    EXPECT_EQ(Protocol::parse_clipboard(from_hex(GetParam().message_hex)), GetParam().expected);
}

// length_wraps_in_32_bits claims 0xFFFFFFFC bytes; added to the 5-byte header in 32 bits this
// gives 1, which an 8-byte message seems to hold, so nullopt shows the sum does not wrap. Text
// bytes come back unchanged, NUL and invalid UTF-8 included.
INSTANTIATE_TEST_SUITE_P(
    Protocol, ClipboardParser,
    testing::Values(ClipboardCase{"trailing_bytes_ignored", "0A 03 00 00 00 61 62 63 FF", "abc"},
                    ClipboardCase{"exact", "0A 03 00 00 00 61 62 63", "abc"},
                    ClipboardCase{"one_byte_short", "0A 04 00 00 00 61 62 63", std::nullopt},
                    ClipboardCase{"length_near_maximum", "0A FF FF FF FF", std::nullopt},
                    ClipboardCase{"length_wraps_in_32_bits", "0A FC FF FF FF 61 62 63",
                                  std::nullopt},
                    ClipboardCase{"empty_text", "0A 00 00 00 00", std::string()},
                    ClipboardCase{"header_short", "0A 00 00 00", std::nullopt},
                    ClipboardCase{"other_type", "0B 00 00 00 00", std::nullopt},
                    ClipboardCase{"empty_message", "", std::nullopt},
                    ClipboardCase{"bytes_kept_as_they_are", "0A 03 00 00 00 00 FF C3",
                                  std::string("\0\xFF\xC3", 3)}),
    [](const testing::TestParamInfo<ClipboardCase>& info) { return std::string(info.param.name); });

TEST(ProtocolClipboard, BuiltMessagesParseBack) {
    // Round trips cover empty text, a newline, 300 NULs, which a C-string length would cut to
    // nothing, and a three-byte UTF-8 character.
    for (const std::string& text : {std::string(), std::string("line\nnext"),
                                    std::string(300, '\0'), std::string("\xE2\x82\xAC")}) {
        EXPECT_EQ(Protocol::parse_clipboard(Protocol::build_clipboard(text)), text);
    }
}

struct BitrateCase {
    const char* name;
    const char* message_hex;
    std::optional<uint32_t> expected;
};

void PrintTo(const BitrateCase& c, std::ostream* os) {
    *os << c.name;
}

class BitrateParser : public testing::TestWithParam<BitrateCase> {};

TEST_P(BitrateParser, ReadsTheRequestedRate) {
    EXPECT_EQ(Protocol::parse_bitrate_request(from_hex(GetParam().message_hex)),
              GetParam().expected);
}

// A bitrate request is the type byte and a little-endian 32-bit rate: 10 27 00 00 is 0x2710,
// 10000, and 01 02 03 84 is 0x84030201; fewer than five bytes or another type give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Protocol, BitrateParser,
    testing::Values(BitrateCase{"ten_thousand", "0E 10 27 00 00", 10000u},
                    BitrateCase{"short", "0E 10 27 00", std::nullopt},
                    BitrateCase{"other_type", "0F 10 27 00 00", std::nullopt},
                    BitrateCase{"zero", "0E 00 00 00 00", 0u},
                    BitrateCase{"maximum", "0E FF FF FF FF", 4294967295u},
                    BitrateCase{"high_byte_order", "0E 01 02 03 84", 0x84030201u},
                    BitrateCase{"trailing_bytes_ignored", "0E 01 00 00 00 77", 1u},
                    BitrateCase{"empty", "", std::nullopt}),
    [](const testing::TestParamInfo<BitrateCase>& info) { return std::string(info.param.name); });

struct InputCase {
    const char* name;
    const char* message_hex;
    std::optional<InputEvent> expected;
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

// Value-initialized, so the key fields stay zero, as the parser leaves them for a mouse message.
InputEvent mouse(InputEventType type, uint16_t x, uint16_t y, uint8_t button, int16_t wheel) {
    InputEvent e{};
    e.type = static_cast<uint8_t>(type);
    e.x = x;
    e.y = y;
    e.button = button;
    e.wheel_delta = wheel;
    return e;
}

// Value-initialized, so the mouse fields stay zero, as the parser leaves them for a key message.
InputEvent key(InputEventType type, uint16_t vk, uint16_t aux, bool flag) {
    InputEvent e{};
    e.type = static_cast<uint8_t>(type);
    e.vk = vk;
    e.key_aux = aux;
    e.key_flag = flag;
    return e;
}

// Prints every field as a number, so two descriptions match only if all fields match, and a
// failure shows each field.
std::string describe(const std::optional<InputEvent>& e) {
    if (!e) {
        return "none";
    }
    return "type " + std::to_string(e->type) + " x " + std::to_string(e->x) + " y " +
           std::to_string(e->y) + " button " + std::to_string(e->button) + " wheel " +
           std::to_string(e->wheel_delta) + " vk " + std::to_string(e->vk) + " aux " +
           std::to_string(e->key_aux) + " flag " + std::to_string(e->key_flag);
}

class InputEventParser : public testing::TestWithParam<InputCase> {};

TEST_P(InputEventParser, DecodesMouseAndKeyMessages) {
    // Comparing the descriptions compares every field, the other kind's (zero) ones included.
    EXPECT_EQ(describe(Protocol::deserialize_input_event(from_hex(GetParam().message_hex))),
              describe(GetParam().expected));
}

using T = InputEventType;

// A mouse message is 9 bytes: type, x and y as 2-byte values, a button byte, an action byte from 0
// to 3 (move, down, up, wheel) and a signed 2-byte wheel delta, 88 FF being -120. A key message is
// 6 bytes: type, two 2-byte values and a flag byte whose bit 0 chooses up over down and whose bit
// 1 sets the flag; its other bits are ignored.
INSTANTIATE_TEST_SUITE_P(
    Protocol, InputEventParser,
    testing::Values(InputCase{"mouse_down", "04 00 80 00 40 02 01 00 00",
                              mouse(T::MouseDown, 32768, 16384, 2, 0)},
                    InputCase{"mouse_wheel_negative", "04 00 00 00 00 00 03 88 FF",
                              mouse(T::MouseWheel, 0, 0, 0, -120)},
                    InputCase{"mouse_move_keeps_unused_fields", "04 FF FF 01 00 07 00 78 00",
                              mouse(T::MouseMove, 65535, 1, 7, 120)},
                    InputCase{"mouse_up", "04 10 00 20 00 01 02 00 80",
                              mouse(T::MouseUp, 16, 32, 1, -32768)},
                    InputCase{"mouse_action_4", "04 00 00 00 00 00 04 00 00", std::nullopt},
                    InputCase{"mouse_action_255", "04 00 00 00 00 00 FF 00 00", std::nullopt},
                    InputCase{"mouse_8_bytes", "04 00 80 00 40 02 01 00", std::nullopt},
                    InputCase{"mouse_12_bytes", "04 00 80 00 40 02 01 00 00 AA BB CC",
                              mouse(T::MouseDown, 32768, 16384, 2, 0)},
                    InputCase{"key_up", "05 41 00 00 00 01", key(T::KeyUp, 65, 0, false)},
                    InputCase{"key_down_flag", "05 41 00 00 00 02", key(T::KeyDown, 65, 0, true)},
                    InputCase{"key_up_flag", "05 41 00 00 00 03", key(T::KeyUp, 65, 0, true)},
                    InputCase{"key_high_bits_ignored", "05 0D 01 34 12 FC",
                              key(T::KeyDown, 0x010D, 0x1234, false)},
                    InputCase{"key_5_bytes", "05 41 00 00 00", std::nullopt},
                    InputCase{"empty", "", std::nullopt},
                    InputCase{"type_only_mouse", "04", std::nullopt},
                    InputCase{"clipboard_type", "0A 00 00 00 00 00 00 00 00", std::nullopt},
                    InputCase{"key_exchange_type", "06 00 00 00 00 00 00 00 00", std::nullopt},
                    InputCase{"type_zero", "00 41 00 00 00 01", std::nullopt}),
    [](const testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

}  // namespace
