/*
 * Each factory gives the caller sole ownership of a new Mac implementation of its interface, which
 * the caller must initialise before use.
 */
#include "core/platform_factories.h"

#include "control/mac_input.h"
#include "media/mac_audio_capture.h"
#include "media/mac_capture.h"

std::unique_ptr<ICapture> create_capture() {
    return std::make_unique<MacCapture>();
}

std::unique_ptr<IInputInjector> create_input_injector() {
    return std::make_unique<MacInput>();
}

std::unique_ptr<IAudioCapture> create_audio_capture() {
    return std::make_unique<MacAudioCapture>();
}
