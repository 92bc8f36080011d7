#pragma once

#include <memory>

#include "control/input_injector.h"
#include "media/audio_capture.h"
#include "media/capture.h"

// The platform's implementations, not yet initialised; none where the platform lacks one.
std::unique_ptr<ICapture> create_capture();
std::unique_ptr<IInputInjector> create_input_injector();
std::unique_ptr<IAudioCapture> create_audio_capture();
