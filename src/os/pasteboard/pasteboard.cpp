#include "os/pasteboard/pasteboard.h"

#include <chrono>
#include <cstdlib>

#include "os/x11/selection_owner.h"
#include "os/x11/selection_reader.h"

namespace os::pasteboard {

namespace {

// A large text comes in many parts: each must come within the answer wait, and all of them
// within the read wait, however quickly an owner keeps sending them.
constexpr x11::SelectionReader::Limits kReadLimits{
    .answer_wait = std::chrono::milliseconds(1000),
    .read_wait = std::chrono::milliseconds(5000),
    .max_bytes = size_t{64} << 20,
};

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

}  // namespace

Pasteboard& Pasteboard::general() {
    static Pasteboard pasteboard;
    return pasteboard;
}

Pasteboard::~Pasteboard() = default;

Pasteboard::Link Pasteboard::link() {
    std::lock_guard lock(mutex_);
    std::string name = display_name();
    bool broken = link_.owner && link_.owner->lost();
    if (link_.owner && name == display_ && !broken) {
        return link_;
    }
    if (link_.owner) {
        // A new display is a change of content; the old one's changes stay counted.
        earlier_changes_ += link_.owner->owner_changes() + 1;
    }
    link_ = {};
    display_ = name;
    if (name.empty()) {
        return link_;
    }
    std::shared_ptr<x11::SelectionOwner> owner = x11::SelectionOwner::start(name);
    if (owner) {
        link_ = {std::move(owner), name};
    }
    return link_;
}

int64_t Pasteboard::change_count() {
    Link current = link();
    std::lock_guard lock(mutex_);
    return earlier_changes_ + (current.owner ? current.owner->owner_changes() : 0);
}

std::optional<std::string> Pasteboard::string_for_type(Type, std::stop_token stop) {
    Link current = link();
    if (!current.owner) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    if (current.owner->current_content(content)) {
        return content;  // asking ourselves through the server would gain nothing
    }
    return x11::SelectionReader::read_text(current.display, kReadLimits, std::move(stop));
}

bool Pasteboard::set_string(const std::string& text, Type) {
    Link current = link();
    if (!current.owner) {
        return false;
    }
    current.owner->offer(text);
    return true;
}

void Pasteboard::clear_contents() {
    if (Link current = link(); current.owner) {
        current.owner->offer(std::nullopt);
    }
}

}  // namespace os::pasteboard
