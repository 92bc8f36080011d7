#pragma once

// The handlers through which the running agent's components reach each other. Each refers to
// components that run_agent owns and runs on the thread of the component that calls it.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/input_injector.h"
#include "core/config.h"
#include "core/request_flags.h"
#include "core/stream_loop.h"
#include "transport/session_callbacks.h"
#include "transport/ws_client.h"

class ClipboardManager;
class FileTransferManager;
class OpusAudioEncoder;
class P2PManager;
class TrayIcon;

// Menu commands (main thread).
void handle_tray_command(const Config& config, int32_t code);

// Whether a viewer session may start (relay thread; may wait for the person at the dialog).
bool approve_session_request(const Config& config, const std::string& session_id,
                             const RequestStands& request_stands = {});

// Keeps the menu-bar item in step with the number of ready sessions (relay thread).
void handle_session_count_change(TrayIcon& tray, const Config& config, int32_t ready_count);

// One signalling payload of a P2P session on its way to the viewer (a peer-connection thread).
void forward_signal_to_relay(WsClient& ws, const std::string& session_id,
                             const std::string& payload);

// One signalling payload from an admitted viewer to its P2P session (relay thread).
void forward_signal_to_p2p(P2PManager& p2p, const std::string& session_id,
                           const std::string& payload);

// What decrypted viewer messages act on. The injector holder is read at every message.
struct ViewerMessageTargets {
    const std::unique_ptr<IInputInjector>& input_injector;
    RequestFlags& flags;
    FileTransferManager* files = nullptr;  // none: file chunks are dropped
    // None: a viewer's text is set without its sender, and so comes back to it.
    ClipboardManager* clipboard = nullptr;
};

// Routes one decrypted viewer message by its type byte (relay thread, with the relay client's
// session lock held: must not call the relay client).
void dispatch_viewer_message(const ViewerMessageTargets& targets, const std::string& session_id,
                             const std::vector<uint8_t>& message);

// Sends a message to every ready session but those named; whom it was meant for and reached.
using ClipboardSend = std::function<WsClient::Fanout(const std::vector<uint8_t>& message,
                                                     const std::set<std::string>& excluded)>;

// Sends a new clipboard text to every ready session but those that sent it (clipboard thread).
void push_clipboard_to_viewers(const ClipboardSend& send, const std::string& text,
                               const std::set<std::string>& senders);

// What system audio reaches: the ready sessions, the codec request and the Opus encoder.
struct AudioTargets {
    StreamSink sink;
    const RequestFlags& flags;
    OpusAudioEncoder& opus;
};

// Sends one buffer of interleaved float PCM as an AudioFrame, or feeds it to the Opus encoder
// while a viewer asks for Opus and the encoder takes its format (audio queue).
void handle_audio_buffer(const AudioTargets& targets, const std::vector<uint8_t>& pcm,
                         uint32_t sample_rate, uint16_t channels);

// Sends one Opus packet as an OpusFrame with the format of the buffer it came from (audio
// queue, inside the encoder's call).
void send_opus_packet(const StreamSink& sink, const uint8_t* packet, int32_t length,
                      uint32_t sample_rate, uint16_t channels);

// Text of the menu-bar tooltip while no session is ready.
std::string connected_tooltip(const Config& config);
