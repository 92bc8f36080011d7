#include "core/platform_factories.h"

#include "media/mac_audio_capture.h"
#include "media/mac_capture.h"

std::unique_ptr<ICapture> create_capture() {
    return std::make_unique<MacCapture>();
}

// Input injection is not available on this platform yet; the runtime handles its absence
// (input events are ignored).
std::unique_ptr<IInputInjector> create_input_injector() {
    return nullptr;
}

std::unique_ptr<IAudioCapture> create_audio_capture() {
    return std::make_unique<MacAudioCapture>();
}
