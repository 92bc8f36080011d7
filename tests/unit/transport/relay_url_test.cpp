#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "transport/web_socket.h"
#include "transport/ws_client.h"
#include "transport/ws_url.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kMachine = "machine-7";
constexpr const char* kToken = "tok-Secret-4711";

// The relay URL made of a server URL, and what the socket makes of it: nothing when it is
// not a ws:// or wss:// URL, else where it connects and what it sends in the request line.
struct RelayUrlCase {
    const char* server_url;
    std::string url;
    bool valid;
    bool secure = false;
    const char* host = "";
    const char* port = "";
    std::string target = "";
    const char* redacted = "";
};

void PrintTo(const RelayUrlCase& c, std::ostream* out) {
    *out << '"' << c.server_url << '"';
}

const std::string kQuery = std::string("/ws/agent?machine_id=") + kMachine + "&token=" + kToken;

class RelayUrl : public testing::TestWithParam<RelayUrlCase> {};

TEST_P(RelayUrl, MapsTheSchemeAndKeepsTheRest) {
    const RelayUrlCase& c = GetParam();
    const std::string url = WsClient::relay_url(c.server_url, kMachine, kToken);
    EXPECT_EQ(url, c.url);

    auto parsed = net::WsUrl::parse(url);
    ASSERT_EQ(parsed.has_value(), c.valid) << url;
    if (!parsed) {
        return;
    }
    EXPECT_EQ(parsed->secure, c.secure);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->redacted(), c.redacted);
    // What logs and error texts may show never holds the token.
    for (const std::string& shown : {parsed->redacted(), parsed->authority(), parsed->host_header(),
                                     parsed->host, parsed->path}) {
        EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayUrl,
    testing::Values(
        RelayUrlCase{"https://relay.example", "wss://relay.example" + kQuery, true, true,
                     "relay.example", "443", kQuery, "wss://relay.example:443/ws/agent"},
        RelayUrlCase{"http://relay.example:8080", "ws://relay.example:8080" + kQuery, true, false,
                     "relay.example", "8080", kQuery, "ws://relay.example:8080/ws/agent"},
        // Only the exact lower-case "https://" and "http://" are mapped.
        RelayUrlCase{"HTTPS://relay.example", "HTTPS://relay.example" + kQuery, false},
        RelayUrlCase{"Http://relay.example", "Http://relay.example" + kQuery, false},
        // ws:// and wss:// stay as they are; the socket takes their scheme in any case.
        RelayUrlCase{"wss://relay.example", "wss://relay.example" + kQuery, true, true,
                     "relay.example", "443", kQuery, "wss://relay.example:443/ws/agent"},
        RelayUrlCase{"ws://127.0.0.1:9000", "ws://127.0.0.1:9000" + kQuery, true, false,
                     "127.0.0.1", "9000", kQuery, "ws://127.0.0.1:9000/ws/agent"},
        RelayUrlCase{"WSS://Relay.Example", "WSS://Relay.Example" + kQuery, true, true,
                     "Relay.Example", "443", kQuery, "wss://Relay.Example:443/ws/agent"},
        // A trailing slash stays: the path begins with two slashes.
        RelayUrlCase{"https://relay.example/", "wss://relay.example/" + kQuery, true, true,
                     "relay.example", "443", "/" + kQuery, "wss://relay.example:443//ws/agent"},
        RelayUrlCase{"https://relay.example/base", "wss://relay.example/base" + kQuery, true, true,
                     "relay.example", "443", "/base" + kQuery,
                     "wss://relay.example:443/base/ws/agent"},
        // IPv6 hosts, with and without a port and a trailing slash.
        RelayUrlCase{"http://[::1]:8080", "ws://[::1]:8080" + kQuery, true, false, "::1", "8080",
                     kQuery, "ws://[::1]:8080/ws/agent"},
        RelayUrlCase{"https://[2001:db8::7]", "wss://[2001:db8::7]" + kQuery, true, true,
                     "2001:db8::7", "443", kQuery, "wss://[2001:db8::7]:443/ws/agent"},
        RelayUrlCase{"http://[::1]:8080/", "ws://[::1]:8080/" + kQuery, true, false, "::1", "8080",
                     "/" + kQuery, "ws://[::1]:8080//ws/agent"},
        RelayUrlCase{"http://::1:8080", "ws://::1:8080" + kQuery, false},
        // Not a server URL at all.
        RelayUrlCase{"", kQuery, false}, RelayUrlCase{"https://", "wss://" + kQuery, false}),
    [](const auto& info) {
        std::string name;
        for (char c : std::string(info.param.server_url)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return "case" + std::to_string(info.index) + "_" + name;
    });

// The first error the socket reports for a URL.
class FirstError {
  public:
    void on_message(const net::WebSocketMessage& message) {
        std::lock_guard lock(mutex_);
        if (message.type == net::WebSocketMessageType::Error && !reason_) {
            reason_ = message.error_reason;
            changed_.notify_all();
        }
    }
    std::optional<std::string> wait(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return reason_.has_value(); });
        return reason_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> reason_;
};

class RelayUrlFailure : public testing::TestWithParam<const char*> {};

// Nobody listens on port 1 of the loopback; the URLs that are no WebSocket URL fail at once.
TEST_P(RelayUrlFailure, NeitherTheLogNorTheErrorShowsTheToken) {
    test::LogCapture log;
    FirstError error;
    net::WebSocket socket;
    socket.set_url(WsClient::relay_url(GetParam(), kMachine, kToken));
    socket.disable_automatic_reconnection();
    socket.set_on_message_callback([&](const net::WebSocketMessage& m) { error.on_message(m); });
    socket.start();
    auto reason = error.wait(20s);
    socket.stop();
    ASSERT_TRUE(reason) << "no error reported within 20 s";
    EXPECT_EQ(reason->find(kToken), std::string::npos) << *reason;
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(line.find("token="), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayUrlFailure,
                         testing::Values("http://127.0.0.1:1", "https://127.0.0.1:1/",
                                         "http://[::1]:1", "https://[::1]:1/", "ws://localhost:1",
                                         "HTTPS://127.0.0.1:1", "http://[::1"));

}  // namespace
