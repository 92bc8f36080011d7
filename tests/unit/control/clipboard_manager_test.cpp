#include "control/clipboard_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "os/pasteboard/pasteboard.h"
#include "os/x11/incr_sender.h"
#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "unit/control/hostile_selection_support.h"
#include "unit/control/selection_client_support.h"

namespace test {

void PrintTo(HostileOwner::Behaviour behaviour, std::ostream* out) {
    *out << (behaviour == HostileOwner::Behaviour::NeverAnswers ? "never_answers"
                                                                : "sends_parts_forever");
}

}  // namespace test

namespace {

using namespace std::chrono_literals;

// Long enough for three polls of the monitor: what it has not reported by then, it never will.
constexpr auto kQuietTime = 1s;
constexpr auto kReportWait = 10s;

// The texts the monitor reported. A gate holds the monitor thread inside the handler when
// the text is the gate's, until it is opened, so that changes pile up between two polls.
class Reports {
  public:
    ClipboardChangeHandler handler() {
        return [this](const std::string& text, const std::set<std::string>& senders) {
            std::unique_lock lock(mutex_);
            texts_.push_back(text);
            senders_.push_back(senders);
            changed_.notify_all();
            changed_.wait(lock, [&] { return gate_ != text || !gated_; });
        };
    }
    bool wait_for(size_t count, std::chrono::milliseconds timeout = kReportWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return texts_.size() >= count; });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<std::set<std::string>> senders() {
        std::lock_guard lock(mutex_);
        return senders_;
    }
    void hold_at(const std::string& text) {
        std::lock_guard lock(mutex_);
        gate_ = text;
        gated_ = true;
        changed_.notify_all();
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        gated_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<std::set<std::string>> senders_;
    std::string gate_;
    bool gated_ = false;
};

int64_t change_count() {
    return os::pasteboard::Pasteboard::general().change_count();
}

constexpr size_t kMiB = size_t{1} << 20;

class ClipboardOnX : public testing::Test {
  protected:
    ~ClipboardOnX() override {
        reports_.open_gate();  // a failed step may have left the monitor held
        monitor_.stop_monitor();
    }

    // Another application copies; returns once the pasteboard has seen it.
    bool copy(const std::string& content, const std::string& target = "UTF8_STRING") {
        int64_t before = change_count();
        copies_.push_back(std::make_unique<test::XclipCopy>(xvfb_.display(), content, target));
        bool is_text = target == "UTF8_STRING";
        return test::wait_until(kReportWait, [&] {
            return change_count() > before && (!is_text || ClipboardManager::get_text() == content);
        });
    }

    test::Xvfb xvfb_{test::Xvfb::Options{320, 240, 24, {}}};
    test::ScopedEnv display_{"DISPLAY", xvfb_.display()};
    std::vector<std::unique_ptr<test::XclipCopy>> copies_;
    Reports reports_;
    ClipboardManager monitor_;
};

TEST_F(ClipboardOnX, TheStartingTextIsNotReportedAndANewTextOnce) {
    ASSERT_TRUE(copy("before"));
    monitor_.start_monitor(reports_.handler());
    std::this_thread::sleep_for(kQuietTime);
    EXPECT_TRUE(reports_.texts().empty());

    ASSERT_TRUE(copy("abc"));
    ASSERT_TRUE(reports_.wait_for(1)) << "'abc' was not reported";
    ASSERT_TRUE(copy("abc"));  // the count moves, the text is the same
    ASSERT_TRUE(copy("\x89PNG\r\n\x1a\n", "image/png"));
    EXPECT_EQ(ClipboardManager::get_text(), "");
    ASSERT_TRUE(copy("abc"));  // the image did not replace the last text
    std::this_thread::sleep_for(kQuietTime);
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"abc"}));
}

TEST_F(ClipboardOnX, ChangesBetweenTwoPollsReportOnlyTheTextAtThePoll) {
    monitor_.start_monitor(reports_.handler());
    reports_.hold_at("x");
    ASSERT_TRUE(copy("x"));
    ASSERT_TRUE(reports_.wait_for(1));
    ASSERT_TRUE(copy("a"));
    ASSERT_TRUE(copy("b"));
    reports_.hold_at("c");  // also lets the monitor out of the handler for "x"
    ASSERT_TRUE(reports_.wait_for(2)) << "'b' was not reported";

    ASSERT_TRUE(copy("c"));
    ASSERT_TRUE(reports_.wait_for(3));
    ASSERT_TRUE(copy("d"));
    ASSERT_TRUE(copy("c"));  // back to the last text before the next poll
    reports_.open_gate();
    std::this_thread::sleep_for(kQuietTime);
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"x", "b", "c"}));
}

TEST_F(ClipboardOnX, AViewersTextComesBackOnceAndOtherApplicationsPasteIt) {
    ASSERT_TRUE(copy("y"));
    monitor_.start_monitor(reports_.handler());
    EXPECT_TRUE(ClipboardManager::set_text("x"));
    ASSERT_TRUE(reports_.wait_for(1)) << "the viewer's text was not reported";
    EXPECT_EQ(test::xclip_paste(xvfb_.display()), "x");
    EXPECT_EQ(test::xclip_paste(xvfb_.display(), "STRING"), "x");
    EXPECT_TRUE(ClipboardManager::set_text("x"));  // equal to the last text
    std::this_thread::sleep_for(kQuietTime);
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"x"}));
}

// Each sender is named with the text it sent, and no longer once the text has been reported
// or replaced.
TEST_F(ClipboardOnX, AViewersTextIsReportedWithTheSessionsThatSentIt) {
    ASSERT_TRUE(copy("y"));
    monitor_.start_monitor(reports_.handler());
    reports_.hold_at("x");
    EXPECT_TRUE(monitor_.set_text_from("s1", "x"));
    ASSERT_TRUE(reports_.wait_for(1));
    // Replaced by a local copy before the monitor saw it.
    EXPECT_TRUE(monitor_.set_text_from("s1", "replaced"));
    ASSERT_TRUE(copy("local"));
    reports_.hold_at("local");  // also lets the monitor out of the handler for "x"
    ASSERT_TRUE(reports_.wait_for(2));
    EXPECT_TRUE(monitor_.set_text_from("s2", "w"));
    EXPECT_TRUE(monitor_.set_text_from("s3", "w"));
    reports_.open_gate();
    ASSERT_TRUE(reports_.wait_for(3));
    ASSERT_TRUE(copy("replaced"));  // the host's own copy of a text a viewer once sent
    ASSERT_TRUE(reports_.wait_for(4));
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"x", "local", "w", "replaced"}));
    using Senders = std::set<std::string>;
    EXPECT_EQ(reports_.senders(), (std::vector<Senders>{{"s1"}, {}, {"s2", "s3"}, {}}));
}

struct WriteCase {
    const char* name;
    std::string written;
    bool taken;        // what set_text answers
    std::string held;  // what the clipboard then holds
};

class ClipboardWrites : public ClipboardOnX, public testing::WithParamInterface<WriteCase> {};

TEST_P(ClipboardWrites, HoldWhatThePlatformStringMakesOfTheBytes) {
    ASSERT_TRUE(copy("y"));
    monitor_.start_monitor(reports_.handler());
    int64_t before = change_count();
    EXPECT_EQ(ClipboardManager::set_text(GetParam().written), GetParam().taken);
    if (GetParam().taken) {
        ASSERT_TRUE(test::wait_until(kReportWait, [&] { return change_count() > before; }));
    }
    EXPECT_EQ(ClipboardManager::get_text(), GetParam().held);
    EXPECT_EQ(test::xclip_paste(xvfb_.display()), GetParam().held);
    std::this_thread::sleep_for(kQuietTime);
    EXPECT_EQ(change_count() > before, GetParam().taken);
    auto expected =
        GetParam().taken ? std::vector<std::string>{GetParam().held} : std::vector<std::string>{};
    EXPECT_EQ(reports_.texts(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClipboardWrites,
    testing::Values(WriteCase{"zero_byte_cuts", std::string("ab\0cd", 5), true, "ab"},
                    WriteCase{"invalid_utf8_is_refused", "ab\xff\xfe", false, "y"},
                    WriteCase{"overlong_form_is_refused", "\xc0\xaf", false, "y"},
                    WriteCase{"invalid_after_a_zero_byte_counts_not", std::string("ok\0\xff", 4),
                              true, "ok"},
                    WriteCase{"non_ascii_kept", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93", true,
                              "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardOnX, AChangeWhileTheStartingTextIsReadIsReported) {
    // The owner answers with "first" only after it has switched to "second" and our side has
    // counted that switch.
    test::SwitchingOwner owner(xvfb_.display(), "first", "second", 300);
    ASSERT_TRUE(owner.wait_owning());
    monitor_.start_monitor(reports_.handler());
    ASSERT_TRUE(reports_.wait_for(1)) << "the change made during the start was never reported";
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"second"}));
}

std::string large_text(char seed) {
    std::string text(1 << 20, ' ');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    }
    return text;
}

TEST_F(ClipboardOnX, AMebibyteTravelsInPartsBothWays) {
    const std::string theirs = large_text(1);
    ASSERT_TRUE(copy(theirs));
    auto probed = test::probe_utf8(xvfb_.display());
    EXPECT_TRUE(probed.incremental) << "xclip sent the text in one piece";

    const std::string ours = large_text(2);
    const int64_t before = change_count();
    EXPECT_TRUE(ClipboardManager::set_text(ours));
    // Our own answer comes from memory at once; other clients get it once the server has
    // made us the owner, which the change count tells.
    ASSERT_TRUE(test::wait_until(kReportWait, [&] { return change_count() > before; }));
    probed = test::probe_utf8(xvfb_.display());
    EXPECT_TRUE(probed.answered);
    EXPECT_TRUE(probed.incremental);
    EXPECT_TRUE(probed.bytes == ours) << "the probe received " << probed.bytes.size() << " bytes";
    EXPECT_TRUE(test::xclip_paste(xvfb_.display()) == ours);
}

TEST_F(ClipboardOnX, OtherApplicationsAreAnsweredWhileTheWriterIsBusy) {
    // The relay thread writes and then goes on with other messages for a while.
    std::thread relay([] {
        ClipboardManager::set_text("while busy");
        std::this_thread::sleep_for(3s);
    });
    std::string pasted;
    bool answered = test::wait_until(2500ms, [&] {
        pasted = test::xclip_paste(xvfb_.display());
        return pasted == "while busy";
    });
    relay.join();
    EXPECT_TRUE(answered) << "pasted: " << pasted;
}

TEST_F(ClipboardOnX, AWriteDoesNotWaitForAStalledServer) {
    ASSERT_TRUE(copy("y"));
    kill(xvfb_.pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    bool written = ClipboardManager::set_text("written while stalled");
    auto took = std::chrono::steady_clock::now() - start;
    kill(xvfb_.pid(), SIGCONT);
    EXPECT_TRUE(written);
    EXPECT_LT(took, 2s) << "set_text waited for the X server";
    EXPECT_TRUE(test::wait_until(kReportWait, [&] {
        return test::xclip_paste(xvfb_.display()) == "written while stalled";
    }));
}

using Behaviour = test::HostileOwner::Behaviour;

struct HostileReadCase {
    const char* name;
    test::HostileOwner::Options owner;
    size_t warnings;   // of a text too large to take
    size_t max_parts;  // that the owner may send
};

void PrintTo(const HostileReadCase& c, std::ostream* out) {
    *out << c.name;
}

class ClipboardReadsOfHostileOwners : public ClipboardOnX,
                                      public testing::WithParamInterface<HostileReadCase> {};

// The reader's limits themselves are tested on their own, at sizes every build reaches quickly;
// here those the pasteboard gives it.
TEST_P(ClipboardReadsOfHostileOwners, EndWithNoText) {
    const HostileReadCase& c = GetParam();
    auto owner = std::make_unique<test::HostileOwner>(xvfb_.display(), c.owner);
    ASSERT_TRUE(owner->wait_owning(10s));
    test::LogCapture log;
    test::TimedRead read =
        test::read_within(20s, owner, [] { return ClipboardManager::get_text(); });
    EXPECT_TRUE(read.ended) << "the read did not end within 20 s";
    EXPECT_EQ(read.text, "");
    EXPECT_EQ(log.count("Clipboard text larger than 64 MiB not taken"), c.warnings);
    if (owner) {
        EXPECT_LE(owner->parts(), c.max_parts);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClipboardReadsOfHostileOwners,
    testing::Values(
        HostileReadCase{"never_answers", {Behaviour::NeverAnswers}, 0, 0},
        // Ended by the read's whole deadline: each part comes in time, the last one never.
        HostileReadCase{"small_parts_forever", {Behaviour::SendsPartsForever, 64, 64}, 0, SIZE_MAX},
        // Taken at its word: taking the announcement lets the owner send one part, not read.
        HostileReadCase{"announced_past_the_limit",
                        {Behaviour::SendsPartsForever, 65 * kMiB, kMiB, 1024 * kMiB},
                        1,
                        1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardOnX, ACopyAfterAHostileOwnerIsStillReported) {
    monitor_.start_monitor(reports_.handler());
    auto owner = std::make_unique<test::HostileOwner>(
        xvfb_.display(), test::HostileOwner::Options{Behaviour::SendsPartsForever, 64, 64});
    ASSERT_TRUE(owner->wait_parts(1, 10s)) << "the monitor never read the hostile owner's text";
    ASSERT_TRUE(copy("after"));
    bool reported = reports_.wait_for(1, 20s);
    owner.reset();  // ends a read that the monitor could not end itself
    EXPECT_TRUE(reported) << "the copy after the hostile owner was not reported";
    monitor_.stop_monitor();
    EXPECT_EQ(reports_.texts(), (std::vector<std::string>{"after"}));
}

class ClipboardStopDuringARead : public ClipboardOnX,
                                 public testing::WithParamInterface<Behaviour> {};

TEST_P(ClipboardStopDuringARead, ReturnsWithinASecond) {
    ASSERT_TRUE(copy("before"));
    monitor_.start_monitor(reports_.handler());
    auto owner = std::make_unique<test::HostileOwner>(
        xvfb_.display(), test::HostileOwner::Options{GetParam(), 64, 64});
    ASSERT_TRUE(owner->wait_requests(1, 10s)) << "the monitor never asked the hostile owner";
    if (GetParam() == Behaviour::SendsPartsForever) {
        ASSERT_TRUE(owner->wait_parts(1, 10s)) << "the monitor never took a part";
    }
    auto start = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [this] { monitor_.stop_monitor(); });
    bool returned = stopping.wait_for(10s) == std::future_status::ready;
    auto took = std::chrono::steady_clock::now() - start;
    if (!returned) {
        owner.reset();  // lets a stop that waits for the owner's text end
    }
    stopping.get();
    EXPECT_TRUE(returned) << "stop_monitor waited for the selection's owner";
    EXPECT_LT(took, 1s);
    std::cout << "[ figures  ] the stop took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Owners, ClipboardStopDuringARead,
                         testing::Values(Behaviour::NeverAnswers, Behaviour::SendsPartsForever),
                         [](const auto& info) { return testing::PrintToString(info.param); });

// Requestors that ask and never read hold INCR transfers until these expire.
TEST_F(ClipboardOnX, RequestorsBeyondTheIncrCapAreRefusedAndServedOnceTransfersExpire) {
    const std::string text = large_text(3);
    const int64_t before = change_count();
    ASSERT_TRUE(ClipboardManager::set_text(text));
    ASSERT_TRUE(test::wait_until(kReportWait, [&] { return change_count() > before; }));
    constexpr size_t kCap = os::x11::IncrSender::kMaxTransfers;
    test::UnreadRequestors crowd(xvfb_.display(), kCap + 8, "UTF8_STRING");
    test::RequestOutcome outcome = crowd.wait_answers(kReportWait);
    EXPECT_EQ(outcome.incremental, kCap);
    EXPECT_EQ(outcome.refused, 8u);
    EXPECT_EQ(outcome.unanswered, 0u);
    EXPECT_TRUE(test::wait_until(20s, [&] {
        test::ProbedText probed = test::probe_utf8(xvfb_.display());
        return probed.answered && probed.bytes == text;
    })) << "no requestor was served after the unread transfers had expired";
}

TEST_F(ClipboardOnX, OneIso8859FormServesEveryStringRequestor) {
    const std::string text = test::accented_text(4 * kMiB);
    const std::string latin1(4 * kMiB, '\xe9');
    const int64_t before = change_count();
    ASSERT_TRUE(ClipboardManager::set_text(text));
    ASSERT_TRUE(test::wait_until(kReportWait, [&] { return change_count() > before; }));
    ASSERT_TRUE(test::xclip_paste(xvfb_.display(), "STRING") == latin1);
    size_t resident = test::memory_figure("VmRSS");
    test::UnreadRequestors crowd(xvfb_.display(), os::x11::IncrSender::kMaxTransfers, "STRING");
    test::RequestOutcome outcome = crowd.wait_answers(kReportWait);
    size_t grown = test::growth(resident, test::memory_figure("VmRSS"));
    EXPECT_EQ(outcome.incremental, os::x11::IncrSender::kMaxTransfers);
    EXPECT_LT(grown, latin1.size()) << "memory grew by " << grown / kMiB << " MiB";
    std::cout << "[ figures  ] " << outcome.incremental << " STRING requestors: memory grew by "
              << grown / kMiB << " MiB\n";
}

TEST(ClipboardWithoutDisplay, ReadsAreEmptyWritesFailAndTheMonitorReportsNothing) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(ClipboardManager::get_text(), "");
    EXPECT_FALSE(ClipboardManager::set_text("lost"));
    Reports reports;
    ClipboardManager monitor;
    monitor.start_monitor(reports.handler());
    std::this_thread::sleep_for(kQuietTime);
    monitor.stop_monitor();
    EXPECT_TRUE(reports.texts().empty());
}

TEST(ClipboardStop, ReturnsAtOnceWhenNeverStartedAndWhenRepeated) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    auto start = std::chrono::steady_clock::now();
    ClipboardManager never;
    never.stop_monitor();
    ClipboardManager twice;
    twice.start_monitor(nullptr);
    twice.stop_monitor();
    twice.stop_monitor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
