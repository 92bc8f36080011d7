/*
 * Tests drive FileTransferManager through handle_chunk, end_session, its constructor's idle limit
 * and its destructor. Results are judged by the Boolean each chunk returns, the entries of the
 * download folder under a scoped home, and the captured log lines. The FileReceiving fixture gives
 * each test a fresh home, log capture and manager, and parameterised suites turn tables of names,
 * sizes, offsets, idle cases and endings into separate cases. Later helpers cap file size through
 * rlimit, record whether a file existed as each log line was written, and snapshot everything
 * outside the download folder for a randomized test of hostile names.
 */
#include "control/file_transfer_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transport/wire/protocol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Two distinct session ids, so tests can check that transfers of one session never touch those of
// the other.
const std::string kViewer = "viewer-a";
const std::string kOtherViewer = "viewer-b";

// Builds a wire-format file chunk carrying `data` at `offset`, with `total` announced separately;
// since the two are independent, tests can announce more or fewer bytes than they ever send.
Bytes chunk(const std::string& name, uint64_t offset, uint64_t total, const std::string& data) {
    return vtl::Protocol::build_file_chunk(name, offset, total, Bytes(data.begin(), data.end()));
}

// Lists only direct entries and does not follow symlinks, so a link shows up under its own name; a
// missing folder yields an empty set rather than an error.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// Members are built in declaration order and destroyed in reverse, so the manager goes first,
// while the home and the log capture still exist; its shutdown lines are therefore captured too.
class FileReceiving : public testing::Test {
  protected:
    fs::path downloads() const { return home_.path() / "Downloads" / "Vantrel"; }
    // The default content "old" is what the name table later checks to prove that no existing file
    // was overwritten.
    void place_file(const std::string& name, const std::string& content = "old") {
        fs::create_directories(downloads());
        test::write_file(downloads() / name, content);
    }
    // The target need not exist, which is how a dangling link is planted.
    void place_link(const std::string& name, const fs::path& target) {
        fs::create_directories(downloads());
        fs::create_symlink(target, downloads() / name);
    }
    // The whole file in one chunk.
    bool send_file(const std::string& name, const std::string& data = "new data") {
        // Offset 0 with total equal to the data size, so a single accepted call should both start
        // and complete the transfer.
        return files_.handle_chunk(kViewer, chunk(name, 0, data.size(), data));
    }

    test::ScopedHome home_;
    test::LogCapture log_;
    FileTransferManager files_;
};

// What the download folder holds before the tested name is sent.
enum class Before { Nothing, Photo, TwoPhotos, Archive, Notes, DanglingLink, LinkToFile };

struct NameCase {
    const char* label;
    std::string name;
    Before before;
    // For a refused name, handle_chunk must return false and add nothing to the folder.
    std::optional<std::string> created;  // none: refused
    std::string logged;                  // part of a log line of the call
};

class FileNames : public FileReceiving, public testing::WithParamInterface<NameCase> {
  protected:
    void prepare(Before before) {
        switch (before) {
            case Before::Nothing:
                break;
            case Before::Photo:
                place_file("photo.JPG");
                break;
            case Before::TwoPhotos:
                place_file("photo.JPG");
                place_file("photo (1).JPG");
                break;
            case Before::Archive:
                place_file("archive.tar.gz");
                break;
            case Before::Notes:
                place_file("notes");
                break;
            case Before::DanglingLink:
                // The link points at a file that does not exist outside the folder; if a write
                // followed it, planted.txt would appear there, and the check after the send would
                // catch it.
                place_link("x.txt", outside() / "planted.txt");
                break;
            case Before::LinkToFile:
                // The target has content of its own, "kept", which must survive the send of y.txt.
                test::write_file(outside() / "kept.txt", "kept");
                place_link("y.txt", outside() / "kept.txt");
                break;
        }
    }
    // The folder is created on every call, so the returned path always exists.
    fs::path outside() const {
        fs::create_directories(home_.path() / "outside");
        return home_.path() / "outside";
    }
};

TEST_P(FileNames, CreateTheNamedFileInTheDownloadFolderOnly) {
    const NameCase& c = GetParam();
    prepare(c.before);
    // Comparing names before and after the send isolates the entries this one send created,
    // whatever prepare placed there first.
    auto before = names_in(downloads());
    bool taken = send_file(c.name);
    auto added = names_in(downloads());
    for (const auto& name : before) {
        added.erase(name);
    }
    EXPECT_EQ(taken, c.created.has_value());
    if (c.created) {
        EXPECT_EQ(added, std::set<std::string>{*c.created});
        EXPECT_EQ(test::read_file(downloads() / *c.created), "new data");
        EXPECT_TRUE(log_.contains("File transfer complete: "));
    } else {
        EXPECT_TRUE(added.empty());
        // A refused name must not even log a start, so refusal has to happen before any file is
        // opened.
        EXPECT_FALSE(log_.contains("File transfer started"));
    }
    // This check runs on both paths, so the table can pin an exact log fragment for accepted and
    // refused names alike.
    EXPECT_TRUE(log_.contains(c.logged)) << "no log line with " << c.logged;
    // Nothing was written outside, and no existing file was touched.
    EXPECT_FALSE(fs::exists(home_.path() / "outside" / "planted.txt"));
    for (const auto& name : before) {
        // Links are skipped because read_file would follow them, and the dangling link has nothing
        // to read.
        if (!fs::is_symlink(downloads() / name)) {
            EXPECT_EQ(test::read_file(downloads() / name), "old") << name;
        }
    }
    if (c.before == Before::LinkToFile) {
        EXPECT_EQ(test::read_file(home_.path() / "outside" / "kept.txt"), "kept");
    }
}

// 251 'n' plus ".txt" makes 255 bytes; the 256_bytes row adds one more 'n' and expects the open to
// fail and the chunk to be refused.
const std::string k255(251, 'n');  // with ".txt": the longest name the folder can hold

// The table shows that only the last path component is kept ("../../x.txt" becomes x.txt) and that
// blocked extensions match case-insensitively. A leading dot or a trailing dot means no blocked
// extension. A number goes before the last extension only ("archive.tar (1).gz"), and empty,
// slash-ended, "." and ".." names are always numbered. Links count as taken names. A zero byte
// refuses the name, and control characters are kept in the file name but escaped in the log.
INSTANTIATE_TEST_SUITE_P(
    Table, FileNames,
    testing::Values(
        NameCase{"traversal", "../../x.txt", Before::Nothing, "x.txt", "/Vantrel/x.txt (8 bytes)"},
        NameCase{"absolute_path", "/tmp/a/b.pdf", Before::Nothing, "b.pdf", "/b.pdf"},
        NameCase{"blocked_upper_case", "Setup.EXE", Before::Nothing, std::nullopt,
                 "Rejecting blocked file type: Setup.EXE"},
        NameCase{"blocked_mixed_case", "dir/notes.Js", Before::Nothing, std::nullopt,
                 "Rejecting blocked file type: notes.Js"},
        NameCase{"last_extension_counts", "archive.tar.gz", Before::Nothing, "archive.tar.gz",
                 "archive.tar.gz"},
        NameCase{"leading_dot_is_no_extension", ".exe", Before::Nothing, ".exe", "/.exe"},
        NameCase{"trailing_dot_extension", "report.exe.", Before::Nothing, "report.exe.",
                 "report.exe."},
        NameCase{"taken_name", "photo.JPG", Before::Photo, "photo (1).JPG", "photo (1).JPG"},
        NameCase{"two_taken", "photo.JPG", Before::TwoPhotos, "photo (2).JPG", "photo (2).JPG"},
        NameCase{"number_before_last_extension", "archive.tar.gz", Before::Archive,
                 "archive.tar (1).gz", "archive.tar (1).gz"},
        NameCase{"no_extension", "notes", Before::Notes, "notes (1)", "notes (1)"},
        NameCase{"empty_name", "", Before::Nothing, " (1)", "/ (1)"},
        NameCase{"ends_in_slash", "a/b/", Before::Nothing, " (1)", "/ (1)"},
        NameCase{"dot", ".", Before::Nothing, ". (1)", "/. (1)"},
        NameCase{"dot_dot", "..", Before::Nothing, ".. (1)", "/.. (1)"},
        NameCase{"dangling_link_is_taken", "x.txt", Before::DanglingLink, "x (1).txt", "x (1).txt"},
        NameCase{"link_to_a_file_is_taken", "y.txt", Before::LinkToFile, "y (1).txt", "y (1).txt"},
        NameCase{"255_bytes", k255 + ".txt", Before::Nothing, k255 + ".txt", "File transfer"},
        NameCase{"256_bytes", k255 + "n.txt", Before::Nothing, std::nullopt, "Cannot open"},
        NameCase{"zero_byte", std::string("a\0b.txt", 7), Before::Nothing, std::nullopt,
                 "a\\x00b.txt"},
        NameCase{"control_characters", "line\nbreak\x1b[31m.txt", Before::Nothing,
                 "line\nbreak\x1b[31m.txt", "line\\nbreak\\x1b[31m.txt"}),
    [](const auto& info) { return std::string(info.param.label); });

// The base name plus "(1)" through "(999)" fills 1000 names; the expected refusal shows the
// numbering stops there, and the count stays at 1000 with no new file.
TEST_F(FileReceiving, WhenEveryNumberedNameIsTakenTheChunkIsRefused) {
    place_file("full.txt");
    for (int n = 1; n <= 999; ++n) {
        place_file("full (" + std::to_string(n) + ").txt");
    }
    EXPECT_FALSE(send_file("full.txt"));
    EXPECT_EQ(names_in(downloads()).size(), 1000u);
    EXPECT_TRUE(
        log_.contains("Rejecting file transfer full.txt: the name and all its numbered "
                      "names are taken"));
}

struct SizeCase {
    const char* label;
    uint64_t total;
    bool taken;
    std::string logged;
};

class FileSizes : public FileReceiving, public testing::WithParamInterface<SizeCase> {};

// Each case sends an empty chunk with only the announced total: 0 completes at once, 0x80000000
// (2147483648 bytes) is accepted, and one byte more is refused with the cap in the log.
TEST_P(FileSizes, AreCappedAtTwoGibibytes) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(files_.handle_chunk(kViewer, chunk("f.bin", 0, c.total, "")), c.taken);
    EXPECT_TRUE(log_.contains(c.logged)) << "no log line with " << c.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSizes,
    testing::Values(SizeCase{"zero", 0, true, "File transfer complete: "},
                    SizeCase{"cap", 0x80000000, true, "(2147483648 bytes)"},
                    SizeCase{"above_cap", 0x80000001, false,
                             "Rejecting file transfer f.bin: 2147483649 bytes exceeds cap"}),
    [](const auto& info) { return std::string(info.param.label); });

// A zero-byte transfer is whole as soon as it starts, so exactly two log lines, started then
// complete, come from one call and an empty file stays behind.
TEST_F(FileReceiving, AnEmptyFileStartsAndCompletesInOneCall) {
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("empty.txt", 0, 0, "")));
    auto path = (downloads() / "empty.txt").string();
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"File transfer started: " + path + " (0 bytes)",
                                        "File transfer complete: " + path + " (0 bytes)"}));
    EXPECT_EQ(fs::file_size(path), 0u);
}

// The second chunk sits at the count received so far (8) and is accepted although 8 + 8 exceeds
// the announced 10; completion is logged at the 16 bytes actually received. The chunk at 16 then
// finds no open transfer and returns true without writing.
TEST_F(FileReceiving, ChunksAtTheCountReceivedAreAppendedAlsoPastTheAnnouncedSize) {
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("o.bin", 0, 10, "12345678")));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("o.bin", 8, 10, "abcdefgh")));  // overshoots
    EXPECT_EQ(test::read_file(downloads() / "o.bin"), "12345678abcdefgh");
    EXPECT_TRUE(log_.contains("File transfer complete: " + (downloads() / "o.bin").string() +
                              " (16 bytes)"));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("o.bin", 16, 10, "late")));  // no open transfer
    EXPECT_EQ(test::read_file(downloads() / "o.bin"), "12345678abcdefgh");
}

// One case per position of a third chunk that does not follow the 8 bytes already received.
struct OffsetCase {
    const char* label;
    uint64_t offset;  // of the third chunk, after 8 bytes
};

class WrongOffsets : public FileReceiving, public testing::WithParamInterface<OffsetCase> {};

// Nothing tells which bytes of such a file are the viewer's: it is never logged complete.
TEST_P(WrongOffsets, EndTheTransferAndRemoveItsPartialFile) {
    const OffsetCase& c = GetParam();
    auto path = (downloads() / "o.bin").string();
    // A 12-byte transfer is opened and fed 4 + 4 bytes, so the next expected offset is 8.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("o.bin", 0, 12, "1234")));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("o.bin", 4, 12, "5678")));
    EXPECT_FALSE(files_.handle_chunk(kViewer, chunk("o.bin", c.offset, 12, "abcd")));
    EXPECT_TRUE(log_.contains("File transfer abandoned: " + path + " (8 of 12 bytes), a chunk " +
                              "came at offset " + std::to_string(c.offset) +
                              " instead of 8; partial file removed"));
    // The transfer is gone, so even the correct offset now returns true but writes nothing, and
    // the removed file is not recreated.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("o.bin", 8, 12, "abcd")));  // dropped
    EXPECT_TRUE(names_in(downloads()).empty());
    EXPECT_FALSE(log_.contains("File transfer complete"));
}

INSTANTIATE_TEST_SUITE_P(Table, WrongOffsets,
                         testing::Values(OffsetCase{"sent_again", 4}, OffsetCase{"gap", 12},
                                         OffsetCase{"far_past_the_end", 99999}),
                         [](const auto& info) { return std::string(info.param.label); });

// The viewer starts the file over: the bytes it sent before go, the new ones make the file.
TEST_F(FileReceiving, ARestartFromOffsetZeroStartsTheFileOver) {
    auto path = (downloads() / "report.pdf").string();
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("report.pdf", 0, 8, "AAAA")));
    // An offset 0 chunk on an open transfer abandons it and removes its file first, so the new
    // transfer reuses the plain name instead of getting "(1)", as the later check of the folder
    // shows.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("report.pdf", 0, 8, "BBBB")));
    EXPECT_TRUE(log_.contains("File transfer abandoned: " + path +
                              " (4 of 8 bytes), restarted from offset 0; partial file removed"));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("report.pdf", 4, 8, "BBBB")));
    EXPECT_EQ(names_in(downloads()), std::set<std::string>{"report.pdf"});
    EXPECT_EQ(test::read_file(path), "BBBBBBBB");
    EXPECT_TRUE(log_.contains("File transfer complete: " + path + " (8 bytes)"));
}

// The over-cap restart still abandons the open 8-byte transfer before the cap refuses the new one,
// leaving no transfer open and no file.
TEST_F(FileReceiving, ARefusedRestartStillEndsTheOpenTransfer) {
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("report.pdf", 0, 8, "AAAA")));
    EXPECT_FALSE(files_.handle_chunk(kViewer, chunk("report.pdf", 0, 0x80000001, "BBBB")));
    EXPECT_TRUE(log_.contains("(4 of 8 bytes), restarted from offset 0; partial file removed"));
    EXPECT_TRUE(log_.contains("Rejecting file transfer report.pdf: 2147483649 bytes exceeds cap"));
    // No transfer is open any more, so this chunk returns true but is dropped.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("report.pdf", 4, 8, "AAAA")));  // dropped
    EXPECT_TRUE(names_in(downloads()).empty());
}

// Neither viewer's chunks reach the other's file, nor cut its transfer short.
TEST_F(FileReceiving, TransfersOfOneNameFromTwoSessionsMakeTwoFiles) {
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("report.pdf", 0, 8, "AAAA")));
    // The other session has no open transfer of this name, so its offset 4 chunk is dropped and
    // returns true; viewer-a's file is not written.
    EXPECT_TRUE(files_.handle_chunk(kOtherViewer, chunk("report.pdf", 4, 8, "XXXX")));  // dropped
    // Refused for the cap; the final check on "abandoned" shows that this does not end viewer-a's
    // transfer, because transfers are kept per session.
    EXPECT_FALSE(files_.handle_chunk(kOtherViewer, chunk("report.pdf", 0, 0x80000001, "")));
    // viewer-a's partial file holds report.pdf, so this session's transfer is numbered to report
    // (1).pdf.
    EXPECT_TRUE(files_.handle_chunk(kOtherViewer, chunk("report.pdf", 0, 8, "BBBB")));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("report.pdf", 4, 8, "AAAA")));
    EXPECT_TRUE(files_.handle_chunk(kOtherViewer, chunk("report.pdf", 4, 8, "BBBB")));
    EXPECT_EQ(names_in(downloads()), (std::set<std::string>{"report.pdf", "report (1).pdf"}));
    EXPECT_EQ(test::read_file(downloads() / "report.pdf"), "AAAAAAAA");
    EXPECT_EQ(test::read_file(downloads() / "report (1).pdf"), "BBBBBBBB");
    EXPECT_EQ(log_.count("File transfer complete: "), 2u);
    EXPECT_FALSE(log_.contains("abandoned"));
}

TEST_F(FileReceiving, AnEndedSessionLosesItsOpenTransfersAtOnce) {
    // Each of the three viewer-a transfers announces more than it sends except done.bin, whose 1
    // byte completes it at once.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("a1.bin", 0, 10, "a")));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("a2.bin", 0, 10, "aa")));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("done.bin", 0, 1, "d")));
    EXPECT_TRUE(files_.handle_chunk(kOtherViewer, chunk("b.bin", 0, 10, "b")));
    // An unknown session id must change nothing.
    files_.end_session("viewer-unknown");
    EXPECT_EQ(names_in(downloads()),
              (std::set<std::string>{"a1.bin", "a2.bin", "b.bin", "done.bin"}));
    files_.end_session(kViewer);
    EXPECT_EQ(names_in(downloads()), (std::set<std::string>{"b.bin", "done.bin"}));
    // The received counts, 1 and 2, are the lengths of "a" and "aa" sent above.
    for (const auto& [name, received] : {std::pair{"a1.bin", 1}, std::pair{"a2.bin", 2}}) {
        EXPECT_TRUE(log_.contains("File transfer abandoned: " + (downloads() / name).string() +
                                  " (" + std::to_string(received) +
                                  " of 10 bytes), its session ended; partial file removed"))
            << name;
    }
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("a1.bin", 1, 10, "late")));  // dropped
    EXPECT_FALSE(fs::exists(downloads() / "a1.bin"));
    // The other session's transfer goes on.
    EXPECT_TRUE(files_.handle_chunk(kOtherViewer, chunk("b.bin", 1, 10, "123456789")));
    EXPECT_EQ(test::read_file(downloads() / "b.bin"), "b123456789");
}

// The inner braces destroy the manager before the checks, so its destructor must drop the open
// half.txt with the shutdown reason and keep the completed whole.txt.
TEST(FileReceivingEnd, TheManagersEndRemovesPartialFilesAndKeepsWholeOnes) {
    test::ScopedHome home;
    test::LogCapture log;
    auto downloads = home.path() / "Downloads" / "Vantrel";
    {
        FileTransferManager files;
        ASSERT_TRUE(files.handle_chunk(kViewer, chunk("whole.txt", 0, 5, "whole")));
        ASSERT_TRUE(files.handle_chunk(kViewer, chunk("half.txt", 0, 10, "half")));
        ASSERT_TRUE(fs::exists(downloads / "half.txt"));
    }
    EXPECT_EQ(names_in(downloads), std::set<std::string>{"whole.txt"});
    EXPECT_EQ(test::read_file(downloads / "whole.txt"), "whole");
    EXPECT_TRUE(log.contains("File transfer abandoned: " + (downloads / "half.txt").string() +
                             " (4 of 10 bytes), the agent is shutting down; partial file "
                             "removed"));
}

// The person at the host moved the partial file away and put another under its name.
TEST_F(FileReceiving, AFileThatTookThePartialFilesNameIsLeftAlone) {
    // The test requires the manager to tell its own partial file from another file placed under
    // the same name: ending the session must delete neither, and must log no failed removal.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("moved.txt", 0, 10, "part")));
    fs::rename(downloads() / "moved.txt", home_.path() / "kept.txt");
    test::write_file(downloads() / "moved.txt", "someone else's");
    files_.end_session(kViewer);
    EXPECT_EQ(test::read_file(downloads() / "moved.txt"), "someone else's");
    EXPECT_EQ(test::read_file(home_.path() / "kept.txt"), "part");
    EXPECT_FALSE(log_.contains("Cannot remove"));
}

TEST_F(FileReceiving, AMalformedMessageChangesNothing) {
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("open.txt", 0, 100, "part")));
    // Clearing the log leaves only lines the malformed messages might produce, and the expectation
    // is none.
    log_.clear();
    Bytes truncated = chunk("open.txt", 4, 100, "more");
    truncated.pop_back();  // data_len now runs past the end
    Bytes short_header = chunk("x.txt", 0, 1, "");
    // The message is cut off inside its header.
    short_header.resize(3 + 5 + 19);
    Bytes wrong_type = chunk("y.txt", 0, 1, "y");
    // The first byte is changed so the message no longer carries the type byte build_file_chunk
    // wrote.
    wrong_type[0] = 0x0A;
    for (const Bytes& message : {truncated, short_header, wrong_type, Bytes{0x0B, 5}}) {
        // Every malformed message returns false; none may start, end or touch a transfer.
        EXPECT_FALSE(files_.handle_chunk(kViewer, message));
    }
    EXPECT_TRUE(log_.messages().empty());
    EXPECT_EQ(names_in(downloads()), std::set<std::string>{"open.txt"});
    // The open transfer survived, still expecting offset 4, so the real chunk appends.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("open.txt", 4, 100, "more")));
    EXPECT_EQ(test::read_file(downloads() / "open.txt"), "partmore");
}

// Opens `count` transfers of one session, named after it; false when one is refused.
bool open_transfers(FileTransferManager& files, const std::string& session, int count) {
    // handle_chunk is evaluated before `&& all`, so every transfer is attempted even after an
    // earlier refusal. Each announces 10 bytes and sends 1, so all stay open.
    bool all = true;
    for (int i = 0; i < count; ++i) {
        all = files.handle_chunk(session, chunk(session + "-" + std::to_string(i), 0, 10, "x")) &&
              all;
    }
    return all;
}

TEST_F(FileReceiving, EachSessionHoldsAtMostSixteenOpenTransfers) {
    // Sixteen open transfers fill viewer-a's limit, so a seventeenth is refused before any file is
    // created.
    ASSERT_TRUE(open_transfers(files_, kViewer, 16));
    EXPECT_FALSE(files_.handle_chunk(kViewer, chunk("a16", 0, 10, "x")));
    EXPECT_TRUE(log_.contains(
        "Rejecting file transfer a16: 16 transfers of session viewer-a are open already"));
    EXPECT_FALSE(fs::exists(downloads() / "a16"));
    // The other viewers are not kept out.
    EXPECT_TRUE(files_.handle_chunk(kOtherViewer, chunk("b.txt", 0, 3, "abc")));
    EXPECT_EQ(test::read_file(downloads() / "b.txt"), "abc");
    // viewer-b's b.txt completed, so it holds no slot; sixteen more open transfers fit its own
    // limit.
    EXPECT_TRUE(open_transfers(files_, kOtherViewer, 16));
    // A completed transfer frees its slot; so does the end of the session.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("viewer-a-0", 1, 10, "123456789")));
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("a16", 0, 10, "x")));
    EXPECT_FALSE(files_.handle_chunk(kViewer, chunk("a17", 0, 10, "x")));
    files_.end_session(kViewer);
    // Ending the session frees all sixteen slots. viewer-a-0 already exists whole, so the reopened
    // transfer gets a numbered name and still succeeds.
    EXPECT_TRUE(open_transfers(files_, kViewer, 16));
}

TEST_F(FileReceiving, AllSessionsTogetherHoldAtMostSixtyFourOpenTransfers) {
    // Four sessions of sixteen open transfers each reach the global limit of 64 while no session
    // exceeds its own.
    for (const char* session : {"s1", "s2", "s3", "s4"}) {
        ASSERT_TRUE(open_transfers(files_, session, 16)) << session;
    }
    EXPECT_FALSE(files_.handle_chunk("s5", chunk("late", 0, 10, "x")));
    EXPECT_TRUE(log_.contains("Rejecting file transfer late: 64 transfers are open already"));
    EXPECT_FALSE(fs::exists(downloads() / "late"));
    // Ending s1 frees its 16 slots, so the previously refused s5 transfer now fits.
    files_.end_session("s1");
    EXPECT_TRUE(files_.handle_chunk("s5", chunk("late", 0, 10, "x")));
}

// Sessions end on the relay thread while the idle reaper runs on its own.
TEST(FileReceivingThreads, SessionsEndWhileChunksArriveAndTheReaperRuns) {
    test::ScopedHome home;
    auto logger = spdlog::default_logger();
    auto level = logger->level();
    logger->set_level(spdlog::level::off);
    {
        FileTransferManager files(1ms);
        std::atomic<bool> done{false};
        std::thread ender([&] {
            while (!done) {
                files.end_session(kViewer);
                std::this_thread::yield();
            }
        });
        for (int i = 0; i < 2000; ++i) {
            std::string name = "t" + std::to_string(i % 20);
            // Even rounds are started by viewer-a and odd ones by viewer-b, yet the second half
            // always comes from viewer-a, so odd rounds leave viewer-b transfers open to be reaped
            // or removed at shutdown.
            files.handle_chunk(i % 2 == 0 ? kViewer : kOtherViewer, chunk(name, 0, 8, "1234"));
            files.handle_chunk(kViewer, chunk(name, 4, 8, "5678"));
        }
        done = true;
        ender.join();
    }
    logger->set_level(level);
    // Every file left is whole: whatever ended early was removed.
    for (const auto& entry : fs::directory_iterator(home.path() / "Downloads" / "Vantrel")) {
        EXPECT_EQ(test::read_file(entry.path()), "12345678") << entry.path();
    }
}

TEST(FileReceivingIdle, ATransferThatStallsIsClosedAndItsPartialFileRemoved) {
    test::ScopedHome home;
    test::LogCapture log;
    // A 200 ms idle limit, with up to 10 s of waiting for the reaper to remove the file and log
    // the timeout.
    FileTransferManager files(200ms);
    auto path = home.path() / "Downloads" / "Vantrel" / "stalled.bin";
    ASSERT_TRUE(files.handle_chunk(kViewer, chunk("stalled.bin", 0, 100, "part")));
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(test::wait_until(10s, [&] { return !fs::exists(path); }))
        << "the stalled transfer's file is still there";
    EXPECT_TRUE(test::wait_until(10s, [&] {
        return log.contains("File transfer timed out: " + path.string() +
                            " (4 of 100 bytes); partial file removed");
    }));
    // After the timeout no transfer is open, so this chunk returns true but does not recreate the
    // file.
    EXPECT_TRUE(files.handle_chunk(kViewer, chunk("stalled.bin", 4, 100, "more")));  // dropped
    EXPECT_FALSE(fs::exists(path));
}

struct IdleCase {
    const char* label;
    std::string name;
    uint64_t offset;    // of the chunks that follow the first
    std::string bytes;  // each of them carries
    bool times_out;
};

class IdleProgress : public testing::TestWithParam<IdleCase> {};

// Chunks come far more often than the idle limit; only those with bytes keep the slot.
TEST_P(IdleProgress, OnlyBytesKeepATransferOpen) {
    const IdleCase& c = GetParam();
    test::ScopedHome home;
    test::LogCapture log;
    FileTransferManager files(300ms);
    ASSERT_TRUE(files.handle_chunk(kViewer, chunk(c.name, 0, 100, "part")));
    uint64_t offset = c.offset;
    const auto until = std::chrono::steady_clock::now() + (c.times_out ? 10s : 1s);
    while (std::chrono::steady_clock::now() < until && !log.contains("File transfer timed out")) {
        // Every chunk must be accepted, including the empty restarts, so the timeout can come only
        // from the reaper.
        ASSERT_TRUE(files.handle_chunk(kViewer, chunk(c.name, offset, 100, c.bytes)));
        offset += c.offset == 0 ? 0 : c.bytes.size();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(log.contains("File transfer timed out"), c.times_out)
        << (c.times_out ? "the transfer was never timed out" : "bytes did not count as progress");
}

INSTANTIATE_TEST_SUITE_P(Table, IdleProgress,
                         testing::Values(IdleCase{"empty_chunks", "e.bin", 4, "", true},
                                         IdleCase{"empty_restarts", "r.bin", 0, "", true},
                                         IdleCase{"a_byte_each", "b.bin", 4, "b", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The disk fills up: the process may write no more than `limit` bytes to any file.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit now = previous_;
        // Only the soft limit changes; the hard limit in `previous_` is kept.
        now.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit previous_{};
    sighandler_t old_handler_;
};

TEST_F(FileReceiving, AFailedWriteLeavesNoPartialFileAndNoCompletion) {
    FileSizeLimit limit(4096);
    const std::string block(4096, 'b');
    // The first block fits the 4096-byte limit exactly; the second one cannot be written, so the
    // manager must refuse it, remove the file and log the write failure.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("big.bin", 0, 3 * 4096, block)));
    EXPECT_FALSE(files_.handle_chunk(kViewer, chunk("big.bin", 4096, 3 * 4096, block)));
    EXPECT_FALSE(fs::exists(downloads() / "big.bin"));
    EXPECT_TRUE(log_.contains("Cannot write " + (downloads() / "big.bin").string()));
    EXPECT_FALSE(log_.contains("File transfer complete"));
    // The failed transfer is closed, so this chunk returns true but nothing is recreated.
    EXPECT_TRUE(files_.handle_chunk(kViewer, chunk("big.bin", 8192, 3 * 4096, block)));  // dropped
    EXPECT_FALSE(fs::exists(downloads() / "big.bin"));
}

// Notes, with every log line, whether a file was there as the line was written; attached to
// the default logger for its scope.
class FileAtEachLine {
  public:
    // Adds a recording sink to the default logger for the object's lifetime; the destructor
    // removes that same sink and expects to find it there.
    explicit FileAtEachLine(fs::path path) : sink_(std::make_shared<Sink>(std::move(path))) {
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    ~FileAtEachLine() {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), sink_));
    }
    // Whether the file was there at the first line with `text`; none before such a line.
    std::optional<bool> at_line_with(const std::string& text) const {
        std::lock_guard lock(sink_->lines_mutex);
        for (const auto& [line, there] : sink_->lines) {
            if (line.find(text) != std::string::npos) {
                return there;
            }
        }
        return std::nullopt;
    }

  private:
    // base_sink's own mutex serializes sink_it_. lines_mutex also guards `lines` against
    // at_line_with, which the test thread calls while other threads, such as the idle reaper, log.
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        explicit Sink(fs::path watched) : path(std::move(watched)) {}
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Checked before the lock and at the moment the line is written, so the flag reflects
            // the file's state exactly when a reader could first see the line.
            bool there = fs::exists(path);
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(std::string(msg.payload.data(), msg.payload.size()), there);
        }
        void flush_() override {}
        const fs::path path;
        mutable std::mutex lines_mutex;
        std::vector<std::pair<std::string, bool>> lines;
    };
    std::shared_ptr<Sink> sink_;
};

// The ways an open transfer can end with its partial file removed.
enum class Ending { SessionEnds, Restart, Shutdown, Idle, WriteFails };

class EndingLines : public testing::TestWithParam<Ending> {};

// Whoever reads the line that tells of a partial file's removal finds the file gone.
TEST_P(EndingLines, ComeAfterThePartialFileIsGone) {
    test::ScopedHome home;
    test::LogCapture log;  // lowers the logger's level to debug, so every line is seen
    const fs::path path = home.path() / "Downloads" / "Vantrel" / "e.bin";
    const std::string block(4096, 'e');
    FileAtEachLine lines(path);
    // Empty except in WriteFails, so the size limit covers only the failing write.
    std::optional<FileSizeLimit> full_disk;
    {
        // Only the idle case uses a short limit; 60 s keeps the reaper out of the other cases.
        FileTransferManager files(GetParam() == Ending::Idle ? 100ms : 60s);
        ASSERT_TRUE(files.handle_chunk(kViewer, chunk("e.bin", 0, 3 * 4096, block)));
        switch (GetParam()) {
            case Ending::SessionEnds:
                files.end_session(kViewer);
                break;
            case Ending::Restart:
                files.handle_chunk(kViewer, chunk("e.bin", 0, 3 * 4096, block));
                break;
            // The destructor at the end of the braces ends the transfer.
            case Ending::Shutdown:
                break;
            case Ending::Idle:
                EXPECT_TRUE(test::wait_until(10s, [&] {
                    return lines.at_line_with("partial file removed").has_value();
                })) << "no line about the stalled transfer's end";
                break;
            case Ending::WriteFails:
                full_disk.emplace(4096);
                files.handle_chunk(kViewer, chunk("e.bin", 4096, 3 * 4096, block));
                // The limit is lifted right after the failing write, so later file operations and
                // teardown run without it.
                full_disk.reset();
                break;
        }
    }
    EXPECT_EQ(lines.at_line_with("partial file removed"), std::optional<bool>(false));
    EXPECT_FALSE(fs::exists(path));
}

std::string ending_name(const testing::TestParamInfo<Ending>& info) {
    static const char* const kNames[] = {"session_ends", "restart", "shutdown", "idle",
                                         "write_fails"};
    // Indexes the array by the enum's value, so the names must stay in the enum's declaration
    // order.
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, EndingLines,
                         testing::Values(Ending::SessionEnds, Ending::Restart, Ending::Shutdown,
                                         Ending::Idle, Ending::WriteFails),
                         ending_name);

// Every entry below `root` but the download folder's, with what it holds.
std::map<std::string, std::string> snapshot_outside(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        std::string what = it->is_symlink()        ? "link " + fs::read_symlink(it->path()).string()
                           : it->is_regular_file() ? test::read_file(it->path())
                                                   : "folder";
        entries[it->path().string()] = what;
    }
    return entries;
}

// A name has 0 to 40 parts, or 120 in one draw out of ten. Each part is a random byte from 1 to
// 255 with probability 3/10, or otherwise one of the pieces. In one draw out of ten a zero byte is
// inserted in the middle, and that insertion is the only source of zero bytes.
std::string hostile_name(std::mt19937& random) {
    static const std::vector<std::string> pieces = {
        "/",  "/",    ".",    "..",   "../",      "a", "Z", " ",     " (1)", ".txt", ".EXE", "\n",
        "\r", "\x1b", "\x7f", "\xff", "\xc3\xa9", "~", "-", "$HOME", "\\",   "*",    ":"};
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 40);
    std::string name;
    int parts = kind(random) == 0 ? 120 : length(random);  // now and then far too long
    for (int i = 0; i < parts; ++i) {
        if (kind(random) < 3) {
            name.push_back(static_cast<char>(byte(random)));
        } else {
            name += pieces[piece(random)];
        }
    }
    if (kind(random) == 0) {
        name.insert(name.size() / 2, 1, '\0');
    }
    return name;
}

TEST(FileReceivingProperty, HostileNamesWriteNothingOutsideAndReplaceNothing) {
    test::ScopedHome home;
    auto downloads = home.path() / "Downloads" / "Vantrel";
    // The files outside, the sibling next to the download folder, the pre-existing names and the
    // two links planted inside are all targets that a name must not reach or replace.
    fs::create_directories(downloads);
    fs::create_directories(home.path() / "outside" / "deeper");
    test::write_file(home.path() / "outside" / "secret", "secret");
    test::write_file(home.path() / "Downloads" / "sibling", "sibling");
    std::map<std::string, std::string> existing;
    for (const std::string name : {"a", "a (1)", ".txt", "..txt", " (1)", "Z.txt"}) {
        test::write_file(downloads / name, "existing " + name);
        existing[name] = "existing " + name;
    }
    // One link is dangling and one points at the secret file; writing through either would change
    // the snapshot outside.
    fs::create_symlink(home.path() / "outside" / "planted", downloads / "aa");
    fs::create_symlink(home.path() / "outside" / "secret", downloads / "a.txt");
    auto outside_before = snapshot_outside(home.path(), downloads);

    auto logger = spdlog::default_logger();
    auto level = logger->level();
    logger->set_level(spdlog::level::off);
    // A fixed seed makes every run send the same names.
    std::mt19937 random(20261215);
    size_t taken = 0;
    {
        FileTransferManager files;
        for (int i = 0; i < 10000; ++i) {
            // Total 1 and data "x" complete each accepted transfer at once, freeing its slot, so
            // the per-session limit never refuses any of the 10000 names.
            taken += files.handle_chunk(kViewer, chunk(hostile_name(random), 0, 1, "x")) ? 1 : 0;
        }
    }
    logger->set_level(level);

    EXPECT_EQ(snapshot_outside(home.path(), downloads), outside_before);
    size_t created = 0;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        auto name = entry.path().filename().string();
        // Pre-existing files must keep their content, the only links must be the two that were
        // planted, and every other entry must be a regular file holding the single byte "x".
        if (existing.count(name) != 0) {
            EXPECT_EQ(test::read_file(entry.path()), existing[name]) << "replaced: " << name;
        } else if (entry.is_symlink()) {
            EXPECT_TRUE(name == "aa" || name == "a.txt") << "a link appeared: " << name;
        } else {
            EXPECT_TRUE(entry.is_regular_file()) << "not a file: " << name;
            EXPECT_EQ(test::read_file(entry.path()), "x") << name;
            ++created;
        }
    }
    // One new file per accepted chunk: none were merged and none were refused after a file had
    // been created.
    EXPECT_EQ(created, taken);
    EXPECT_GT(taken, 5000u);  // the names were hostile, not all refused
}

}  // namespace
