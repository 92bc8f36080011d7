#pragma once

// One inbound signalling payload of a viewer, read and checked before anything acts on it.
//
// A viewer sends what it likes: a payload larger than any real one is refused before it is
// read, so that neither its parse nor the description in it can hold the relay thread or
// take memory in proportion to what the viewer sent.

#include <cstddef>
#include <string>

class P2PSignal {
  public:
    // A browser's offer is some 1 to 6 kB (more with audio and video m-lines, and with the
    // candidates it gathered before it sent it); 64 KiB leaves ten times that, and the most
    // a payload of it makes webrtcbin do is over in milliseconds.
    static constexpr size_t kMaxBytes = 64 * 1024;

    enum class Type { Offer, Answer, Candidate, Other };

    // Throws std::invalid_argument for a payload over kMaxBytes (it is not read) and for a
    // candidate line of a form webrtcbin cannot use, and the JSON library's exceptions for
    // text that is not JSON or whose fields are not strings.
    static P2PSignal parse(const std::string& text);

    Type type = Type::Other;
    std::string sdp;        // Offer, Answer
    std::string candidate;  // Candidate: "a=candidate:…" (the "a=" may be left out)
    std::string mid;        // Candidate: its media id, "0" when none was given
};
