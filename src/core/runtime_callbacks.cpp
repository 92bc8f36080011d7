/*
 * Free functions through which run_agent's components reach each other; none keeps state of its
 * own, and each works only on the targets passed in. Menu commands and session approval read
 * Config, and session-count changes update the tray. Signalling payloads pass between the relay
 * client and the P2P manager untouched. Decrypted viewer messages are routed by their first byte
 * to the input injector, the clipboard, file transfer, or RequestFlags, which the stream loop
 * polls. Outgoing clipboard text and system audio go to every ready session, with audio sent as
 * raw PCM or as Opus packets.
 */
#include "core/runtime_callbacks.h"

#include <spdlog/spdlog.h>

#include "control/clipboard_manager.h"
#include "control/file_transfer_manager.h"
#include "core/process_entry.h"
#include "core/stream_loop.h"
#include "media/opus_audio_encoder.h"
#include "platform/platform_mac.h"
#include "platform/tray_icon.h"
#include "transport/p2p_manager.h"
#include "transport/wire/protocol.h"
#include "transport/ws_client.h"

namespace {

// Messages that fail to deserialise are dropped silently, as are all messages while the injector
// holder is empty. The holder is read through its reference, so a replaced injector takes effect
// at the next message.
void inject_input(const ViewerMessageTargets& targets, const std::string& session_id,
                  const std::vector<uint8_t>& message) {
    auto event = vtl::Protocol::deserialize_input_event(message);
    if (event && targets.input_injector) {
        targets.input_injector->inject(session_id, *event);
    }
}

void set_clipboard(ClipboardManager* clipboard, const std::string& session_id,
                   const std::vector<uint8_t>& message) {
    auto text = vtl::Protocol::parse_clipboard(message);
    if (!text) {
        return;
    }
    // Text that is_text rejects never reaches the pasteboard.
    if (!ClipboardManager::is_text(*text)) {
        spdlog::warn("Clipboard from viewer refused ({} chars): not valid UTF-8", text->size());
        return;
    }
    // With a ClipboardManager the sending session is recorded along with the text; without one,
    // the plain static setter is used.
    bool set = clipboard != nullptr ? clipboard->set_text_from(session_id, *text)
                                    : ClipboardManager::set_text(*text);
    if (set) {
        spdlog::info("Clipboard set from viewer ({} chars)", text->size());
    } else {
        spdlog::warn("Clipboard from viewer not set ({} chars): the pasteboard refused it",
                     text->size());
    }
}

void request_bitrate(RequestFlags& flags, const std::vector<uint8_t>& message) {
    if (auto kbps = vtl::Protocol::parse_bitrate_request(message)) {
        // The value is stored before the flag is raised, so the loop's exchange of the flag always
        // finds the new rate already in place.
        flags.target_bitrate_kbps.store(*kbps);
        flags.bitrate_change_requested.store(true);
    }
}

void request_encode_mode(RequestFlags& flags, const std::vector<uint8_t>& message) {
    // A valid message needs the type byte plus one payload byte; shorter messages are ignored.
    if (message.size() < 2) {
        return;
    }
    // Any nonzero byte selects mode 1 (video), so 0x02 also gives 1. The flag is raised only after
    // the mode is stored.
    flags.requested_mode.store(message[1] != 0 ? 1 : 0);
    flags.mode_switch_requested.store(true);
}

void request_audio_codec(RequestFlags& flags, const std::vector<uint8_t>& message) {
    if (message.size() < 2) {
        return;
    }
    // Only a byte of exactly 1 asks for Opus; 2 turns it off, like 0. No flag is raised, because
    // handle_audio_buffer reads this value on every buffer.
    flags.opus_requested.store(message[1] == 1);
}

}  // namespace

std::string connected_tooltip(const Config& config) {
    return "Vantrel \u2014 Connected to " + config.server_url;
}

void handle_tray_command(const Config& config, int32_t code) {
    switch (code) {
        case static_cast<int32_t>(TrayCommand::OpenDashboard):
            Platform::open_url(config.server_url + "/app/");
            break;
        case static_cast<int32_t>(TrayCommand::OpenLog):
            Platform::open_path("agent.log");
            break;
        case static_cast<int32_t>(TrayCommand::Quit):
            spdlog::info("Quit requested from tray");
            // These are the same two stores as stop_agent: the stream loop ends and the
            // application loop is asked to stop.
            g_running.store(false);
            Platform::request_stop();
            break;
        default:
            break;
    }
}

bool approve_session_request(const Config& config, const std::string&,
                             const RequestStands& request_stands) {
    if (!config.require_approval) {
        return true;
    }
    // An empty RequestStands is replaced with one that always returns true, so confirm always
    // receives a callable.
    return Platform::confirm(
        "Vantrel \u2014 Allow remote access?",
        "Someone is requesting to view and control this computer. Allow?",
        request_stands ? request_stands : [] { return true; });
}

void handle_session_count_change(TrayIcon& tray, const Config& config, int32_t ready_count) {
    // Every call notifies, so a count going from 1 to 2 announces a new session again. Zero, or
    // any count that is not positive, takes the "ended" branch.
    if (ready_count > 0) {
        tray.set_tooltip("Vantrel \u2014 \U0001f534 Remote session active");
        tray.show_notification("Vantrel",
                               "A remote session is now viewing and controlling this computer.");
    } else {
        tray.set_tooltip(connected_tooltip(config));
        tray.show_notification("Vantrel", "The remote session has ended.");
    }
}

void forward_signal_to_relay(WsClient& ws, const std::string& session_id,
                             const std::string& payload) {
    ws.send_p2p_signal(session_id, payload);
}

void forward_signal_to_p2p(P2PManager& p2p, const std::string& session_id,
                           const std::string& payload) {
    p2p.handle_signal(session_id, payload);
}

void dispatch_viewer_message(const ViewerMessageTargets& targets, const std::string& session_id,
                             const std::vector<uint8_t>& message) {
    // An empty message has no type byte to route on.
    if (message.empty()) {
        return;
    }
    switch (static_cast<vtl::MessageType>(message[0])) {
        case vtl::MessageType::MouseEvent:
        case vtl::MessageType::KeyEvent:
            inject_input(targets, session_id, message);
            break;
        case vtl::MessageType::Clipboard:
            set_clipboard(targets.clipboard, session_id, message);
            break;
        case vtl::MessageType::FileChunk:
            if (targets.files != nullptr) {
                targets.files->handle_chunk(session_id, message);
            }
            break;
        case vtl::MessageType::BitrateRequest:
            request_bitrate(targets.flags, message);
            break;
        case vtl::MessageType::EncodeModeRequest:
            request_encode_mode(targets.flags, message);
            break;
        case vtl::MessageType::AudioCodecRequest:
            request_audio_codec(targets.flags, message);
            break;
        // Unknown type bytes are dropped without logging.
        default:
            break;
    }
}

void push_clipboard_to_viewers(const ClipboardSend& send, const std::string& text,
                               const std::set<std::string>& senders) {
    WsClient::Fanout fanout = send(vtl::Protocol::build_clipboard(text), senders);
    // When no session was meant to receive the text, nothing is logged. Otherwise, for example,
    // ready 3 and queued 1 takes the partial-warning branch.
    if (fanout.ready == 0) {
        return;
    }
    if (fanout.queued == fanout.ready) {
        spdlog::debug("Clipboard pushed to viewers ({} chars)", text.size());
    } else if (fanout.queued == 0) {
        spdlog::warn("Clipboard not pushed to viewers ({} chars): no room to send it to any of {}",
                     text.size(), fanout.ready);
    } else {
        spdlog::warn(
            "Clipboard pushed to {} of {} viewers ({} chars): no room to send it to the "
            "others",
            fanout.queued, fanout.ready, text.size());
    }
}

void handle_audio_buffer(const AudioTargets& targets, const std::vector<uint8_t>& pcm,
                         uint32_t sample_rate, uint16_t channels) {
    // With no sessions the buffer is dropped before the encoder is touched, so Opus is never
    // initialised while nobody listens.
    if (!targets.sink.has_sessions()) {
        return;
    }
    OpusAudioEncoder& opus = targets.opus;
    if (targets.flags.opus_requested.load()) {
        // The encoder is initialised with the format of the first buffer that arrives while Opus
        // is requested.
        if (!opus.ready()) {
            opus.init(sample_rate, channels);
        }
        // Readiness is checked again because init may fail. A later buffer whose rate or channel
        // count differs from the encoder's format falls through to a PCM frame.
        if (opus.ready() && opus.sample_rate() == sample_rate && opus.channels() == channels) {
            const StreamSink& sink = targets.sink;
            // The byte vector is read as interleaved floats, and the count covers all channels.
            // For example, 3840 bytes gives 960 floats.
            opus.encode(reinterpret_cast<const float*>(pcm.data()), pcm.size() / sizeof(float),
                        [&sink, sample_rate, channels](const uint8_t* packet, int32_t length) {
                            send_opus_packet(sink, packet, length, sample_rate, channels);
                        });
            return;
        }
    }
    // Raw PCM is sent when Opus is not requested, when the encoder could not be readied, or when
    // the buffer's format does not match the encoder's.
    targets.sink.send_to_all_sessions(vtl::Protocol::build_audio_frame(pcm, sample_rate, channels));
}

void send_opus_packet(const StreamSink& sink, const uint8_t* packet, int32_t length,
                      uint32_t sample_rate, uint16_t channels) {
    sink.send_to_all_sessions(
        vtl::Protocol::build_opus_frame(packet, length, sample_rate, channels));
}
