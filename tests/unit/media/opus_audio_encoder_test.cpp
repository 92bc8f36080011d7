/*
 * Tests OpusAudioEncoder: which sample rates and channel counts init accepts, and the one log line
 * for each. encode buffers interleaved float samples until a whole 20 ms frame is held, then
 * passes each packet to a handler. The tests also cover shutdown and encode failures. Forced
 * failures come from the linker-wrapped opus_encode_float and the g_failing_encodes counter. One
 * test decodes the packets with libopus to check that the tone survives.
 */
#include "media/opus_audio_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "support/log_capture.h"
#include "support/tone.h"

// The unit's calls to the library's frame encoder go through here (the test program is linked
// with --wrap), so that a test can make the next calls fail.
std::atomic<int> g_failing_encodes{0};

// The linker supplies this name for the library's own function when the program is linked with
// --wrap.
extern "C" opus_int32 __real_opus_encode_float(OpusEncoder* st, const float* pcm, int frame_size,
                                               unsigned char* data, opus_int32 max_data_bytes);
extern "C" opus_int32 __wrap_opus_encode_float(OpusEncoder* st, const float* pcm, int frame_size,
                                               unsigned char* data, opus_int32 max_data_bytes) {
    // Each unit of the counter fails exactly one call; once it reaches zero, calls reach the real
    // encoder again.
    if (g_failing_encodes.load() > 0) {
        g_failing_encodes.fetch_sub(1);
        return OPUS_INTERNAL_ERROR;
    }
    return __real_opus_encode_float(st, pcm, frame_size, data, max_data_bytes);
}

namespace {

// Interleaved samples: frames * channels values, each channel carrying the same half-amplitude
// sine.
std::vector<float> sine(double hz, uint32_t rate, uint16_t channels, size_t frames) {
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * double(i) / rate));
        for (uint16_t k = 0; k < channels; ++k) {
            out[i * channels + k] = v;
        }
    }
    return out;
}

struct Packets {
    std::vector<std::vector<uint8_t>> list;
    // The handler captures this, so the Packets object must outlive every encode call it is passed
    // to.
    OpusPacketHandler handler() {
        return [this](const uint8_t* p, int32_t n) { list.emplace_back(p, p + n); };
    }
};

struct InitCase {
    uint32_t rate;
    uint16_t channels;
    bool ready;
    const char* log;  // the line it gives
};

void PrintTo(const InitCase& c, std::ostream* out) {
    *out << c.rate << " Hz, " << c.channels << " ch";
}

class OpusInit : public testing::TestWithParam<InitCase> {};

TEST_P(OpusInit, AcceptsTheOpusRatesAndOneOrTwoChannels) {
    const auto& c = GetParam();
    test::LogCapture log;
    OpusAudioEncoder opus;
    EXPECT_EQ(opus.init(c.rate, c.channels), c.ready);
    EXPECT_EQ(opus.ready(), c.ready);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], c.log);
    // A refusal leaves the format as it was.
    EXPECT_EQ(opus.sample_rate(), c.ready ? c.rate : 48000u);
    EXPECT_EQ(opus.channels(), c.ready ? c.channels : 2u);
}

// Frames are 20 ms, so the logged size is rate / 50; for example, 16000 / 50 = 320 samples.
INSTANTIATE_TEST_SUITE_P(
    Table, OpusInit,
    testing::Values(
        InitCase{44100, 2, false, "Opus: unsupported sample rate 44100, falling back to PCM"},
        InitCase{48000, 0, false, "Opus: unsupported channel count 0, falling back to PCM"},
        InitCase{48000, 3, false, "Opus: unsupported channel count 3, falling back to PCM"},
        InitCase{16000, 1, true, "Opus encoder ready: 16000 Hz, 1 ch, 320-sample frames"},
        InitCase{8000, 2, true, "Opus encoder ready: 8000 Hz, 2 ch, 160-sample frames"},
        InitCase{12000, 2, true, "Opus encoder ready: 12000 Hz, 2 ch, 240-sample frames"},
        InitCase{24000, 2, true, "Opus encoder ready: 24000 Hz, 2 ch, 480-sample frames"},
        InitCase{48000, 2, true, "Opus encoder ready: 48000 Hz, 2 ch, 960-sample frames"}));

TEST(OpusEncoder, BeforeInitItIsNotReadyAndIgnoresInput) {
    OpusAudioEncoder opus;
    EXPECT_FALSE(opus.ready());
    EXPECT_EQ(opus.sample_rate(), 48000u);
    EXPECT_EQ(opus.channels(), 2u);
    Packets packets;
    auto samples = sine(1000, 48000, 2, 960);
    opus.encode(samples.data(), samples.size(), packets.handler());
    EXPECT_TRUE(packets.list.empty());
    EXPECT_EQ(opus.pending(), 0u);
    // Shutting down an encoder that never opened, twice, must be harmless and keep the format.
    opus.shutdown();
    opus.shutdown();
    EXPECT_EQ(opus.sample_rate(), 48000u);
}

TEST(OpusEncoder, BuffersUntilAWholeFrameAndKeepsTheRest) {
    OpusAudioEncoder opus;
    ASSERT_TRUE(opus.init(48000, 2));
    Packets packets;
    auto samples = sine(1000, 48000, 2, 5000);
    // Counts are interleaved values, so one stereo frame is 960 * 2 = 1920; 1919 is one short, and
    // the next single value completes it.
    opus.encode(samples.data(), 1919, packets.handler());
    EXPECT_TRUE(packets.list.empty());
    EXPECT_EQ(opus.pending(), 1919u);
    opus.encode(samples.data() + 1919, 1, packets.handler());
    EXPECT_EQ(packets.list.size(), 1u);
    EXPECT_EQ(opus.pending(), 0u);

    // From an empty buffer, 5000 values make two frames of 1920 and leave 5000 - 3840 = 1160
    // pending.
    opus.encode(samples.data(), 5000, packets.handler());
    EXPECT_EQ(packets.list.size(), 3u);
    EXPECT_EQ(opus.pending(), 1160u);

    opus.shutdown();
    EXPECT_FALSE(opus.ready());
    EXPECT_EQ(opus.pending(), 0u);
    opus.encode(samples.data(), 5000, packets.handler());
    EXPECT_EQ(packets.list.size(), 3u);
    EXPECT_EQ(opus.pending(), 0u);
    EXPECT_EQ(opus.sample_rate(), 48000u);  // the format stays after shutdown
}

TEST(OpusEncoder, PacketsDecodeToTwentyMillisecondsOfTheTone) {
    OpusAudioEncoder opus;
    ASSERT_TRUE(opus.init(48000, 2));
    Packets packets;
    auto samples = sine(1000, 48000, 2, 48000);
    // In pieces of 10 ms, as the capture delivers them.
    for (size_t at = 0; at < samples.size(); at += 960) {
        opus.encode(samples.data() + at, 960, packets.handler());
    }
    ASSERT_EQ(packets.list.size(), 50u);

    int error = 0;
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(
        opus_decoder_create(48000, 2, &error), &opus_decoder_destroy);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> decoded;
    for (const auto& packet : packets.list) {
        // 5760 frames is 120 ms at 48 kHz, the longest frame Opus defines, so any packet fits.
        std::vector<float> pcm(5760 * 2);
        int frames = opus_decode_float(decoder.get(), packet.data(), int(packet.size()), pcm.data(),
                                       5760, 0);
        ASSERT_EQ(frames, 960);
        decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + frames * 2);
    }
    // Past the codec's start-up, both channels carry the tone.
    for (size_t channel = 0; channel < 2; ++channel) {
        auto mono = test::channel_of(decoded, 2, channel);
        // The first 4800 samples, 100 ms, are skipped.
        std::vector<float> settled(mono.begin() + 4800, mono.end());
        EXPECT_NEAR(test::peak_frequency(settled, 48000, 500, 1500), 1000.0, 5.0);
        // The 1000 Hz tone must carry over 100 times the power found at 700 Hz.
        EXPECT_GT(test::tone_power(settled, 48000, 1000),
                  100 * test::tone_power(settled, 48000, 700));
    }
}

TEST(OpusEncoder, EachRefusedFormatIsWarnedAboutOnce) {
    test::LogCapture log;
    OpusAudioEncoder opus;
    for (int i = 0; i < 100; ++i) {
        // Repeated refusals of the same format add no further log lines.
        EXPECT_FALSE(opus.init(44100, 2));  // once per buffer while Opus stays asked for
    }
    EXPECT_FALSE(opus.init(48000, 6));
    EXPECT_FALSE(opus.init(48000, 6));
    EXPECT_FALSE(opus.init(22050, 2));
    EXPECT_EQ(log.count("Opus: unsupported sample rate 44100, falling back to PCM"), 1u);
    EXPECT_EQ(log.count("Opus: unsupported channel count 6, falling back to PCM"), 1u);
    EXPECT_EQ(log.count("Opus: unsupported sample rate 22050, falling back to PCM"), 1u);
    EXPECT_TRUE(opus.init(48000, 2));  // a supported format still opens
}

TEST(OpusEncoder, AFrameThatFailsIsDroppedSoNothingPilesUp) {
    test::LogCapture log;
    OpusAudioEncoder opus;
    ASSERT_TRUE(opus.init(48000, 2));
    Packets packets;
    auto samples = sine(1000, 48000, 2, 4800);
    // One failure on exactly one frame: the frame must be dropped, not kept for a retry.
    g_failing_encodes = 1;
    opus.encode(samples.data(), 1920, packets.handler());
    EXPECT_EQ(log.count("Opus encode error: "), 1u);
    EXPECT_TRUE(packets.list.empty());
    EXPECT_EQ(opus.pending(), 0u) << "the failing frame stayed buffered";

    // A lasting error: every frame fails, and the buffer holds less than one frame each time.
    g_failing_encodes = 1000;
    for (int i = 0; i < 20; ++i) {
        opus.encode(samples.data(), 4800, packets.handler());
        EXPECT_LT(opus.pending(), 1920u);
    }
    g_failing_encodes = 0;
    // With nothing pending, 1920 values make exactly one packet.
    opus.encode(samples.data(), 1920, packets.handler());
    EXPECT_EQ(packets.list.size(), 1u);
}

}  // namespace
