#include "platform/curl_http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "os/posix/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using os::posix::UniqueFd;

// How a loopback server answers one request: after `delay`, the status line and headers for a
// body of `body_bytes`, then the body `chunk` bytes at a time, one chunk every `interval`.
struct Answer {
    std::chrono::milliseconds delay;
    size_t body_bytes;
    size_t chunk;
    std::chrono::milliseconds interval;
};

class LoopbackServer {
  public:
    explicit LoopbackServer(const Answer& answer) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(listener_.get(), generic, length), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        EXPECT_EQ(::getsockname(listener_.get(), generic, &length), 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, answer] { serve(answer); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

  private:
    // Waits (checking for the end of the test) until `fd` is readable; false at the end.
    bool wait_readable(int fd) {
        pollfd entry{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&entry, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }

    bool sleep_unless_stopped(std::chrono::milliseconds span) {
        for (auto end = std::chrono::steady_clock::now() + span;
             !stop_ && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(10ms);
        }
        return !stop_;
    }

    void serve(const Answer& answer) {
        if (!wait_readable(listener_.get())) {
            return;
        }
        UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
        // The request is small and comes at once; what it says does not matter here.
        char buffer[4096];
        if (!wait_readable(peer.get()) || ::recv(peer.get(), buffer, sizeof buffer, 0) <= 0 ||
            !sleep_unless_stopped(answer.delay)) {
            return;
        }
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.body_bytes) + "\r\n\r\n";
        ::send(peer.get(), head.data(), head.size(), MSG_NOSIGNAL);
        for (size_t sent = 0; sent < answer.body_bytes && sleep_unless_stopped(answer.interval);
             sent += answer.chunk) {
            std::string chunk(std::min(answer.chunk, answer.body_bytes - sent), 'b');
            if (::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                return;  // the client gave up
            }
        }
    }

    UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ProgressCase {
    const char* name;
    Answer answer;
    bool completes;
};

void PrintTo(const ProgressCase& c, std::ostream* out) {
    *out << c.name;
}

class CurlHttpClientProgress : public testing::TestWithParam<ProgressCase> {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
};

// Shorter than the agent's bound, the same rule: 50 bytes a second over 1 s. Each server
// would take about 10 s or more to finish its answer.
TEST_P(CurlHttpClientProgress, AnswerWithoutRealProgressIsGivenUp) {
    const ProgressCase& c = GetParam();
    LoopbackServer server(c.answer);
    HttpResponse response = CurlHttpClient::post_json(server.url(), "{}", "", {50, 1});
    if (c.completes) {
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(response.body, std::string(c.answer.body_bytes, 'b'));
    } else {
        EXPECT_NE(response.error.find("too slow"), std::string::npos) << response.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CurlHttpClientProgress,
                         testing::Values(
                             // 5 bytes a second.
                             ProgressCase{"dripping_body", {0ms, 60, 1, 200ms}, false},
                             ProgressCase{"no_answer", {10s, 0, 1, 0ms}, false},
                             // 500 bytes a second, for longer than the bound's span.
                             ProgressCase{
                                 "slow_but_progressing_body", {0ms, 1250, 50, 100ms}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
