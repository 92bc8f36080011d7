#pragma once

// The handlers through which the running agent's components reach each other. Each refers to
// components that run_agent owns and runs on the thread of the component that calls it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/input_injector.h"
#include "core/config.h"
#include "core/request_flags.h"

class FileTransferManager;
struct StreamSink;
class TrayIcon;

// Menu commands (main thread).
void handle_tray_command(const Config& config, int32_t code);

// Whether a viewer session may start (relay thread; may wait for the person at the dialog).
bool approve_session_request(const Config& config, const std::string& session_id);

// Keeps the menu-bar item in step with the number of ready sessions (relay thread).
void handle_session_count_change(TrayIcon& tray, const Config& config, int32_t ready_count);

// What decrypted viewer messages act on. The injector holder is read at every message.
struct ViewerMessageTargets {
    const std::unique_ptr<IInputInjector>& input_injector;
    RequestFlags& flags;
    FileTransferManager* files = nullptr;  // none: file chunks are dropped
};

// Routes one decrypted viewer message by its type byte (relay thread, with the relay client's
// session lock held: must not call the relay client).
void dispatch_viewer_message(const ViewerMessageTargets& targets, const std::string& session_id,
                             const std::vector<uint8_t>& message);

// Sends a new local clipboard text to every ready session (clipboard thread).
void push_clipboard_to_viewers(const StreamSink& viewers, const std::string& text);

// Text of the menu-bar tooltip while no session is ready.
std::string connected_tooltip(const Config& config);
