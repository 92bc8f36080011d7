#pragma once

// How a stream delivers the display: picture size and format, pointer, how many frames may be
// out at once and how often; and whether it records the system's sound, at which rate and with
// how many channels.

#include <cstdint>
#include <string>

#include "os/media/pixel_buffer.h"
#include "os/media/time.h"

namespace os::sck {

class StreamConfiguration {
  public:
    // Output size in pixels; 0 takes the display's own. The stream does not scale: any other
    // size than the display's makes the start fail.
    void set_width(uint32_t width) { width_ = width; }
    void set_height(uint32_t height) { height_ = height; }
    // Only `media::pixel_format_32bgra` is produced.
    void set_pixel_format(uint32_t format) { pixel_format_ = format; }
    // Draws the pointer into the frames.
    void set_shows_cursor(bool shows) { shows_cursor_ = shows; }
    // Frames handed out and not yet released, at most; 1 to 8.
    void set_queue_depth(int depth) { queue_depth_ = depth; }
    // At most one frame per interval; an invalid or zero time means 1/60 s.
    void set_minimum_frame_interval(media::Time interval) { minimum_frame_interval_ = interval; }
    // Recorded only: X hands out the screen's pixels as they are.
    void set_color_space_name(std::string name) { color_space_name_ = std::move(name); }

    // Audio samples for the stream's audio outputs.
    void set_captures_audio(bool captures) { captures_audio_ = captures; }
    // Hz and channels of the audio samples; the sound server converts what it plays to them.
    void set_sample_rate(uint32_t rate) { sample_rate_ = rate; }
    void set_channel_count(uint32_t count) { channel_count_ = count; }
    // Recorded only: the sound server's monitor source holds every process's sound.
    void set_excludes_current_process_audio(bool excludes) {
        excludes_current_process_audio_ = excludes;
    }

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t pixel_format() const { return pixel_format_; }
    bool shows_cursor() const { return shows_cursor_; }
    int queue_depth() const { return queue_depth_; }
    media::Time minimum_frame_interval() const { return minimum_frame_interval_; }
    const std::string& color_space_name() const { return color_space_name_; }
    bool captures_audio() const { return captures_audio_; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint32_t channel_count() const { return channel_count_; }
    bool excludes_current_process_audio() const { return excludes_current_process_audio_; }

  private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t pixel_format_ = media::pixel_format_32bgra;
    bool shows_cursor_ = true;
    int queue_depth_ = 3;
    media::Time minimum_frame_interval_{};
    std::string color_space_name_;
    bool captures_audio_ = false;
    uint32_t sample_rate_ = 48000;
    uint32_t channel_count_ = 2;
    bool excludes_current_process_audio_ = false;
};

}  // namespace os::sck
