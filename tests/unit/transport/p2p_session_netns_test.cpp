// P2P sessions over the real webrtcbin. ctest runs these cases under `unshare -n`, and each
// case moves into a fresh network namespace of its own with a veth pair, so ICE gathers host
// candidates there and nothing reaches a real network.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "transport/p2p_manager.h"
#include "transport/p2p_session.h"

namespace {

using namespace std::chrono_literals;

// A data-channel offer as a browser makes it.
const std::string kOfferSdp =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Vt1x\r\n"
    "a=ice-pwd:b2Qm7oPq9ZxLk3Ty8WnRs4Uv\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:"
    "2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

std::string offer() {
    return nlohmann::json{{"type", "offer"}, {"sdp", kOfferSdp}}.dump();
}

class P2PNetns : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root: runs under unshare -n";
        for (const char* command :
             {"ip link set lo up", "ip link add vtl0 type veth peer name vtl1",
              "ip addr add 10.78.0.1/24 dev vtl0", "ip addr add 10.78.0.2/24 dev vtl1",
              "ip link set vtl0 up", "ip link set vtl1 up"}) {
            ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0)
                << command;
        }
    }
};

TEST_F(P2PNetns, TeardownWaitsForARunningCallbackAndNoneRunsAfterIt) {
    std::atomic<int> signals{0};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::promise<std::string> answer;
    auto session = std::make_unique<P2PSession>([&](const std::string& json) {
        if (signals++ != 0) {
            return;
        }
        answer.set_value(json);
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    session->handle_signal(offer());
    auto answered = answer.get_future();
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready) << "no answer to the offer";
    EXPECT_EQ(nlohmann::json::parse(answered.get()).value("type", ""), "answer");

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        session.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(destroyed) << "the session was gone while its callback still ran";
    release = true;
    destroyer.join();
    EXPECT_TRUE(finished);
    // The candidates gathered after the answer would come now.
    const int after = signals;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(signals, after) << "a callback ran after its session was gone";
}

TEST_F(P2PNetns, AnAnswerThenOneCandidateObjectPerLocalCandidate) {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::condition_variable more;
    P2PSession session([&](const std::string& json) {
        std::lock_guard lock(mutex);
        sent.push_back(json);
        more.notify_all();
    });
    session.handle_signal(offer());
    std::unique_lock lock(mutex);
    ASSERT_TRUE(more.wait_for(lock, 30s, [&] { return sent.size() >= 2; }))
        << "no answer and candidate; sent " << sent.size();
    const auto description = nlohmann::json::parse(sent[0]);
    EXPECT_EQ(description.value("type", ""), "answer");
    for (size_t i = 1; i < sent.size(); ++i) {
        const auto candidate = nlohmann::json::parse(sent[i]);
        EXPECT_EQ(sent[i], candidate.dump());
        EXPECT_EQ(candidate.value("type", ""), "candidate") << sent[i];
        EXPECT_EQ(candidate.value("sdpMid", ""), "0") << sent[i];
        EXPECT_EQ(candidate.value("candidate", "").rfind("a=candidate:", 0), 0u) << sent[i];
    }
}

struct RefusedSignal {
    const char* name;
    std::string payload;
    const char* reason;  // in the error line
};

class P2PNetnsRefused : public P2PNetns, public testing::WithParamInterface<RefusedSignal> {};

TEST_P(P2PNetnsRefused, IsLoggedAndChangesNothing) {
    test::LogCapture log;
    std::atomic<int> sent{0};
    P2PSession session([&](const std::string&) { ++sent; });
    session.handle_signal(GetParam().payload);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << GetParam().name;
    EXPECT_EQ(lines[0].rfind("P2P signal handling error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
    // The session still answers.
    log.clear();
    session.handle_signal(offer());
    for (int i = 0; i < 3000 && sent == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(sent, 0) << "no answer after " << GetParam().name;
    EXPECT_EQ(log.count("P2P signal handling error"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    P2PSession, P2PNetnsRefused,
    testing::Values(RefusedSignal{"an answer where none was asked for",
                                  nlohmann::json{{"type", "answer"}, {"sdp", kOfferSdp}}.dump(),
                                  ""},
                    RefusedSignal{"SDP that is no description", R"({"type":"offer","sdp":"hello"})",
                                  "Invalid SDP"},
                    RefusedSignal{"a candidate that is no candidate line",
                                  R"({"type":"candidate","candidate":"a=foo","sdpMid":"0"})",
                                  "Invalid candidate format"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST_F(P2PNetns, TrySendIsFalseWithoutASessionOrAnOpenChannel) {
    P2PManager manager;
    EXPECT_FALSE(manager.try_send("a", {1, 2, 3}));
    manager.handle_signal("a", offer());
    EXPECT_FALSE(manager.try_send("a", {1, 2, 3}));
    manager.remove_session("a");
    EXPECT_FALSE(manager.try_send("a", {1, 2, 3}));
}

TEST_F(P2PNetns, ARemovedSessionStopsItsThreads) {
    const auto threads = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    P2PManager manager;
    std::atomic<int> answers{0};
    manager.set_signal_callback([&](const std::string&, const std::string&) { ++answers; });
    // Whatever GStreamer keeps for the process comes with the first session.
    manager.handle_signal("warm", offer());
    manager.remove_session("warm");
    const int baseline = threads();
    for (int i = 0; i < 5; ++i) {
        manager.handle_signal("s" + std::to_string(i), offer());
    }
    EXPECT_GT(threads(), baseline);
    for (int i = 0; i < 5; ++i) {
        manager.remove_session("s" + std::to_string(i));
    }
    int now = threads();
    for (int i = 0; i < 300 && now > baseline; ++i) {
        std::this_thread::sleep_for(100ms);
        now = threads();
    }
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + " ";
    }
    EXPECT_LE(now, baseline) << "threads left behind by removed sessions: " << names;
}

}  // namespace
