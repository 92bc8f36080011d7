// Runs one WsClient for the end-to-end tests. Commands come on stdin, one a line; what the
// client does comes back on stdout, one line each:
//   EVENT <name> <json>      connect, approval, session_count, binary, p2p, has_sessions, ...
//   LOG <level> <message>    every line the client logs
//
//   ws_client_driver --approval yes|no|ask|none [--no-binary-handler]
// Commands:
//   connect <server_url> <machine_id> <token>
//   answer <session_id> yes|no      answers a pending "ask" approval
//   send <hex>                      send_to_all_sessions
//   stream <interval_ms> <size>     sends numbered messages until "stream 0 0"
//   has_sessions | p2p <session_id> <payload> | disconnect | quit
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/net_system.h"
#include "transport/ws_client.h"

namespace {

// Serializes stdout lines from the main loop, the streamer thread, the logger and the callbacks
// the client invokes, so that lines never interleave.
std::mutex g_out_mutex;

// Each line is flushed at once, so a test reading the pipe sees it when it happens rather than
// when the buffer fills.
void write_line(const std::string& line) {
    std::lock_guard lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void emit(const std::string& name, const nlohmann::json& fields) {
    write_line("EVENT " + name + " " + fields.dump());
}

// Sends every spdlog record through write_line as a LOG line. base_sink's own mutex guards
// sink_it_, and flush_ has nothing to do because write_line already flushes.
class StdoutSink : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        write_line("LOG " + std::string(level.data(), level.size()) + " " +
                   std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// Writes two lowercase digits per byte, high nibble first, so {0x0f, 0xa0} becomes "0fa0".
std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads the text in pairs of digits and drops a trailing odd digit, so "abc" gives {0xab} and ""
// gives an empty message.
std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Approval answers given on stdin while the relay thread waits in the callback.
class Answers {
  public:
    // Blocks until give has stored an answer for this session or close was called. After close
    // with no answer, operator[] inserts and returns false, so the session is refused. The entry
    // is then erased, so a later request for the same id waits again.
    bool wait(const std::string& session_id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_.count(session_id) != 0 || closing_; });
        const bool yes = answers_[session_id];
        answers_.erase(session_id);
        return yes;
    }
    // A second give before wait replaces the first answer.
    void give(const std::string& session_id, bool yes) {
        std::lock_guard lock(mutex_);
        answers_[session_id] = yes;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, bool> answers_;
    bool closing_ = false;
};

class Streamer {
  public:
    explicit Streamer(WsClient& client) : client_(client) {}
    ~Streamer() { stop(); }

    // Any earlier thread is joined first, so only one streaming thread runs at a time.
    void start(int interval_ms, size_t size) {
        stop();
        running_ = true;
        thread_ = std::thread([this, interval_ms, size] {
            uint32_t sequence = 0;
            while (running_) {
                // Each message is at least 5 bytes: 0x01, then the sequence number little-endian
                // in bytes 1 to 4, then 0xAB filler. Size 3 still sends 5 bytes, and sequence 258
                // gives 01 02 01 00 00.
                std::vector<uint8_t> message(std::max<size_t>(size, 5), 0xAB);
                message[0] = 0x01;
                for (int i = 0; i < 4; ++i) {
                    message[1 + i] = static_cast<uint8_t>(sequence >> (8 * i));
                }
                // The number advances even when no session is attached, so receivers can see gaps
                // as sessions come and go.
                ++sequence;
                if (client_.has_sessions()) {
                    client_.send_to_all_sessions(message);
                }
                // main calls start only with a positive interval. stop may wait up to one interval
                // for this sleep to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    WsClient& client_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string approval = "yes";
    bool binary_handler = true;
    // Unknown arguments are ignored. A trailing --approval with no value leaves the default "yes".
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--approval" && i + 1 < argc) {
            approval = argv[++i];
        } else if (arg == "--no-binary-handler") {
            binary_handler = false;
        }
    }

    // The logger is installed before init_net_system, so from then on everything logged through
    // spdlog's default logger arrives as LOG lines.
    auto logger = std::make_shared<spdlog::logger>("agent", std::make_shared<StdoutSink>());
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    init_net_system();

    Answers answers;
    auto client = std::make_unique<WsClient>();
    // With "none" no callback is set, and the client handles approvals on its own.
    if (approval != "none") {
        client->set_approval_callback(
            [&answers, approval](const std::string& session_id, const RequestStands&) {
                // The event is sent before deciding, so in "ask" mode the test learns which
                // session id it must answer.
                emit("approval", {{"session_id", session_id}});
                if (approval == "ask") {
                    return answers.wait(session_id);
                }
                return approval == "yes";
            });
    }
    client->on_session_event([](int count) { emit("session_count", {{"count", count}}); });
    client->on_p2p_signal([](const std::string& session_id, const std::string& payload) {
        emit("p2p", {{"session_id", session_id}, {"payload", payload}});
    });
    if (binary_handler) {
        client->on_binary_message(
            [](const std::string& session_id, const std::vector<uint8_t>& message) {
                emit("binary", {{"session_id", session_id}, {"hex", to_hex(message)}});
            });
    }

    Streamer streamer(*client);
    std::string line;
    // Unrecognised commands are silently ignored, and end of input ends the loop just as quit
    // does.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "connect") {
            std::string url, machine_id, token;
            in >> url >> machine_id >> token;
            // Times the whole connect call and reports it in milliseconds.
            const auto started = std::chrono::steady_clock::now();
            const bool ok = client->connect(url, machine_id, token);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            emit("connect", {{"ok", ok}, {"ms", elapsed.count()}});
        } else if (command == "answer") {
            std::string session_id, yes;
            in >> session_id >> yes;
            answers.give(session_id, yes == "yes");
        } else if (command == "send") {
            std::string hex;
            in >> hex;
            client->send_to_all_sessions(from_hex(hex));
            emit("sent", nlohmann::json::object());
        } else if (command == "stream") {
            int interval = 0;
            size_t size = 0;
            in >> interval >> size;
            // A non-positive interval, as in "stream 0 0", stops streaming.
            if (interval > 0) {
                streamer.start(interval, size);
            } else {
                streamer.stop();
            }
            emit("stream", {{"running", interval > 0}});
        } else if (command == "has_sessions") {
            emit("has_sessions", {{"value", client->has_sessions()}});
        } else if (command == "p2p") {
            std::string session_id, payload;
            in >> session_id;
            // The payload is the rest of the line with leading blanks skipped, so it may contain
            // spaces.
            std::getline(in >> std::ws, payload);
            client->send_p2p_signal(session_id, payload);
            emit("sent", nlohmann::json::object());
        } else if (command == "disconnect") {
            client->disconnect();
            emit("disconnected", nlohmann::json::object());
        } else if (command == "quit") {
            break;
        }
    }
    // The streamer stops first because its thread holds a reference to the client. Answers are
    // closed next, so a callback blocked in wait returns a refusal instead of waiting for an
    // answer that will not come.
    streamer.stop();
    answers.close();
    client.reset();
    uninit_net_system();
    // exit is printed last, after the network is shut down, to mark a complete teardown.
    emit("exit", nlohmann::json::object());
    return 0;
}
