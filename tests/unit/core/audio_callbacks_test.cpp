/*
 * Drives handle_audio_buffer with generated float PCM and checks what reaches the sessions. A fake
 * sink records every message and can report that no session is ready, while RequestFlags and a
 * real OpusAudioEncoder decide between raw PCM and Opus packets. The tests read each message as a
 * kind byte (0x02 for PCM, 0x12 for Opus), a little-endian 32-bit rate in bytes 1 to 4, a 16-bit
 * channel count in bytes 5 and 6, then the payload. The encoder keeps its state across calls, so
 * the order of buffers within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/runtime_callbacks.h"
#include "media/opus_audio_encoder.h"
#include "support/log_capture.h"

namespace {

// What the audio callback sends, and whether a session is ready.
struct Sessions {
    bool ready = true;
    std::vector<std::vector<uint8_t>> sent;
    // Both lambdas capture this, so a sink must not outlive its Sessions; the fixture makes a
    // fresh one for each call.
    StreamSink sink() {
        return StreamSink{[this] { return ready; },
                          [this](const std::vector<uint8_t>& m) { sent.push_back(m); }};
    }
};

// `frames` frames of a stereo tone as PCM bytes.
std::vector<uint8_t> pcm(size_t frames, uint16_t channels = 2) {
    std::vector<float> samples(frames * channels);
    for (size_t i = 0; i < samples.size(); ++i) {
        // i / channels is divided as integers first, giving the frame index, so every channel of a
        // frame carries the same sample.
        samples[i] = 0.25f * std::sin(float(i / channels) * 0.13f);
    }
    std::vector<uint8_t> bytes(samples.size() * sizeof(float));
    // The samples are copied as native float bytes, which is the form the handler receives its
    // buffer in.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

uint32_t rate_of(const std::vector<uint8_t>& m) {
    // Bytes 1 to 4 as a little-endian value: 48000 is 0x0000BB80, sent as 80 BB 00 00.
    return uint32_t(m[1]) | uint32_t(m[2]) << 8 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 24;
}

class AudioBuffer : public testing::Test {
  protected:
    // Each call builds AudioTargets anew over the same sessions, flags and encoder, so what the
    // encoder keeps carries over from one call to the next.
    void hand(const std::vector<uint8_t>& buffer, uint32_t rate = 48000, uint16_t channels = 2) {
        handle_audio_buffer(AudioTargets{sessions_.sink(), flags_, opus_}, buffer, rate, channels);
    }

    Sessions sessions_;
    RequestFlags flags_{4000};
    OpusAudioEncoder opus_;
    test::LogCapture log_;
};

TEST_F(AudioBuffer, NoReadySessionSendsNothingAndFeedsNoEncoder) {
    sessions_.ready = false;
    flags_.opus_requested = true;
    // 480 frames at 48 kHz make 10 ms; with no ready session the encoder must not even be set up,
    // though Opus was requested.
    hand(pcm(480));
    EXPECT_TRUE(sessions_.sent.empty());
    EXPECT_FALSE(opus_.ready());
}

TEST_F(AudioBuffer, PcmUnlessOpusIsAskedForThenOpusThenPcmAgain) {
    auto buffer = pcm(480);
    hand(buffer);
    ASSERT_EQ(sessions_.sent.size(), 1u);
    const auto& frame = sessions_.sent[0];
    EXPECT_EQ(frame[0], 0x02);
    EXPECT_EQ(rate_of(frame), 48000u);
    EXPECT_EQ(frame[5] | frame[6] << 8, 2);
    // From byte 7 on, the message is the buffer exactly as given.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 7, frame.end()), buffer);

    flags_.opus_requested = true;
    sessions_.sent.clear();
    // Four buffers of 480 frames make 1920 frames, which the encoder turns into two packets of 960
    // frames.
    for (int i = 0; i < 4; ++i) {
        hand(buffer);  // 40 ms: two packets of 20 ms
    }
    ASSERT_EQ(sessions_.sent.size(), 2u);
    for (const auto& m : sessions_.sent) {
        EXPECT_EQ(m[0], 0x12);
        EXPECT_EQ(rate_of(m), 48000u);
        EXPECT_GT(m.size(), 7u);
    }
    hand(buffer);  // half a packet: kept by the encoder
    EXPECT_EQ(sessions_.sent.size(), 2u);

    // Switching back sends PCM at once, and the half packet stays in the encoder instead of being
    // sent or dropped.
    flags_.opus_requested = false;
    hand(buffer);
    ASSERT_EQ(sessions_.sent.size(), 3u);
    EXPECT_EQ(sessions_.sent.back()[0], 0x02);
    EXPECT_EQ(opus_.pending(), 960u);  // what it kept waits for Opus to be asked for again
}

TEST_F(AudioBuffer, AFormatOpusRefusesGoesOutAsPcmWithOneWarning) {
    flags_.opus_requested = true;
    for (int i = 0; i < 5; ++i) {
        // 441 frames at 44.1 kHz are also 10 ms, so only the rate differs from the 48 kHz cases.
        hand(pcm(441), 44100);
    }
    ASSERT_EQ(sessions_.sent.size(), 5u);
    for (const auto& m : sessions_.sent) {
        EXPECT_EQ(m[0], 0x02);
        EXPECT_EQ(rate_of(m), 44100u);
    }
    // Five buffers but a single warning, and the encoder is never made ready by the refused rate.
    EXPECT_EQ(log_.count("Opus: unsupported sample rate 44100, falling back to PCM"), 1u);
    EXPECT_FALSE(opus_.ready());
}

TEST_F(AudioBuffer, AnotherFormatThanTheEncodersGoesOutAsPcm) {
    flags_.opus_requested = true;
    hand(pcm(480));
    ASSERT_TRUE(opus_.ready());
    // The first buffer set the encoder up for stereo and, being half a packet, sent nothing; so
    // the one message is the mono buffer, sent as PCM with channel count 1.
    hand(pcm(480, 1), 48000, 1);
    ASSERT_EQ(sessions_.sent.size(), 1u);
    EXPECT_EQ(sessions_.sent[0][0], 0x02);
    EXPECT_EQ(sessions_.sent[0][5], 1);
}

}  // namespace
