/*
 * Answers both content queries on a layer thread. The display query opens the X display named by
 * DISPLAY, turns each monitor it reads into a display and closes the connection before answering.
 * The audio query first requires a sound server that connects, gets ready and names a non-empty
 * default sink, each wait at most 10 s; any failure there answers with a no-sound-server error and
 * no content.
 */
#include "os/sck/shareable_content.h"

#include <cstdlib>

#include "os/pulse/connection.h"
#include "os/sck/completion.h"
#include "os/x11/connection.h"
#include "os/x11/monitors.h"

namespace os::sck {

namespace {

void query(const ShareableContent::CompletionHandler& handler) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        handler(nullptr, Error(ErrorCode::no_display, "no X display is set (DISPLAY is empty)"));
        return;
    }
    auto connection = x11::Connection::open(name);
    if (!connection) {
        handler(nullptr,
                Error(ErrorCode::no_display, std::string("cannot open X display ") + name));
        return;
    }
    std::vector<Display> displays;
    for (auto& monitor : x11::read_monitors(connection->get())) {
        // Each display keeps the X display's name, so a stream can open its own connection to it
        // later.
        displays.emplace_back(std::move(monitor), name);
    }
    // Closed before the handler runs, so a slow handler holds no X connection open.
    connection.reset();
    handler(std::make_shared<ShareableContent>(std::move(displays)), std::nullopt);
}

constexpr std::chrono::seconds sound_server_wait{10};

// None when a sound server with a default sink answers in time.
std::optional<Error> check_sound_server() {
    auto fail = [](const std::string& reason) { return Error(ErrorCode::no_sound_server, reason); };
    pulse::Connection connection("Vantrel audio query");
    std::string error;
    if (!connection.connect(nullptr, &error) || !connection.wait_ready(sound_server_wait, &error)) {
        return fail("no sound server: " + error);
    }
    auto sink = connection.default_sink_name(sound_server_wait, &error);
    if (!sink) {
        return fail("no answer from the sound server: " + error);
    }
    // An answer that names no sink means the server has no default sink.
    if (sink->empty()) {
        return fail("the sound server has no default sink");
    }
    return std::nullopt;
}

}  // namespace

void ShareableContent::get_shareable_content(CompletionHandler handler) {
    run_on_layer_thread([handler = std::move(handler)] { query(handler); });
}

void ShareableContent::get_shareable_audio_content(CompletionHandler handler) {
    run_on_layer_thread([handler = std::move(handler)] {
        if (auto error = check_sound_server()) {
            handler(nullptr, error);
            return;
        }
        query(handler);
    });
}

}  // namespace os::sck
