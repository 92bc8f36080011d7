#include "core/agent_runtime.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <thread>
#include <vector>

#include "control/clipboard_manager.h"
#include "control/file_transfer_manager.h"
#include "core/callback_guard.h"
#include "core/capture_gate.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/net_system.h"
#include "core/platform_factories.h"
#include "core/process_entry.h"
#include "core/request_flags.h"
#include "core/runtime_callbacks.h"
#include "core/stream_loop.h"
#include "media/encoder_factory.h"
#include "media/monitor_enumerator.h"
#include "media/opus_audio_encoder.h"
#include "platform/tray_icon.h"
#include "transport/p2p_manager.h"
#include "transport/ws_client.h"

namespace {

// The components of one run, owned here and released in the order `release` gives: every
// thread or queue that invokes callbacks is stopped before what its callbacks reach.
class AgentRuntime {
  public:
    ~AgentRuntime() { release(); }

    // Start-up; false after the first failure, which has been logged.
    bool start();
    void stream();
    // Stops what has started, in the shutdown order; harmless for what never started.
    void stop();
    void release();

  private:
    bool start_capture();
    bool start_encoder();
    void register_callbacks();
    void register_p2p_callbacks();
    void register_input_release();
    bool connect();
    void start_desktop_integration();
    void start_clipboard();
    void start_audio();
    StreamSink viewers();

    std::optional<Config> config_;
    std::unique_ptr<ICapture> capture_;
    std::unique_ptr<IEncoder> encoder_;
    std::unique_ptr<IInputInjector> input_injector_;
    std::optional<std::vector<MonitorInfo>> displays_;
    std::unique_ptr<ClipboardManager> clipboard_;
    std::unique_ptr<FileTransferManager> files_;
    std::unique_ptr<P2PManager> p2p_;
    std::optional<RequestFlags> flags_;
    std::unique_ptr<OpusAudioEncoder> opus_;
    std::unique_ptr<WsClient> ws_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<IAudioCapture> audio_;
};

bool AgentRuntime::start() {
    config_.emplace();
    if (!config_->load()) {
        spdlog::error("Failed to load configuration");
        return false;
    }
    spdlog::info("Server URL: {}", config_->server_url);
    spdlog::info("Machine ID: {}", config_->machine_id);
    if (!start_capture() || !start_encoder()) {
        return false;
    }
    input_injector_ = create_input_injector();
    if (input_injector_) {
        input_injector_->set_screen_size(capture_->width(), capture_->height());
    }
    displays_ = MonitorEnumerator::enumerate();
    spdlog::info("Found {} monitor(s)", displays_->size());
    clipboard_ = std::make_unique<ClipboardManager>();
    files_ = std::make_unique<FileTransferManager>();
    p2p_ = std::make_unique<P2PManager>();
    flags_.emplace(config_->bitrate_kbps);
    opus_ = std::make_unique<OpusAudioEncoder>();
    ws_ = std::make_unique<WsClient>();
    tray_ = std::make_unique<TrayIcon>();
    register_callbacks();
    if (!connect()) {
        return false;
    }
    start_desktop_integration();
    start_clipboard();
    start_audio();
    return true;
}

bool AgentRuntime::start_capture() {
    capture_ = create_capture();
    if (!capture_ || !capture_->initialize(0)) {
        spdlog::error("Failed to initialize screen capture");
        return false;
    }
    spdlog::info("Screen capture initialized: {}x{}", capture_->width(), capture_->height());
    return true;
}

bool AgentRuntime::start_encoder() {
    encoder_ = EncoderFactory::create_best_encoder(capture_->width(), capture_->height(),
                                                   config_->target_fps, config_->bitrate_kbps,
                                                   EncodeMode::LowLatency);
    if (!encoder_) {
        spdlog::error("Failed to initialize encoder");
        return false;
    }
    spdlog::info("Using encoder: {}", encoder_->name());
    return true;
}

void AgentRuntime::register_callbacks() {
    const Config& config = *config_;
    ws_->set_approval_callback(
        guarded("approve_session_request", false,
                [&config](const std::string& session_id, const RequestStands& request_stands) {
                    return approve_session_request(config, session_id, request_stands);
                }));
    ws_->on_session_event(
        guarded("handle_session_count_change", [&config, tray = tray_.get()](int count) {
            handle_session_count_change(*tray, config, count);
        }));
    register_p2p_callbacks();
    register_input_release();
    ViewerMessageTargets targets{input_injector_, *flags_, files_.get(), clipboard_.get()};
    ws_->on_binary_message(
        guarded("dispatch_viewer_message",
                [targets](const std::string& session_id, const std::vector<uint8_t>& message) {
                    dispatch_viewer_message(targets, session_id, message);
                }));
}

// Signalling both ways between the relay client and the P2P sessions; a session that the
// relay ended or that was refused loses its peer connection and its open file transfers.
void AgentRuntime::register_p2p_callbacks() {
    WsClient& ws = *ws_;
    P2PManager& p2p = *p2p_;
    p2p.set_signal_callback(guarded("forward_signal_to_relay", [&ws](const std::string& session_id,
                                                                     const std::string& payload) {
        forward_signal_to_relay(ws, session_id, payload);
    }));
    ws.on_p2p_signal(guarded("forward_signal_to_p2p",
                             [&p2p](const std::string& session_id, const std::string& payload) {
                                 forward_signal_to_p2p(p2p, session_id, payload);
                             }));
    ws.on_session_closed(guarded("remove_session", [this, &p2p](const std::string& session_id) {
        if (input_injector_) {
            input_injector_->release_session(session_id);
        }
        p2p.remove_session(session_id);
        files_->end_session(session_id);
    }));
}

// What a viewer holds down is let go of once it can no longer let go itself: its session has
// ended (above), its key exchange failed, a new request replaced its record (its key-ups would
// be dropped until a new key exchange), or the relay connection, and every key-up with it, was
// lost. The injector's release lets go of the rest at shutdown.
void AgentRuntime::register_input_release() {
    const std::unique_ptr<IInputInjector>& input = input_injector_;
    auto release_session = [&input](const std::string& session_id) {
        if (input) {
            input->release_session(session_id);
        }
    };
    ws_->on_key_exchange_failed(guarded("release_session_input", release_session));
    ws_->on_session_replaced(guarded("release_replaced_session_input", release_session));
    ws_->on_connection_lost(guarded("release_all_input", [&input] {
        if (input) {
            input->release_all();
        }
    }));
}

bool AgentRuntime::connect() {
    // A stop ends the wait for the relay at once: the agent would end right after it anyway.
    if (!ws_->connect(config_->server_url, config_->machine_id, config_->auth_token, g_running)) {
        spdlog::error("Failed to connect to relay server");
        return false;
    }
    spdlog::info("Connected to relay server");
    return true;
}

void AgentRuntime::start_desktop_integration() {
    const Config& config = *config_;
    tray_->start(
        guarded("handle_tray_command", [&config](int code) { handle_tray_command(config, code); }));
    tray_->set_tooltip(connected_tooltip(config));
    tray_->show_notification("Vantrel", "Agent is running. Open the menu for options.");
}

void AgentRuntime::start_clipboard() {
    WsClient& ws = *ws_;
    ClipboardSend send = [&ws](const std::vector<uint8_t>& message,
                               const std::set<std::string>& excluded) {
        return ws.send_to_sessions_except(message, excluded);
    };
    clipboard_->start_monitor(
        guarded("push_clipboard_to_viewers",
                [send](const std::string& text, const std::set<std::string>& senders) {
                    push_clipboard_to_viewers(send, text, senders);
                }));
}

StreamSink AgentRuntime::viewers() {
    WsClient& ws = *ws_;
    return StreamSink{[&ws] { return ws.has_sessions(); },
                      [&ws](const std::vector<uint8_t>& m) { ws.send_to_all_sessions(m); },
                      [&ws] { return ws.wants_key_frame(); }};
}

void AgentRuntime::start_audio() {
    audio_ = create_audio_capture();
    if (!audio_ || !audio_->initialize()) {
        spdlog::warn("Audio capture not available, continuing without audio");
        return;
    }
    AudioTargets targets{viewers(), *flags_, *opus_};
    audio_->start(guarded("handle_audio_buffer", [targets](const std::vector<uint8_t>& pcm,
                                                           uint32_t rate, uint16_t channels) {
        handle_audio_buffer(targets, pcm, rate, channels);
    }));
}

// While nobody is there to send to, the loop neither takes frames nor encodes, and the capture
// is paused: the agent then costs next to nothing, also through a drop of the relay connection.
void AgentRuntime::stream() {
    spdlog::info("Starting capture loop...");
    StreamSink sink = viewers();
    CaptureGate gate(*capture_, sink.has_sessions);
    sink.has_sessions = [&gate] { return gate.anyone_there(); };
    // Mode switches build and release encoders off this thread, which goes on streaming.
    StreamLoop loop(
        *config_, *capture_, encoder_, *flags_, std::move(sink),
        &EncoderFactory::create_best_encoder, &StreamLoop::Clock::now,
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
        EncoderSwitch::on_own_thread());
    loop.run(g_running);
}

void AgentRuntime::stop() {
    if (tray_) {
        tray_->stop();
    }
    if (audio_) {
        audio_->stop();
    }
    if (clipboard_) {
        clipboard_->stop_monitor();
    }
    if (ws_) {
        ws_->disconnect();
    }
    if (encoder_) {
        encoder_->shutdown();
    }
    if (capture_) {
        capture_->shutdown();
    }
}

void AgentRuntime::release() {
    audio_.reset();
    tray_.reset();
    // Closes every P2P session before the relay client their signals reach.
    p2p_.reset();
    ws_.reset();
    opus_.reset();
    files_.reset();
    clipboard_.reset();
    displays_.reset();
    input_injector_.reset();
    encoder_.reset();
    capture_.reset();
    config_.reset();
}

}  // namespace

namespace {

// Start-up, the stream loop and the shutdown; 1 when start-up fails.
int run_components(AgentRuntime& runtime) {
    if (!runtime.start()) {
        // A relay client that never connected may still be retrying: stop it first.
        runtime.stop();
        runtime.release();
        uninit_net_system();
        return 1;
    }
    runtime.stream();
    spdlog::info("Agent shutting down...");
    runtime.stop();
    uninit_net_system();
    runtime.release();
    return 0;
}

void log_error(const char* what) {
    try {
        throw;
    } catch (const std::exception& e) {
        spdlog::error("{}: {}", what, e.what());
    } catch (...) {
        spdlog::error("{}: unknown error", what);
    }
}

}  // namespace

int run_agent() {
    init_net_system();
    Logger::init();
    spdlog::info("Distavo Agent starting...");
    AgentRuntime runtime;
    try {
        return run_components(runtime);
    } catch (...) {
        log_error("Agent stopped by an error");
    }
    // Stop what had started and release it; an error on the way must not leave the agent
    // thread either.
    try {
        runtime.stop();
        runtime.release();
    } catch (...) {
        log_error("Error while stopping the agent");
    }
    uninit_net_system();
    return 1;
}
