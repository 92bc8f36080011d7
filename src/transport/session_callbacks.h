#pragma once

// The callbacks through which the relay client hands sessions and their messages to the
// agent runtime. All are registered once before connecting and called on the relay thread
// (P2PSignalHandler also carries signals the other way, from the P2P sessions' threads).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Whether the request still stands: false once the connection it came through is gone. Any
// thread may ask, as often as it likes.
using RequestStands = std::function<bool()>;
// Whether the session with this id may start; may block until a person answers, and should
// stop waiting, refusing, once the request no longer stands.
using ApprovalCallback =
    std::function<bool(const std::string& session_id, const RequestStands& request_stands)>;
// The number of ready sessions, whenever it changed.
using SessionEventHandler = std::function<void(int ready_sessions)>;
// One decrypted viewer message, type byte first. Called with the relay client's session lock
// held: it must not call back into the relay client.
using BinaryMessageHandler =
    std::function<void(const std::string& session_id, const std::vector<uint8_t>& message)>;
// A WebRTC signalling payload (JSON text) for or from one session.
using P2PSignalHandler =
    std::function<void(const std::string& session_id, const std::string& payload)>;
// The relay ended the session, or its request was refused: what else belongs to it can go.
// Called with no lock of the relay client held.
using SessionClosedHandler = std::function<void(const std::string& session_id)>;
// An admitted session's key exchange failed: its viewer has started afresh and can no longer
// speak for what it did under its earlier key. Called with no lock of the relay client held.
using KeyExchangeFailedHandler = std::function<void(const std::string& session_id)>;
// An approved request replaced the session's record: its viewer has started afresh and can no
// longer speak for what it did under the old one. Called with no lock of the relay client held.
using SessionReplacedHandler = std::function<void(const std::string& session_id)>;
// The open relay connection closed or failed: what the viewers sent last may be lost with it.
// Called with no lock of the relay client held.
using ConnectionLostHandler = std::function<void()>;
