/*
 * Drives the handlers the agent runtime calls on events. Viewer messages go through
 * dispatch_viewer_message to RequestFlags, an input injector, the pasteboard and the file
 * receiver. Clipboard pushes go out to other viewers, and session-count changes, approval requests
 * and tray commands are handled too. Each test checks the effects through flags, recorded calls,
 * files under a temporary home, or captured log lines. Malformed or unknown messages must change
 * nothing and log nothing.
 */
#include "core/runtime_callbacks.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "control/file_transfer_manager.h"
#include "core/process_entry.h"
#include "core/stream_loop.h"
#include "platform/tray_icon.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "unit/core/fakes_support.h"

namespace {

// The values of the RequestFlags atomics after one message has been dispatched.
struct FlagState {
    bool mode_switch;
    int32_t mode;
    bool bitrate_change;
    uint32_t bitrate;
    bool opus;
};

struct DispatchCase {
    const char* name;
    std::vector<uint8_t> message;
    FlagState expected;
};

// The state right after RequestFlags(4000): no request pending, and the target bitrate left at
// 4000 kbps.
constexpr FlagState kUnchanged{false, 0, false, 4000, false};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, SetsTheRequestFlags) {
    const auto& c = GetParam();
    RequestFlags flags(4000);
    // No injector is given, so input events have nowhere to go and only the flags can change.
    std::unique_ptr<IInputInjector> none;
    test::LogCapture log;
    dispatch_viewer_message(ViewerMessageTargets{none, flags}, "s", c.message);
    EXPECT_EQ(flags.mode_switch_requested.load(), c.expected.mode_switch);
    EXPECT_EQ(flags.requested_mode.load(), c.expected.mode);
    EXPECT_EQ(flags.bitrate_change_requested.load(), c.expected.bitrate_change);
    EXPECT_EQ(flags.target_bitrate_kbps.load(), c.expected.bitrate);
    EXPECT_EQ(flags.opus_requested.load(), c.expected.opus);
    EXPECT_TRUE(log.messages().empty());  // dropped messages leave no trace
}

// The first byte picks the handler. A message shorter than its handler needs is dropped. Any
// nonzero mode byte requests mode 1. Only codec byte 1 requests Opus. The bitrate is four
// little-endian bytes: 0x10, 0x27, 0, 0 is 0x2710, which is 10000 kbps.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    testing::Values(
        DispatchCase{"empty", {}, kUnchanged},
        DispatchCase{"video_frame", {0x01, 1, 2}, kUnchanged},
        DispatchCase{"code_07", {0x07, 1}, kUnchanged},
        DispatchCase{"code_13", {0x13, 1}, kUnchanged},
        DispatchCase{"key_exchange", {0x06, 1, 2}, kUnchanged},
        DispatchCase{"mode_too_short", {0x10}, kUnchanged},
        DispatchCase{"mode_2_is_video", {0x10, 2}, {true, 1, false, 4000, false}},
        DispatchCase{"mode_0", {0x10, 0}, {true, 0, false, 4000, false}},
        DispatchCase{"codec_too_short", {0x11}, kUnchanged},
        DispatchCase{"codec_2_is_pcm", {0x11, 2}, kUnchanged},
        DispatchCase{"codec_1_is_opus", {0x11, 1}, {false, 0, false, 4000, true}},
        DispatchCase{"bitrate_short", {0x0E, 0, 0, 0}, kUnchanged},
        DispatchCase{"bitrate_zero", {0x0E, 0, 0, 0, 0}, {false, 0, true, 0, false}},
        DispatchCase{"bitrate_10000", {0x0E, 0x10, 0x27, 0, 0}, {false, 0, true, 10000, false}},
        DispatchCase{"mouse_without_injector", {0x04, 0, 0x80, 0, 0x40, 2, 1, 0, 0}, kUnchanged},
        DispatchCase{"clipboard_too_short", {0x0A, 4, 0, 0, 0, 'a', 'b', 'c'}, kUnchanged},
        DispatchCase{"file_chunk_too_short", {0x0B, 1, 0, 'a'}, kUnchanged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DispatchInput, ParsedEventsReachTheInjectorAndRejectedOnesDoNot) {
    RequestFlags flags(4000);
    auto injector = std::make_unique<test::RecordingInjector>();
    auto* recorder = injector.get();
    // Ownership moves into holder, and recorder keeps a raw pointer for reading the recorded
    // events afterwards.
    std::unique_ptr<IInputInjector> holder = std::move(injector);
    ViewerMessageTargets targets{holder, flags};
    // Bytes 1 and 2 give x in little-endian order: 0x00, 0x80 is 0x8000, which is 32768. Byte 6
    // holds the action.
    dispatch_viewer_message(targets, "s1", {0x04, 0, 0x80, 0, 0x40, 2, 1, 0, 0});
    // 0x41 is virtual key 65.
    dispatch_viewer_message(targets, "s2", {0x05, 0x41, 0, 0, 0, 1});
    dispatch_viewer_message(targets, "s1", {0x04, 0, 0, 0, 0, 0, 4, 0, 0});  // action 4
    dispatch_viewer_message(targets, "s1", {0x05, 0x41, 0, 0, 0});           // 5 bytes
    ASSERT_EQ(recorder->events.size(), 2u);
    // Each with the session it came from, which holds what it presses.
    EXPECT_EQ(recorder->sessions, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(recorder->events[0].type, static_cast<uint8_t>(vtl::InputEventType::MouseDown));
    EXPECT_EQ(recorder->events[0].x, 32768);
    EXPECT_EQ(recorder->events[1].type, static_cast<uint8_t>(vtl::InputEventType::KeyUp));
    EXPECT_EQ(recorder->events[1].vk, 65);
}

TEST(DispatchClipboardAndFiles, ReachThePasteboardAndTheFileReceiver) {
    // With DISPLAY unset the pasteboard cannot be reached, and the home is temporary so that
    // received files land in a scratch directory.
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::ScopedHome home;
    RequestFlags flags(4000);
    std::unique_ptr<IInputInjector> none;
    FileTransferManager files;
    test::LogCapture log;
    ViewerMessageTargets targets{none, flags, &files};
    // Without a display the pasteboard refuses every write.
    dispatch_viewer_message(targets, "s", vtl::Protocol::build_clipboard("abc"));
    // The count in the log line is the length of the text: 3 for "abc".
    EXPECT_EQ(log.count("Clipboard from viewer not set (3 chars): the pasteboard refused it"), 1u);
    EXPECT_EQ(log.count("Clipboard set from viewer"), 0u);
    // 0xff is not valid UTF-8, so this text is refused before it reaches the pasteboard.
    dispatch_viewer_message(targets, "s", vtl::Protocol::build_clipboard("ab\xff"));
    EXPECT_EQ(log.count("Clipboard from viewer refused (3 chars): not valid UTF-8"), 1u);
    dispatch_viewer_message(targets, "s",
                            vtl::Protocol::build_file_chunk("f.txt", 0, 2, {'h', 'i'}));
    // A chunk that holds the whole file, two bytes of two, is written under Downloads/Vantrel in
    // the home directory.
    EXPECT_EQ(test::read_file(home.path() / "Downloads" / "Vantrel" / "f.txt"), "hi");
    // The receiver learns whose chunk it is: the end of that session ends the transfer.
    auto partial = home.path() / "Downloads" / "Vantrel" / "p.txt";
    // One byte of a larger file leaves a partial file on disk.
    dispatch_viewer_message(targets, "s", vtl::Protocol::build_file_chunk("p.txt", 0, 9, {'p'}));
    ASSERT_TRUE(std::filesystem::exists(partial));
    // Ending a different session leaves the transfer alone; only the session that sent the chunk
    // removes the partial file.
    files.end_session("other");
    EXPECT_TRUE(std::filesystem::exists(partial));
    files.end_session("s");
    EXPECT_FALSE(std::filesystem::exists(partial));
}

struct PushCase {
    const char* label;
    // The first number is how many viewers were addressed and the second how many it reached, as
    // the log lines show: {2, 1} gives "1 of 2".
    WsClient::Fanout fanout;  // what the relay client answers
    std::vector<std::string> logged;
};

class PushClipboard : public testing::TestWithParam<PushCase> {};

TEST_P(PushClipboard, LeavesOutTheSendersAndSaysWhomItReached) {
    std::vector<std::vector<uint8_t>> sent;
    std::set<std::string> left_out;
    // Records each message and its exclusion set, and answers with the case's fanout.
    ClipboardSend send = [&](const std::vector<uint8_t>& m, const std::set<std::string>& except) {
        sent.push_back(m);
        left_out = except;
        return GetParam().fanout;
    };
    test::LogCapture log;
    // "s1" is the viewer the text came from, so it must be left out of the push.
    push_clipboard_to_viewers(send, "abc", {"s1"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], vtl::Protocol::build_clipboard("abc"));
    EXPECT_EQ(left_out, std::set<std::string>{"s1"});
    EXPECT_EQ(log.messages(), GetParam().logged);
}

// When no other viewer is addressed, {0, 0}, nothing is logged. Every other result logs one line
// that says how many viewers were reached.
INSTANTIATE_TEST_SUITE_P(
    Table, PushClipboard,
    testing::Values(PushCase{"nobody_else", {0, 0}, {}},
                    PushCase{"all", {2, 2}, {"Clipboard pushed to viewers (3 chars)"}},
                    PushCase{"some",
                             {2, 1},
                             {"Clipboard pushed to 1 of 2 viewers (3 chars): no room to send "
                              "it to the others"}},
                    PushCase{"none",
                             {2, 0},
                             {"Clipboard not pushed to viewers (3 chars): no room to send it "
                              "to any of 2"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SessionCount, TooltipAndNotificationsFollowTheReadyCount) {
    Config config;
    TrayIcon tray;
    test::LogCapture log;
    // Counts 1, 2 and 1 each give the "now viewing" notice, so it appears three times; the fall to
    // 0 gives the "ended" notice once.
    for (int count : {1, 2, 1, 0}) {
        handle_session_count_change(tray, config, count);
    }
    EXPECT_EQ(log.count("[notify] Vantrel: A remote session is now viewing and controlling this "
                        "computer."),
              3u);
    EXPECT_EQ(log.count("[notify] Vantrel: The remote session has ended."), 1u);
}

TEST(Approval, AdmitsWithoutAskingUnlessApprovalIsRequired) {
    Config config;
    EXPECT_TRUE(approve_session_request(config, "s"));
    config.require_approval = true;
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    // Approval is required but no display can ask, so the request is refused.
    EXPECT_FALSE(approve_session_request(config, "s"));  // nobody to ask: refused
}

TEST(TrayCommands, QuitClearsTheRunFlagAndOtherCodesDoNothing) {
    Config config;
    test::LogCapture log;
    // Code 104 changes nothing and logs nothing; code 103 quits.
    handle_tray_command(config, 104);
    EXPECT_TRUE(g_running.load());
    EXPECT_TRUE(log.messages().empty());
    handle_tray_command(config, 103);
    EXPECT_FALSE(g_running.load());
    EXPECT_TRUE(log.contains("Quit requested from tray"));
    // g_running is global, so it is set back for the tests that follow.
    g_running = true;  // the process goes on with other tests
}

TEST(TrayCommands, DashboardAndLogOpenWithTheDefaultApplication) {
    test::TempDir bin;
    auto record = bin.path() / "opened";
    test::write_file(bin.path() / "xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    Config config;
    config.server_url = "https://relay.test/";
    handle_tray_command(config, 101);
    handle_tray_command(config, 102);
    for (int i = 0; i < 250 && test::read_file(record).size() < 35; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each open is a child process of its own, so the two records may come in either order.
    std::istringstream lines(test::read_file(record));
    std::multiset<std::string> opened;
    for (std::string line; std::getline(lines, line);) {
        opened.insert(line);
    }
    // Command 101 opens server_url with "/app/" appended as it stands; command 102 opens the log
    // file.
    EXPECT_EQ(opened, (std::multiset<std::string>{"https://relay.test//app/", "agent.log"}));
}

}  // namespace
