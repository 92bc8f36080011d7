/*
 * Wraps libopus: `init` checks the format and opens an encoder at 128 kbit/s tuned for music, and
 * `encode` gathers interleaved floats until a whole 20 ms frame for every channel is there,
 * encodes each such frame into one packet for the caller and keeps the remainder for the next
 * call. Refused formats are remembered so that each warns once.
 */
#include "media/opus_audio_encoder.h"

#include <opus/opus.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace {

constexpr int32_t bitrate_bps = 128000;
// Size of the stack buffer each packet is written into; opus_encode_float reports an error instead
// of writing past it.
constexpr int32_t max_packet_bytes = 4000;

bool supported_rate(uint32_t rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace

void OpusAudioEncoder::EncoderDeleter::operator()(OpusEncoder* encoder) const {
    opus_encoder_destroy(encoder);
}

OpusAudioEncoder::OpusAudioEncoder() = default;

OpusAudioEncoder::~OpusAudioEncoder() {
    shutdown();
}

bool OpusAudioEncoder::first_refusal(uint32_t sample_rate, uint16_t channels) {
    // A linear search: the list grows only by one entry per distinct refused format.
    auto format = std::make_pair(sample_rate, channels);
    if (std::find(refused_.begin(), refused_.end(), format) != refused_.end()) {
        return false;
    }
    refused_.push_back(format);
    return true;
}

bool OpusAudioEncoder::init(uint32_t sample_rate, uint16_t channels) {
    if (!supported_rate(sample_rate)) {
        if (first_refusal(sample_rate, channels)) {
            spdlog::warn("Opus: unsupported sample rate {}, falling back to PCM", sample_rate);
        }
        return false;
    }
    if (channels == 0 || channels > 2) {
        if (first_refusal(sample_rate, channels)) {
            spdlog::warn("Opus: unsupported channel count {}, falling back to PCM", channels);
        }
        return false;
    }
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(opus_encoder_create(
        static_cast<opus_int32>(sample_rate), channels, OPUS_APPLICATION_AUDIO, &error));
    if (error != OPUS_OK || !encoder) {
        spdlog::warn("Opus: encoder_create failed: {}", opus_strerror(error));
        return false;
    }
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitrate_bps));
    opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    encoder_ = std::move(encoder);
    sample_rate_ = sample_rate;
    channels_ = channels;
    // 20 ms is a fiftieth of a second: 48000 Hz gives 960 samples per channel, 8000 Hz gives 160.
    frame_size_ = static_cast<int32_t>(sample_rate / 50);
    // Floats buffered for an earlier encoder belong to another format and would be misread.
    pending_.clear();
    spdlog::info("Opus encoder ready: {} Hz, {} ch, {}-sample frames", sample_rate, channels,
                 frame_size_);
    return true;
}

void OpusAudioEncoder::encode(const float* pcm, size_t count, const OpusPacketHandler& out) {
    if (!encoder_ || channels_ == 0) {
        return;
    }
    pending_.insert(pending_.end(), pcm, pcm + count);
    // One packet's floats across all channels: 960 x 2 = 1920 at 48 kHz stereo.
    const size_t frame = size_t(frame_size_) * channels_;
    std::array<uint8_t, max_packet_bytes> packet;
    // Frames are taken by moving an offset and erased once at the end, so the remainder moves once
    // per call. With 1000 floats pending and 3000 new at 1920 a frame: two packets, 160 floats
    // kept.
    size_t offset = 0;
    while (pending_.size() - offset >= frame) {
        opus_int32 length = opus_encode_float(encoder_.get(), pending_.data() + offset, frame_size_,
                                              packet.data(), max_packet_bytes);
        if (length < 0) {
            // The frame is dropped: kept, it would fail again and hold back everything behind
            // it, a buffer that grows with every call while the error lasts.
            spdlog::warn("Opus encode error: {}", opus_strerror(length));
        } else if (length > 0) {
            out(packet.data(), length);
        }
        offset += frame;
    }
    if (offset > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(offset));
    }
}

void OpusAudioEncoder::shutdown() {
    // Until `init` succeeds again, `encode` returns at once.
    encoder_.reset();
    pending_.clear();
}
