/*
 * Turns a viewer's JSON signalling text into a P2PSignal. It refuses oversize text before parsing,
 * reads only the fields its type needs and checks a candidate's line. A missing or unknown type
 * yields Other with every field empty.
 */
#include "transport/p2p_signal.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

#include "transport/ice_candidate_line.h"

namespace {

P2PSignal::Type type_of(const std::string& name) {
    if (name == "offer") {
        return P2PSignal::Type::Offer;
    }
    if (name == "answer") {
        return P2PSignal::Type::Answer;
    }
    if (name == "candidate") {
        return P2PSignal::Type::Candidate;
    }
    return P2PSignal::Type::Other;
}

}  // namespace

P2PSignal P2PSignal::parse(const std::string& text) {
    if (text.size() > kMaxBytes) {
        throw std::invalid_argument("Signal of " + std::to_string(text.size()) +
                                    " bytes; at most " + std::to_string(kMaxBytes) + " are taken");
    }
    // Parsed only after the size check, so the parse's work and memory stay bounded by kMaxBytes.
    const auto json = nlohmann::json::parse(text);
    P2PSignal signal;
    signal.type = type_of(json.value("type", std::string()));
    if (signal.type == Type::Offer || signal.type == Type::Answer) {
        signal.sdp = json.at("sdp").get<std::string>();
    } else if (signal.type == Type::Candidate) {
        signal.mid = json.value("sdpMid", std::string("0"));
        signal.candidate = json.at("candidate").get<std::string>();
        // Only this view loses the "a=" prefix; the stored candidate keeps the text exactly as
        // sent.
        std::string_view line = signal.candidate;
        if (line.substr(0, 2) == "a=") {
            line.remove_prefix(2);
        }
        if (!is_ice_candidate_line(line)) {
            throw std::invalid_argument("Invalid candidate format");
        }
    }
    return signal;
}
