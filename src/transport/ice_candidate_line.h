#pragma once

// The form of an ICE candidate as an SDP attribute ("candidate:…", without the "a="), checked
// before a peer's candidate is handed to the WebRTC library: the library drops a line it
// cannot read without a word, and keeps every one it can until the connection ends.

#include <cstddef>
#include <string_view>

// A real line is some 100 to 250 bytes long, extensions included.
inline constexpr size_t kMaxIceCandidateLineSize = 512;

// True for "candidate:" foundation, component id, "UDP" or "TCP", priority, an IP address or
// host name, port, "typ" and one of "host", "srflx", "prflx", "relay", then name-value pairs
// ("raddr" and "rport" with an address and a port), separated by single spaces, all within
// kMaxIceCandidateLineSize bytes.
bool is_ice_candidate_line(std::string_view line);
