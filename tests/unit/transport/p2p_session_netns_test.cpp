// P2P sessions over the real webrtcbin. ctest runs these cases under `unshare -n`, and each
// case moves into a fresh network namespace of its own with a veth pair, so ICE gathers host
// candidates there and nothing reaches a real network.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "transport/p2p_manager.h"
#include "transport/p2p_session.h"
#include "transport/p2p_signal.h"
#include "transport/web_rtc_peer.h"

namespace {

// A case's name as a test name: what is not a letter or digit becomes '_'.
std::string case_name(std::string name) {
    // Turns each character that is not a letter or digit into '_', because GoogleTest takes only
    // those and '_' in a parameterized test's name; "an unknown type" becomes "an_unknown_type".
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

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

// Wraps the offer SDP as the JSON signal that sessions and the manager take: "type" set to "offer"
// and the SDP text under "sdp".
std::string offer() {
    return nlohmann::json{{"type", "offer"}, {"sdp", kOfferSdp}}.dump();
}

// The data-channel offer with audio m-lines after its own, each with a transport of its own.
std::string sdp_with_media_lines(int count) {
    // Starts from the one data-channel m-line and appends count - 1 audio m-lines with mids 1, 2
    // and so on, so sdp_with_media_lines(100) holds 100 m-lines, the number the refusal case
    // expects in its error line.
    std::string sdp = kOfferSdp;
    for (int i = 1; i < count; ++i) {
        sdp +=
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:Vt1x\r\n"
            "a=ice-pwd:b2Qm7oPq9ZxLk3Ty8WnRs4Uv\r\n"
            "a=fingerprint:sha-256 "
            "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:"
            "D0:A1:2C:19:08\r\n"
            "a=setup:actpass\r\n"
            "a=mid:" +
            std::to_string(i) +
            "\r\n"
            "a=sendrecv\r\n"
            "a=rtpmap:111 opus/48000/2\r\n";
    }
    return sdp;
}

std::string candidate(int port) {
    return nlohmann::json{{"type", "candidate"},
                          {"candidate", "a=candidate:1 1 UDP 2130706431 10.78.0.2 " +
                                            std::to_string(port) + " typ host"},
                          {"sdpMid", "0"}}
        .dump();
}

// The data-channel offer with `count` host candidates in its m-line.
std::string sdp_with_candidates(int count) {
    // Candidates are numbered 0 to count - 1 with ports from 40000 up, all on the vtl1 address.
    std::string sdp = kOfferSdp;
    for (int i = 0; i < count; ++i) {
        sdp += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 10.78.0.2 " +
               std::to_string(40000 + i) + " typ host\r\n";
    }
    return sdp;
}

// An offer that would be answered, padded with attribute lines to `size` bytes of payload.
std::string offer_of_size(size_t size) {
    // Serializes an SDP into the offer signal; sizes are measured on this JSON text, where each
    // \r\n of the SDP takes four characters.
    const auto payload = [](const std::string& sdp) {
        return nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump();
    };
    std::string sdp = kOfferSdp;
    const std::string line = "a=x-pad:" + std::string(100, 'p') + "\r\n";  // 112 bytes in JSON
    // Each pass adds one 112-byte line while at least 224 bytes would still remain, so once it has
    // run, 112 to 223 bytes are left; taking off 12 for "a=x-pad:" and the escaped line end leaves
    // 100 to 211 'p's and a payload of exactly size bytes.
    while (payload(sdp + line).size() + 112 <= size) {
        sdp += line;
    }
    // The last line makes up the rest: its text and its escaped line end.
    sdp += "a=x-pad:" + std::string(size - payload(sdp).size() - 12, 'p') + "\r\n";
    return payload(sdp);
}

// Waits for the condition, up to the deadline; false when it never held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 30s) {
    // The condition is checked before the clock, so one that already holds returns at once, and
    // false comes only after a check made past the deadline fails; between checks it sleeps 10 ms
    // on the steady clock.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The answers the manager's sessions send, by session id.
class Answers {
  public:
    // Returns a handler for set_signal_callback that counts, per session id, only signals whose
    // "type" is "answer". It captures this, so the Answers object must outlive the manager that
    // calls it, which declaring it first ensures.
    P2PSignalHandler callback() {
        return [this](const std::string& session_id, const std::string& json) {
            if (nlohmann::json::parse(json).value("type", "") != "answer") {
                return;
            }
            std::lock_guard lock(mutex_);
            ++answers_[session_id];
        };
    }
    // Reads under the lock the handler writes under, since answers arrive on the sessions'
    // threads; an id never seen reads as 0, because operator[] inserts it with a zero count.
    int of(const std::string& session_id) {
        std::lock_guard lock(mutex_);
        return answers_[session_id];
    }

  private:
    std::mutex mutex_;
    std::map<std::string, int> answers_;
};

class P2PNetns : public testing::Test {
  protected:
    void SetUp() override {
        // The cases that build many transports need more than a soft limit of 1024.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        // Raises the soft descriptor limit to the hard one, the highest this process may set
        // without privilege.
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        // Moves this thread into a new network namespace; threads started from it afterwards begin
        // in that namespace too.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root: runs under unshare -n";
        // Each command runs through the shell with its output discarded, and a nonzero status
        // stops the case, naming the command; lo comes up first, then the pair is made, addressed
        // and brought up.
        for (const char* command :
             {"ip link set lo up", "ip link add vtl0 type veth peer name vtl1",
              "ip addr add 10.78.0.1/24 dev vtl0", "ip addr add 10.78.0.2/24 dev vtl1",
              "ip link set vtl0 up", "ip link set vtl1 up"}) {
            ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0)
                << command;
        }
    }
};

// Destroying a session must wait for a callback that is already running, and no callback may start
// after destruction returns.
TEST_F(P2PNetns, TeardownWaitsForARunningCallbackAndNoneRunsAfterIt) {
    std::atomic<int> signals{0};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::promise<std::string> answer;
    // Only the first signal, the answer, is held: it hands the answer out, spins until release and
    // then sleeps 100 ms before setting finished, so a destructor that returned too early would
    // leave finished still false. Later signals only raise the counter.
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
    // The session is destroyed on another thread, because the main thread must stay free to
    // release the held callback; destroyed marks the moment reset returned.
    std::thread destroyer([&] {
        session.reset();
        destroyed = true;
    });
    // 300 ms is plenty for a destructor that does not wait to return, so destroyed still being
    // false shows that reset is blocked on the callback.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(destroyed) << "the session was gone while its callback still ran";
    release = true;
    destroyer.join();
    // finished is set only after the 100 ms sleep that follows release, so finding it true after
    // join shows reset returned only once the callback had ended.
    EXPECT_TRUE(finished);
    // The candidates gathered after the answer would come now.
    const int after = signals;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(signals, after) << "a callback ran after its session was gone";
}

// For an offer, a session first sends the answer, and each signal after it is a single candidate
// object.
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
    // Waits under the callback's mutex for two signals, the answer and at least one candidate; the
    // lock stays held while the vector is read below, so nothing is appended in the meantime.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(more.wait_for(lock, 30s, [&] { return sent.size() >= 2; }))
        << "no answer and candidate; sent " << sent.size();
    const auto description = nlohmann::json::parse(sent[0]);
    EXPECT_EQ(description.value("type", ""), "answer");
    for (size_t i = 1; i < sent.size(); ++i) {
        const auto candidate = nlohmann::json::parse(sent[i]);
        // Parsing and dumping again gives back the same text only if the signal is in the compact
        // form nlohmann::json writes, with keys in sorted order and nothing around it.
        EXPECT_EQ(sent[i], candidate.dump());
        EXPECT_EQ(candidate.value("type", ""), "candidate") << sent[i];
        EXPECT_EQ(candidate.value("sdpMid", ""), "0") << sent[i];
        EXPECT_EQ(candidate.value("candidate", "").rfind("a=candidate:", 0), 0u) << sent[i];
    }
}

// One signal a session must refuse: name becomes the test name, payload goes to handle_signal, and
// reason is text that the error line must contain.
struct RefusedSignal {
    const char* name;
    std::string payload;
    const char* reason;  // in the error line
};

class P2PNetnsRefused : public P2PNetns, public testing::WithParamInterface<RefusedSignal> {};

// A refused signal writes exactly one error line and leaves the session able to answer a later
// offer.
TEST_P(P2PNetnsRefused, IsLoggedAndChangesNothing) {
    test::LogCapture log;
    std::atomic<int> sent{0};
    P2PSession session([&](const std::string&) { ++sent; });
    session.handle_signal(GetParam().payload);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << GetParam().name;
    EXPECT_EQ(lines[0].rfind("P2P signal handling error: ", 0), 0u) << lines[0];
    // find of an empty reason returns 0, so for the unsolicited answer only the prefix and the
    // line count are checked.
    EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
    // What the line quotes of the signal is cut short.
    EXPECT_LE(lines[0].size(), 64 + P2PSession::kShownBytes) << GetParam().name;
    // The JSON case puts a newline inside its long token; the line must not carry it, so a signal
    // cannot start a log line of its own, such as its "[info] forged".
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
    // The session still answers.
    log.clear();
    session.handle_signal(offer());
    // Polls for the answer up to 3000 times at 10 ms, 30 s in all.
    for (int i = 0; i < 3000 && sent == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(sent, 0) << "no answer after " << GetParam().name;
    EXPECT_EQ(log.count("P2P signal handling error"), 0u);
}

// The over-the-bound case relies on offer_of_size giving exactly kMaxBytes + 1 bytes, and the
// m-line case on one data-channel line plus 99 audio lines.
INSTANTIATE_TEST_SUITE_P(
    P2PSession, P2PNetnsRefused,
    testing::Values(
        RefusedSignal{"an answer where none was asked for",
                      nlohmann::json{{"type", "answer"}, {"sdp", kOfferSdp}}.dump(), ""},
        RefusedSignal{"SDP that is no description", R"({"type":"offer","sdp":"hello"})",
                      "Invalid SDP"},
        RefusedSignal{"a candidate that is no candidate line",
                      R"({"type":"candidate","candidate":"a=foo","sdpMid":"0"})",
                      "Invalid candidate format"},
        RefusedSignal{"a candidate line without its fields",
                      R"({"type":"candidate","candidate":"a=candidate:x","sdpMid":"0"})",
                      "Invalid candidate format"},
        RefusedSignal{"a candidate line of 10 kB of garbage",
                      nlohmann::json{{"type", "candidate"},
                                     {"candidate", "a=candidate:x" + std::string(10240, 'A')},
                                     {"sdpMid", "0"}}
                          .dump(),
                      "Invalid candidate format"},
        RefusedSignal{"an offer with more m-lines than a data channel needs",
                      nlohmann::json{{"type", "offer"}, {"sdp", sdp_with_media_lines(100)}}.dump(),
                      "100 m-lines"},
        RefusedSignal{"a signal over the bound", offer_of_size(P2PSignal::kMaxBytes + 1),
                      "Signal of 65537 bytes; at most 65536 are taken"},
        RefusedSignal{"JSON whose parse error quotes a long token",
                      "{\"type\": \"" + std::string(5000, 'a') + "\n[info] forged\"}",
                      "syntax error"}),
    [](const auto& info) { return case_name(info.param.name); });

// try_send gives false with no session under the id, with a session whose channel has not opened,
// and after the session is removed.
TEST_F(P2PNetns, TrySendIsFalseWithoutASessionOrAnOpenChannel) {
    P2PManager manager;
    EXPECT_FALSE(manager.try_send("a", {1, 2, 3}));
    manager.handle_signal("a", offer());
    EXPECT_FALSE(manager.try_send("a", {1, 2, 3}));
    manager.remove_session("a");
    EXPECT_FALSE(manager.try_send("a", {1, 2, 3}));
}

TEST_F(P2PNetns, ARemovedSessionStopsItsThreads) {
    // Each entry of /proc/self/task is one thread of this process.
    const auto threads = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    // Whatever GStreamer keeps for the process comes with the first session, made and closed
    // (a manager closes what it holds before it is gone).
    {
        P2PManager warm;
        warm.handle_signal("warm", offer());
    }
    P2PManager manager;
    std::atomic<int> answers{0};
    manager.set_signal_callback([&](const std::string&, const std::string&) { ++answers; });
    // Taken after warm's session has come and gone, so the threads GStreamer keeps for the whole
    // process are part of the baseline instead of being counted as left behind.
    const int baseline = threads();
    for (int i = 0; i < 5; ++i) {
        manager.handle_signal("s" + std::to_string(i), offer());
    }
    EXPECT_GT(threads(), baseline);
    for (int i = 0; i < 5; ++i) {
        manager.remove_session("s" + std::to_string(i));
    }
    // Threads end some time after removal, so the count is polled every 100 ms for up to 30 s
    // until it is back at the baseline.
    int now = threads();
    for (int i = 0; i < 300 && now > baseline; ++i) {
        std::this_thread::sleep_for(100ms);
        now = threads();
    }
    // The remaining threads' names, read from their comm files, serve only the failure message.
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + " ";
    }
    EXPECT_LE(now, baseline) << "threads left behind by removed sessions: " << names;
}

// A session takes exactly max_remote_candidates trickled candidates and refuses the next one with
// one error line.
TEST_F(P2PNetns, ARemoteCandidateBeyondTheBoundIsRefused) {
    test::LogCapture log;
    // With no callback the session sends nothing, so only the log is checked.
    P2PSession session(nullptr);
    const size_t bound = WebRtcPeer::Configuration{}.max_remote_candidates;
    for (size_t i = 0; i < bound; ++i) {
        session.handle_signal(candidate(static_cast<int>(50000 + i)));
    }
    EXPECT_EQ(log.count("P2P signal handling error"), 0u);
    session.handle_signal(candidate(60000));
    EXPECT_EQ(log.count("P2P signal handling error: More than " + std::to_string(bound) +
                        " remote candidates"),
              1u);
}

TEST_F(P2PNetns, AWaitThatRunsOutLeavesThePeerRefusingSignalsUntilWebrtcbinIsDone) {
    WebRtcPeer::Configuration configuration;
    // Raised so that the 200 m-lines pass the count check and reach webrtcbin; at some 6 ms each
    // they take about 1.2 s, far past the 50 ms wait.
    configuration.max_media_lines = 1000;
    configuration.max_wait = 50ms;
    WebRtcPeer peer(configuration);
    const std::string line = "a=candidate:1 1 UDP 2130706431 10.78.0.2 50000 typ host";
    // webrtcbin takes some 6 ms for each m-line's transport, on its own thread.
    try {
        peer.set_remote_description(sdp_with_media_lines(200), "offer");
        ADD_FAILURE() << "200 m-lines were answered within 50 ms";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "webrtcbin did not answer within 50 ms");
    }
    // It is still at work: a further signal is refused at once rather than queued behind it.
    try {
        peer.add_remote_candidate(line, "0");
        ADD_FAILURE() << "a candidate was queued behind the work still going on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "webrtcbin is still at work on an earlier signal");
    }
    // Once the work is done, the peer takes signals again.
    EXPECT_TRUE(eventually(
        [&] {
            // Each attempt is either refused at once or taken, and taking one ends the polling; up
            // to 120 s are allowed for the 200 transports.
            try {
                peer.add_remote_candidate(line, "0");
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        120s))
        << "webrtcbin never finished the 200 transports";
}

// The manager holds at most kMaxPeerConnections sessions; signals for one more id are refused, and
// a removed session frees its place once it is closed.
TEST_F(P2PNetns, PeerConnectionsAreCappedAndAClosedOneMakesRoom) {
    test::LogCapture log;
    Answers answers;
    P2PManager manager;
    manager.set_signal_callback(answers.callback());
    const size_t cap = P2PManager::kMaxPeerConnections;
    for (size_t i = 0; i < cap; ++i) {
        manager.handle_signal("s" + std::to_string(i), offer());
    }
    // The candidate for "over" is refused with the same line as its offer, so two lines are
    // expected.
    manager.handle_signal("over", offer());
    manager.handle_signal("over", candidate(50000));
    EXPECT_EQ(log.count("P2P signal handling error: Too many peer connections (at most " +
                        std::to_string(cap) + ")"),
              2u);
    // Every session within the cap is answered exactly once.
    for (size_t i = 0; i < cap; ++i) {
        const std::string id = "s" + std::to_string(i);
        EXPECT_TRUE(eventually([&] { return answers.of(id) == 1; })) << "no answer for " << id;
    }
    EXPECT_EQ(answers.of("over"), 0);

    // Once the removed session is closed, there is room for one more.
    manager.remove_session("s0");
    // Closing happens in the background, so each outer try sends "late" a fresh offer and waits 2
    // s for its answer; a try made before s0 is closed is refused and the next one retries, for up
    // to 30 s.
    EXPECT_TRUE(eventually([&] {
        manager.handle_signal("late", offer());
        return eventually([&] { return answers.of("late") > 0; }, 2s);
    })) << "no room after a session was removed";
}

// Lets a held callback go at the end of the scope, whatever failed before.
struct Release {
    // The destructor sets the flag, so a callback spinning on it ends even when an ASSERT or FAIL
    // leaves the case early; declared after the manager and the future, it is destroyed before
    // either of them.
    std::atomic<bool>& release;
    ~Release() { release = true; }
};

// remove_session must return while the session's callback is held, yet the session keeps its place
// under the cap until its close has finished.
TEST_F(P2PNetns, ARemovedSessionIsClosedWithoutHoldingTheCallerAndCountsUntilItIs) {
    test::LogCapture log;
    Answers answers;
    std::atomic<bool> release{false};
    std::promise<void> held;
    std::atomic<int> calls{0};
    auto record = answers.callback();
    P2PManager manager;
    std::future<void> removed;
    Release releaser{release};
    // The held session's first signal holds its callback, which its closing waits for.
    manager.set_signal_callback([&](const std::string& id, const std::string& json) {
        // Only the first signal of "held", its answer, is held, and the hold comes before record,
        // so that answer is counted only after release.
        if (id == "held" && calls++ == 0) {
            held.set_value();
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
        }
        record(id, json);
    });
    manager.handle_signal("held", offer());
    ASSERT_EQ(held.get_future().wait_for(30s), std::future_status::ready)
        << "no answer for the held session";

    // Runs on its own thread, so a remove_session that blocks on the held callback shows up as the
    // 10 s wait running out instead of hanging the case.
    removed = std::async(std::launch::async, [&] { manager.remove_session("held"); });
    // On a timeout the callback is released first, so that the blocked remove_session can finish
    // and the future can be waited for before FAIL returns.
    if (removed.wait_for(10s) != std::future_status::ready) {
        release = true;
        removed.wait();
        FAIL() << "remove_session waited for the peer connection to close";
    }
    // Still closing, it holds its threads and descriptors: it counts against the cap.
    const size_t cap = P2PManager::kMaxPeerConnections;
    // Starting at 1 fills the cap together with "held", which is still closing, so the offer for
    // "over" is the one refused.
    for (size_t i = 1; i < cap; ++i) {
        manager.handle_signal("s" + std::to_string(i), offer());
    }
    manager.handle_signal("over", offer());
    EXPECT_EQ(log.count("P2P signal handling error: Too many peer connections"), 1u);

    // Releasing lets "held" finish closing; the late offer is retried until its answer comes.
    release = true;
    EXPECT_TRUE(eventually([&] {
        manager.handle_signal("late", offer());
        return eventually([&] { return answers.of("late") > 0; }, 2s);
    })) << "no room once the held session was closed";
}

// Error lines for refused signals are rate-limited across all sessions, and the lines left out are
// reported as counts, so every refused signal is accounted for.
TEST_F(P2PNetns, RefusedSignalsOfAllSessionsWriteAFewLinesAndACountOfTheRest) {
    test::LogCapture log;
    constexpr int kSignals = 1000;
    const auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    {
        P2PManager manager;
        // 1000 signals that are not JSON alternate between sessions "a" and "b", so the limit is
        // checked across sessions, not per session.
        for (int i = 0; i < kSignals; ++i) {
            manager.handle_signal(i % 2 == 0 ? "a" : "b", "{not json");
        }
        // Taken before the manager is destroyed; a "Left out" count may be written during
        // destruction, so the log is read only after the scope.
        took = std::chrono::steady_clock::now() - began;
    }
    const int errors = static_cast<int>(log.count("P2P signal handling error"));
    // A few lines a second, whatever the number of sessions.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_GE(errors, 1);
    // At most five lines per elapsed whole second, with two seconds of slack for the partial
    // seconds: a run that took 0 s allows 10.
    EXPECT_LE(errors, 5 * (seconds + 2));
    // Counted once the manager was gone, at the latest.
    uint64_t left_out = 0;
    for (const auto& line : log.messages()) {
        if (line.rfind("Left out ", 0) == 0) {
            // Skips the 9 characters of "Left out " and sums the numbers that follow across all
            // such lines.
            left_out += std::stoull(line.substr(9));
        }
    }
    // Every signal is either written as its own line or counted in a "Left out" line, never both
    // and never neither.
    EXPECT_EQ(left_out + static_cast<uint64_t>(errors), static_cast<uint64_t>(kSignals));
}

// What a session may send before its offer takes no place: a keyed viewer's offer still finds
// one after each of them has come from as many sessions as there are places.
struct PlacelessSignal {
    // name becomes the test name, and payload is what each of the cap sessions sends.
    const char* name;
    std::string payload;
    const char* line;  // the error line it writes, or "" for none
};

class P2PNetnsPlaceless : public P2PNetns, public testing::WithParamInterface<PlacelessSignal> {};

// After cap sessions have each sent one such signal, an offer from one more id must be answered
// within 10 s with no "Too many" line, and none of the cap ids may be answered.
TEST_P(P2PNetnsPlaceless, TakesNoPlace) {
    test::LogCapture log;
    Answers answers;
    P2PManager manager;
    manager.set_signal_callback(answers.callback());
    const size_t cap = P2PManager::kMaxPeerConnections;
    for (size_t i = 0; i < cap; ++i) {
        manager.handle_signal("s" + std::to_string(i), GetParam().payload);
    }
    // At least one line is expected instead of one per session, since rate limiting may leave the
    // rest out.
    if (*GetParam().line != '\0') {
        EXPECT_GE(log.count(GetParam().line), 1u) << GetParam().name;
    } else {
        EXPECT_EQ(log.count("P2P signal handling error"), 0u) << GetParam().name;
    }
    // Had any of the cap signals taken a place, this offer would be refused as one session past
    // the cap.
    manager.handle_signal("keyed", offer());
    EXPECT_TRUE(eventually([&] { return answers.of("keyed") == 1; }, 10s))
        << "no answer after " << GetParam().name;
    EXPECT_EQ(log.count("Too many peer connections"), 0u) << GetParam().name;
    for (size_t i = 0; i < cap; ++i) {
        EXPECT_EQ(answers.of("s" + std::to_string(i)), 0) << GetParam().name;
    }
}

// The early candidate and the unknown type must write no error line at all.
INSTANTIATE_TEST_SUITE_P(
    P2PManager, P2PNetnsPlaceless,
    testing::Values(
        // Read, it would be answered: it is refused unread.
        PlacelessSignal{"an offer one byte over the bound", offer_of_size(P2PSignal::kMaxBytes + 1),
                        "Signal of 65537 bytes; at most 65536 are taken"},
        PlacelessSignal{"not JSON", "{not json", "syntax error"},
        PlacelessSignal{"an offer without sdp", R"({"type":"offer"})", "key 'sdp' not found"},
        PlacelessSignal{"a candidate before any offer", candidate(50000), ""},
        PlacelessSignal{"an unknown type", R"({"type":"bye"})", ""}),
    [](const auto& info) { return case_name(info.param.name); });

TEST_F(P2PNetns, AnOfferAtTheBoundIsAnswered) {
    Answers answers;
    P2PManager manager;
    manager.set_signal_callback(answers.callback());
    // offer_of_size pads to exactly kMaxBytes, as the ASSERT confirms before the signal is sent,
    // so this is the largest payload that is taken.
    const std::string payload = offer_of_size(P2PSignal::kMaxBytes);
    ASSERT_EQ(payload.size(), P2PSignal::kMaxBytes);
    manager.handle_signal("a", payload);
    EXPECT_TRUE(eventually([&] { return answers.of("a") == 1; }));
}

// Candidates in an offer's SDP count against the same bound as trickled ones, and an offer
// that brings more than it leaves is refused before webrtcbin sees it.
TEST_F(P2PNetns, CandidatesInTheOfferCountAgainstTheBound) {
    // One bound shared by candidates in an offer's SDP and trickled ones.
    const size_t bound = WebRtcPeer::Configuration{}.max_remote_candidates;
    {
        // In its own scope, so this peer is gone before the second one is made.
        WebRtcPeer peer(WebRtcPeer::Configuration{});
        try {
            peer.set_remote_description(sdp_with_candidates(static_cast<int>(bound) + 1), "offer");
            ADD_FAILURE() << "an offer with " << bound + 1 << " candidates was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "More than " + std::to_string(bound) + " remote candidates");
        }
    }
    WebRtcPeer peer(WebRtcPeer::Configuration{});
    // bound - 2 candidates in the SDP leave room for exactly two trickled ones, and the third
    // would be bound + 1 and throws; the same line counts each time it is added.
    peer.set_remote_description(sdp_with_candidates(static_cast<int>(bound) - 2), "offer");
    const std::string line = "a=candidate:1 1 UDP 2130706431 10.78.0.2 50000 typ host";
    peer.add_remote_candidate(line, "0");
    peer.add_remote_candidate(line, "0");
    EXPECT_THROW(peer.add_remote_candidate(line, "0"), std::invalid_argument);
}

// A session that is not connected within the bound gives its place back.
TEST_F(P2PNetns, AnUnconnectedSessionGivesItsPlaceBackAfterTheBound) {
    test::LogCapture log;
    Answers answers;
    std::atomic<int64_t> now_ms{0};
    // The manager takes a 30 s connection bound and a clock function that reads now_ms, so the
    // case moves time by assignment instead of by waiting.
    P2PManager manager(30s, [&] {
        return P2PManager::Clock::time_point(std::chrono::milliseconds(now_ms.load()));
    });
    manager.set_signal_callback(answers.callback());
    const size_t cap = P2PManager::kMaxPeerConnections;
    for (size_t i = 0; i < cap; ++i) {
        manager.handle_signal("s" + std::to_string(i), offer());
        now_ms += 1000;  // s0 is the oldest
    }
    // At 29999 ms s0, made at 0, is 1 ms short of the bound and s1, made at 1000, is 28999 ms old,
    // so no place is free and "late" is refused.
    now_ms = 29999;
    manager.handle_signal("late", offer());
    EXPECT_EQ(log.count("P2P signal handling error: Too many peer connections"), 1u);
    EXPECT_EQ(log.count("not connected within"), 0u);

    // At exactly 30000 ms s0 reaches the bound, and reaching it is enough; s1, 29000 ms old,
    // stays.
    now_ms = 30000;
    EXPECT_TRUE(eventually([&] {
        manager.handle_signal("late", offer());
        return eventually([&] { return answers.of("late") > 0; }, 2s);
    })) << "no place given back by the session past the bound";
    // The close is logged once with the id and the bound in whole seconds, though "late" may be
    // retried.
    EXPECT_EQ(log.count("P2P session s0 not connected within 30 s: closed"), 1u);
    EXPECT_EQ(log.count("not connected within"), 1u) << "only s0 was past the bound";
}

}  // namespace
