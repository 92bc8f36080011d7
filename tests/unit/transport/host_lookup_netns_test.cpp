// A stop while the host-name lookup hangs. ctest runs these cases under `unshare -n`; each
// moves into a fresh network namespace of its own where the name servers of resolv.conf are
// local addresses that take queries and never answer, so a lookup waits for the resolver's
// own time-out (raised here to a minute) and nothing leaves the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "transport/web_socket.h"
#include "transport/ws_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the minute a lookup takes here, and far above what a prompt stop takes.
constexpr auto kStopBound = 3s;
constexpr char kUnansweredUrl[] = "ws://relay.lookup-test.invalid:8080/ws/agent?token=t";

std::vector<std::string> name_servers() {
    std::ifstream in("/etc/resolv.conf");
    std::vector<std::string> servers;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, address;
        if (words >> key >> address && key == "nameserver") {
            servers.push_back(address);
        }
    }
    if (servers.empty()) {
        servers.push_back("127.0.0.1");  // the resolver's default
    }
    return servers;
}

class HostLookupNetns : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root: runs under unshare -n";
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        // Read by the resolver when a lookup thread first uses it.
        ::setenv("RES_OPTIONS", "timeout:30 attempts:2", 1);
        for (const auto& server : name_servers()) {
            silence(server);
        }
    }

    void TearDown() override {
        for (int fd : sockets_) {
            ::close(fd);
        }
    }

    // Takes the name server's address here and reads nothing that arrives at it.
    void silence(const std::string& address) {
        const bool v6 = address.find(':') != std::string::npos;
        if (address.rfind("127.", 0) != 0 && address != "::1") {
            const std::string add =
                "ip addr add " + address + (v6 ? "/128 nodad" : "/32") + " dev lo";
            ASSERT_EQ(std::system(add.c_str()), 0) << add;
        }
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockets_.push_back(fd);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(53);
            ASSERT_EQ(inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1);
            length = sizeof(*in6);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(53);
            ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &in4->sin_addr), 1);
            length = sizeof(*in4);
        }
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << address;
    }

    // Runs `stop` on a thread of its own and waits for it somewhat longer than the bound, so
    // that a stop that hangs fails the case instead of holding up the binary for a minute.
    static Clock::duration timed(std::function<void()> stop) {
        const auto started = Clock::now();
        auto done = std::async(std::launch::async, std::move(stop));
        if (done.wait_for(kStopBound + 2s) != std::future_status::ready) {
            ADD_FAILURE() << "the stop did not return while the lookup went on";
            std::quick_exit(1);  // the hung thread cannot be joined
        }
        return Clock::now() - started;
    }

    std::vector<int> sockets_;
};

TEST_F(HostLookupNetns, StopDuringAnUnansweredLookupReturnsPromptly) {
    net::WebSocket ws;
    std::atomic<int> events{0};
    ws.set_on_message_callback([&](const net::WebSocketMessage&) { ++events; });
    ws.set_url(kUnansweredUrl);
    ws.start();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(events, 0) << "the lookup ended by itself: the name server answered";
    const auto took = timed([&] { ws.stop(); });
    EXPECT_LT(took, kStopBound);
}

TEST_F(HostLookupNetns, ClientGivesUpAndIsDestroyedDuringTheLookup) {
    test::LogCapture log;
    auto client = std::make_unique<WsClient>();
    EXPECT_FALSE(client->connect("http://relay.lookup-test.invalid:8080", "machine", "token"));
    EXPECT_FALSE(log.contains("WebSocket error")) << "the lookup ended by itself";
    EXPECT_LT(timed([&] { client->disconnect(); }), kStopBound);
    EXPECT_LT(timed([&] { client.reset(); }), kStopBound);

    auto destroyed = std::make_unique<WsClient>();
    EXPECT_FALSE(destroyed->connect("http://relay.lookup-test.invalid:8080", "machine", "token"));
    EXPECT_LT(timed([&] { destroyed.reset(); }), kStopBound);
}

}  // namespace
