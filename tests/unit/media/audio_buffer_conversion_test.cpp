/*
 * Checks that to_interleaved_pcm turns a list of AudioBuffers into interleaved 32-bit float PCM
 * that is always frames × channels samples long. Each table case builds real memory for its
 * buffers and can shorten the byte count a buffer claims or null its data pointer. A case then
 * compares the decoded output with the expected samples. Layouts the conversion does not handle,
 * missing data and short buffers all come out as zeros. A separate test checks that pcm_byte_count
 * counts in 64 bits.
 */
#include "media/audio_buffer_conversion.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/tone.h"

namespace {

using os::media::AudioBuffer;

// One buffer's memory: `floats` values, of which the buffer claims `claimed_floats` (all when
// negative). Memory beyond the claim holds a marker that must never be read.
struct BufferSpec {
    std::vector<float> floats;
    // A count of floats, not bytes; {{4}, 1} claims a single float.
    int claimed_floats = -1;
    // Passes a null data pointer although memory exists, so silence can only come from the null
    // check.
    bool null_data = false;
};

// No expected table contains 99, so any read past a claim shows up in the output.
constexpr float kBeyond = 99.0f;

struct ConversionCase {
    const char* name;
    uint32_t frames;
    uint16_t channels;
    std::vector<BufferSpec> buffers;
    std::vector<float> expected;
};

void PrintTo(const ConversionCase& c, std::ostream* out) {
    *out << c.name;
}

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, GivesInterleavedFloatsOfTheFullLength) {
    const auto& c = GetParam();
    // Pointers taken with data() stay valid when memory grows, because moving an inner vector
    // keeps its heap block.
    std::vector<std::vector<float>> memory;
    std::vector<AudioBuffer> buffers;
    for (const auto& spec : c.buffers) {
        memory.push_back(spec.floats);
        size_t claimed = spec.claimed_floats < 0 ? spec.floats.size() : size_t(spec.claimed_floats);
        // The memory past the claim holds markers, as a buffer in a larger block would.
        memory.back().resize(spec.floats.size() + 64, kBeyond);
        // The claim goes in as bytes: a claim of 3 floats is 12 bytes.
        buffers.push_back(AudioBuffer{1, static_cast<uint32_t>(claimed * sizeof(float)),
                                      spec.null_data ? nullptr : memory.back().data()});
    }
    auto pcm = to_interleaved_pcm(buffers, c.frames, c.channels);
    // The length does not depend on the buffers: 3 frames × 2 channels × 4 bytes is 24 bytes, even
    // with no buffers at all.
    ASSERT_EQ(pcm.size(), size_t(c.frames) * c.channels * sizeof(float));
    EXPECT_EQ(test::floats_of(pcm), c.expected);
}

// In planar_buffer_shorter_than_it_claims the second channel claims 1 float, so only its first
// frame is 4 and frames 2 and 3 are 0, giving {1, 4, 2, 0, 3, 0}.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    testing::Values(
        ConversionCase{"planar_stereo", 3, 2, {{{1, 2, 3}}, {{-1, -2, -3}}}, {1, -1, 2, -2, 3, -3}},
        ConversionCase{"one_interleaved_buffer_copied", 2, 2, {{{1, -1, 2, -2}}}, {1, -1, 2, -2}},
        ConversionCase{"mono_takes_the_planar_path", 3, 1, {{{5, 6, 7}}}, {5, 6, 7}},
        ConversionCase{"no_buffers_is_silence", 2, 2, {}, {0, 0, 0, 0}},
        ConversionCase{"four_channels_in_two_buffers", 1, 4, {{{1, 2}}, {{3, 4}}}, {0, 0, 0, 0}},
        ConversionCase{"four_channels_in_three_buffers", 1, 4, {{{1}}, {{2}}, {{3}}}, {0, 0, 0, 0}},
        ConversionCase{"buffers_beyond_the_channels_ignored",
                       2,
                       2,
                       {{{1, 2}}, {{3, 4}}, {{8, 8}}},
                       {1, 3, 2, 4}},
        ConversionCase{"planar_null_data_is_silence_for_its_channel",
                       2,
                       2,
                       {{{1, 2}}, {{3, 4}, -1, true}},
                       {1, 0, 2, 0}},
        ConversionCase{
            "interleaved_null_data_is_silence", 2, 2, {{{1, 2, 3, 4}, -1, true}}, {0, 0, 0, 0}},
        ConversionCase{"planar_buffer_shorter_than_it_claims",
                       3,
                       2,
                       {{{1, 2, 3}}, {{4}, 1}},
                       {1, 4, 2, 0, 3, 0}},
        ConversionCase{
            "interleaved_buffer_shorter_than_it_claims", 2, 2, {{{1, 2, 3}, 3}}, {1, 2, 3, 0}},
        ConversionCase{"buffer_claiming_no_bytes", 2, 1, {{{1, 2}, 0}}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Conversion, ByteCountsAreCountedIn64Bits) {
    // 480 frames × 2 channels × 4 bytes is 3840.
    EXPECT_EQ(pcm_byte_count(480, 2), 3840u);
    // 2^30 frames of 4 channels: 16 GiB, which 32 bits would count as 0.
    EXPECT_EQ(pcm_byte_count(1u << 30, 4), uint64_t(1) << 34);
    // About 2^32 × 65535 × 4, under 2^50, so it fits in 64 bits without wrapping.
    EXPECT_EQ(pcm_byte_count(std::numeric_limits<uint32_t>::max(), 65535),
              uint64_t(std::numeric_limits<uint32_t>::max()) * 65535 * 4);
}

}  // namespace
