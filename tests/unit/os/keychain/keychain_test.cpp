/*
 * Tests os::keychain, a store of named secrets kept in one file under HOME/Library/Keychains. The
 * Keychain fixture's ScopedHome gives each test its own HOME. The tests check that secrets of any
 * bytes round-trip, that items are kept apart by name, and that the folder and file get modes 0700
 * and 0600. Links, other users' files and unreadable or newer stores are refused without changing
 * them. Other tests check that a failed write keeps the old store, that the folder is synced after
 * the rename (traced with strace on a child run of this binary), and that copies left by stores
 * killed at their rename are removed.
 */
#include "os/keychain/keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/posix/folder_lock.h"
#include "support/log_capture.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"

// Passed to posix_spawnp so the traced child inherits the variables set with ScopedEnv.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// lstat reports a link's own mode, not its target's; the mask keeps the permission and special
// bits. A failed lstat fails the test and gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class Keychain : public testing::Test {
  protected:
    // Gives each test its own HOME, so every store lives in a fresh folder.
    test::ScopedHome home_;
    fs::path folder() const { return home_.path() / "Library" / "Keychains"; }
};

TEST_F(Keychain, StoreLivesUnderTheHomeLibrary) {
    EXPECT_EQ(os::keychain::store_path(), folder() / "vantrel-agent.keychain");
}

TEST_F(Keychain, SecretsOfAnyBytesComeBackUnchanged) {
    // Includes an empty secret, one with an embedded NUL whose length 29 is given explicitly so
    // the string does not end at the NUL, bytes that are not UTF-8, and a 100,000-byte secret.
    const std::string secrets[] = {
        "eyJhbGciOiJIUzI1NiJ9.payload.signature",
        "",
        std::string("with\0nul\nnewline and spaces\r\t", 29),
        "\xFF\xFE non-UTF-8 \xC3",
        std::string(100'000, 'k'),
    };
    for (const std::string& secret : secrets) {
        // The same item name is used each time, so each store replaces the one before.
        ASSERT_TRUE(os::keychain::store("item", secret));
        EXPECT_EQ(os::keychain::find("item"), secret) << "secret of " << secret.size() << " bytes";
    }
}

TEST_F(Keychain, ItemsAreKeptApartAndReplacedByName) {
    ASSERT_TRUE(os::keychain::store("first", "one"));
    // Names may hold spaces and newlines and still stay apart from other items.
    ASSERT_TRUE(os::keychain::store("second item\n", "two"));
    ASSERT_TRUE(os::keychain::store("first", "uno"));
    EXPECT_EQ(os::keychain::find("first"), "uno");
    EXPECT_EQ(os::keychain::find("second item\n"), "two");
    // An item never stored gives nullopt.
    EXPECT_EQ(os::keychain::find("third"), std::nullopt);
}

TEST_F(Keychain, ItemNamesNeverBecomePaths) {
    // An item name with .. parts is kept inside the one store file: nothing appears outside the
    // folder, and the folder holds only the store.
    ASSERT_TRUE(os::keychain::store("../../escape", "s"));
    EXPECT_EQ(os::keychain::find("../../escape"), "s");
    EXPECT_FALSE(fs::exists(home_.path() / "escape"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(Keychain, OnlyTheUserCanReadTheStore) {
    mode_t old_mask = ::umask(0);  // a permissive umask must not loosen the modes
    bool stored = os::keychain::store("item", "secret");
    ::umask(old_mask);
    ASSERT_TRUE(stored);
    // The folder is 0700 and the store 0600 even though the umask above was 0.
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(os::keychain::store_path()), 0600u);
}

TEST_F(Keychain, LooseFolderIsRestricted) {
    fs::create_directories(folder());
    // perms::all is 0777; store tightens the folder to 0700 before writing.
    fs::permissions(folder(), fs::perms::all);
    ASSERT_TRUE(os::keychain::store("item", "secret"));
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(Keychain, FolderThatIsALinkIsRefused) {
    test::TempDir elsewhere;
    fs::create_directories(folder().parent_path());
    // The Keychains folder itself is made a symlink to another directory.
    fs::create_directory_symlink(elsewhere.path(), folder());
    test::LogCapture log;
    EXPECT_FALSE(os::keychain::store("item", "secret"));
    // Nothing was written through the link, and one log line names the folder.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(log.count("secret store folder"), 1u);
}

TEST_F(Keychain, MissingStoreFindsNothingQuietly) {
    test::LogCapture log;
    // With no store file, find returns nullopt and logs nothing.
    EXPECT_EQ(os::keychain::find("item"), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
}

// A store of two readable items ("first" and "second") and one more line that this version
// cannot read.
struct UnreadableLine {
    // header is the store's first line, line the unreadable line, and logged the phrase each
    // refused call must log.
    const char* name;
    const char* header;
    const char* line;
    const char* logged;
};

void PrintTo(const UnreadableLine& c, std::ostream* out) {
    *out << c.name;
}

class KeychainUnreadableLine : public Keychain,
                               public testing::WithParamInterface<UnreadableLine> {};

TEST_P(KeychainUnreadableLine, WritesAreRefusedAndEveryLineKept) {
    const UnreadableLine& c = GetParam();
    // "first" -> "one", "second" -> "two", in the store's hexadecimal form.
    const std::string text =
        std::string(c.header) + "\n6669727374 6f6e65\n" + c.line + "\n7365636f6e64 74776f\n";
    test::write_file(os::keychain::store_path(), text);
    ::chmod(os::keychain::store_path().c_str(), 0600);

    test::LogCapture log;
    // Even the readable item "first" is not given out from a store with an unreadable line.
    EXPECT_EQ(os::keychain::find("first"), std::nullopt);
    EXPECT_FALSE(os::keychain::store("token", "new-secret-value"));
    // Removing items is refused too, so no rewrite can drop the line that could not be read.
    EXPECT_FALSE(os::keychain::remove_items([](const std::string&) { return true; }));
    // Each of the three calls logs the phrase once.
    EXPECT_EQ(log.count(c.logged), 3u) << "find, store and remove_items each say why";
    EXPECT_EQ(log.count("it is left as it is"), 3u);
    // The file is left byte for byte as written, and no temporary copy stays in the folder.
    EXPECT_EQ(test::read_file(os::keychain::store_path()), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
    // The secret passed to store must appear in no log line.
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find("new-secret-value"), std::string::npos) << line;
    }
}

// Every case changes one thing: a missing separator, an odd digit count, non-hexadecimal
// characters, upper-case digits, a header of a newer version, or a file that is not a store. Only
// the newer version logs its own phrase.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeychainUnreadableLine,
    testing::Values(
        UnreadableLine{"no_separator", "vantrel-keychain 1", "6974656d", "is damaged"},
        UnreadableLine{"odd_digit_count", "vantrel-keychain 1", "697 6f6e65", "is damaged"},
        UnreadableLine{"not_hexadecimal", "vantrel-keychain 1", "zz 6f6e65", "is damaged"},
        UnreadableLine{"upper_case_digits", "vantrel-keychain 1", "6974656D 6f6e65", "is damaged"},
        UnreadableLine{"newer_version", "vantrel-keychain 2", "7468697264 01 extra",
                       "written by a newer version"},
        UnreadableLine{"not_a_store", "not a store", "", "is damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Keychain, RemovingItemsKeepsTheOthers) {
    // Removing from a store that does not exist succeeds and creates neither the folder nor the
    // file.
    EXPECT_TRUE(os::keychain::remove_items([](const std::string&) { return true; }));
    EXPECT_FALSE(fs::exists(folder())) << "nothing to remove, nothing made";
    for (const char* item : {"a.1", "a.2", "b"}) {
        ASSERT_TRUE(os::keychain::store(item, std::string("secret of ") + item));
    }
    EXPECT_TRUE(
        os::keychain::remove_items([](const std::string& item) { return item.starts_with("a."); }));
    EXPECT_EQ(os::keychain::find("a.1"), std::nullopt);
    EXPECT_EQ(os::keychain::find("a.2"), std::nullopt);
    EXPECT_EQ(os::keychain::find("b"), "secret of b");
    // A predicate that matches nothing still succeeds and leaves b in place.
    EXPECT_TRUE(os::keychain::remove_items([](const std::string& item) { return item == "x"; }));
    EXPECT_EQ(os::keychain::find("b"), "secret of b");
}

// An empty file holds no item that a write could lose.
TEST_F(Keychain, EmptyStoreFileHoldsNothingAndIsReplaced) {
    // An empty file reads as a store without items: find gives nothing, store replaces the file,
    // and nothing is logged.
    test::write_file(os::keychain::store_path(), "");
    ::chmod(os::keychain::store_path().c_str(), 0600);
    test::LogCapture log;
    EXPECT_EQ(os::keychain::find("item"), std::nullopt);
    ASSERT_TRUE(os::keychain::store("item", "fresh"));
    EXPECT_EQ(os::keychain::find("item"), "fresh");
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Keychain, FailedWriteLeavesTheOldStoreAndNoTemporaryFile) {
    ASSERT_TRUE(os::keychain::store("item", "old"));
    std::string before = test::read_file(os::keychain::store_path());
    // A file size limit fails the write of the new store, as a full disk would, also for root.
    rlimit previous{};
    // The old limit is saved so it can be restored after the store.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // The cap is the current store's size. The new secret is longer than "old", so the new store's
    // contents exceed the cap.
    small.rlim_cur = before.size();
    // SIGXFSZ is ignored so the oversized write fails with an error instead of killing the test
    // process.
    auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    test::LogCapture log;
    bool stored = os::keychain::store("item", "new-secret-value");
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_handler);

    // The limit and the handler were restored first, so the checks below and later tests write
    // without the cap.
    EXPECT_FALSE(stored);
    EXPECT_EQ(log.count("Cannot write the secret store"), 1u);
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find("new-secret-value"), std::string::npos) << line;
    }
    EXPECT_EQ(test::read_file(os::keychain::store_path()), before);
    // The old store stays byte for byte, and the failed copy is removed, leaving one entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// A store holding the item "first" and what then happens to it or its folder; what `find` and
// `store` make of it.
struct Situation {
    const char* name;
    // Changes the folder or the store after "first" has been stored.
    std::function<void(const fs::path& folder, const fs::path& store)> make;
    std::optional<std::string> found;  // what find("first") gives
    bool stores;                       // whether store("second", ...) succeeds
    mode_t folder_mode_after;          // after `find`
    mode_t store_mode_after;           // after `find`; 0: not looked at
};

void PrintTo(const Situation& s, std::ostream* out) {
    *out << s.name;
}

class KeychainSituation : public Keychain, public testing::WithParamInterface<Situation> {};

// The uid and gid given by chown to make the folder or store belong to someone else.
constexpr uid_t kOtherUser = 65534;
// A distinctive secret, so log lines can be searched for it.
constexpr const char* kFirst = "first-secret-7781";

TEST_P(KeychainSituation, FindAndStoreCheckTheSameThings) {
    const Situation& c = GetParam();
    // Stored before make runs, so every case starts from a valid store.
    ASSERT_TRUE(os::keychain::store("first", kFirst));
    const fs::path path = os::keychain::store_path();
    c.make(folder(), path);
    // Kept so that a refused store can be shown to leave the file as it was.
    const std::string before = test::read_file(path);

    test::LogCapture log;
    // find and store run through as_ordinary_user. A mode of 0200 in store_unreadable only stops
    // reads for a user without root's override.
    EXPECT_EQ(test::as_ordinary_user([] { return os::keychain::find("first"); }), c.found);
    if (!c.found) {
        // A store that is not used logs exactly one error line.
        EXPECT_EQ(log.entries().size(), 1u) << "one error line for a store that is not used";
    }
    EXPECT_EQ(mode_of(folder()), c.folder_mode_after) << "after find";
    // A store_mode_after of 0 means the store's mode is not checked.
    if (c.store_mode_after != 0) {
        EXPECT_EQ(mode_of(path), c.store_mode_after) << "after find";
    }
    bool stored = test::as_ordinary_user([] { return os::keychain::store("second", "two"); });
    EXPECT_EQ(stored, c.stores);
    // A refused store must not have rewritten the existing file.
    if (!stored) {
        EXPECT_EQ(test::read_file(path), before) << "a refused store must stay as it was";
    }
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find(kFirst), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeychainSituation,
    testing::Values(
        Situation{"as_stored", [](const fs::path&, const fs::path&) {}, kFirst, true, 0700, 0600},
        // Read failures other than a missing store: the others' items must not be lost.
        Situation{"store_unreadable",
                  [](const fs::path&, const fs::path& store) { ::chmod(store.c_str(), 0200); },
                  std::nullopt, false, 0700, 0200},
        Situation{"store_is_a_folder",
                  [](const fs::path&, const fs::path& store) {
                      // The store path becomes a non-empty directory, so it cannot be read as a
                      // file.
                      fs::remove(store);
                      fs::create_directories(store / "inside");
                  },
                  std::nullopt, false, 0700, 0},
        // Owner and mode checks.
        Situation{"store_is_a_link",
                  [](const fs::path& folder, const fs::path& store) {
                      // The real store moves aside and a symlink to it takes its name.
                      fs::rename(store, folder / "elsewhere");
                      fs::create_symlink(folder / "elsewhere", store);
                  },
                  std::nullopt, false, 0700, 0},
        Situation{"store_of_another_user",
                  [](const fs::path&, const fs::path& store) {
                      ::chmod(store.c_str(), 0644);
                      // chown needs the privilege to change owners; ASSERT stops this make step if
                      // it fails.
                      ASSERT_EQ(::chown(store.c_str(), kOtherUser, kOtherUser), 0);
                  },
                  std::nullopt, false, 0700, 0644},
        Situation{"store_others_may_read",
                  [](const fs::path&, const fs::path& store) { ::chmod(store.c_str(), 0644); },
                  kFirst, true, 0700, 0600},
        Situation{"folder_is_a_link",
                  [](const fs::path& folder, const fs::path&) {
                      // After the swap, the folder path is a link. mode_of uses lstat and so reads
                      // the link's own 0777, not the real folder's mode.
                      fs::path real = folder.parent_path() / "RealKeychains";
                      fs::rename(folder, real);
                      fs::create_directory_symlink(real, folder);
                  },
                  std::nullopt, false, 0777, 0},
        Situation{"folder_of_another_user",
                  [](const fs::path& folder, const fs::path&) {
                      ::chmod(folder.c_str(), 0755);
                      // The folder keeps 0755 afterward because a folder owned by another user is
                      // not changed.
                      ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
                  },
                  std::nullopt, false, 0755, 0600},
        Situation{"folder_others_may_enter",
                  [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0755); },
                  kFirst, true, 0700, 0600}),
    [](const auto& info) { return std::string(info.param.name); });

// At 0200 the store can be written but not read. store must fail rather than write a store holding
// only "third", which would lose first and second, as the later finds show.
TEST_F(Keychain, UnreadableStoreKeepsItsItems) {
    ASSERT_TRUE(os::keychain::store("first", "one"));
    ASSERT_TRUE(os::keychain::store("second", "two"));
    const fs::path path = os::keychain::store_path();
    ::chmod(path.c_str(), 0200);
    test::LogCapture log;
    EXPECT_FALSE(test::as_ordinary_user([] { return os::keychain::store("third", "three"); }));
    EXPECT_EQ(log.count("Cannot read the secret store"), 1u);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(os::keychain::find("first"), "one");
    EXPECT_EQ(os::keychain::find("second"), "two");
    EXPECT_EQ(os::keychain::find("third"), std::nullopt);
}

// A child process of this test program, run under strace by the tests below: one store in
// the HOME it is given.
TEST(KeychainChildProcess, StoresOneItem) {
    // Set only by run_traced_child; in a normal test run the case is skipped.
    const char* home = std::getenv("VTL_KEYCHAIN_CHILD_HOME");
    if (home == nullptr) {
        GTEST_SKIP() << "runs only as the child of other cases";
    }
    test::ScopedEnv parent_home("HOME", home);
    ASSERT_TRUE(os::keychain::store("item", "secret"));
}

// The child's wait status, run under strace with the given options.
int run_traced_child(const fs::path& home, std::vector<std::string> strace_options) {
    // The child inherits this variable through environ and uses it as its HOME.
    test::ScopedEnv child("VTL_KEYCHAIN_CHILD_HOME", home.string());
    // LeakSanitizer cannot run under a tracer; the child is traced only for its calls.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Adds detect_leaks=0 to any ASAN_OPTIONS already set, so the sanitizer's own settings carry
    // over to the child.
    test::ScopedEnv no_leak_check("ASAN_OPTIONS",
                                  std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    // -f also traces any processes the child starts, and -qq silences strace's own messages.
    std::vector<std::string> args = {"strace", "-f", "-qq"};
    args.insert(args.end(), strace_options.begin(), strace_options.end());
    // Reruns this same test binary, through /proc/self/exe, limited to the child case.
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    args.push_back("--gtest_filter=KeychainChildProcess.StoresOneItem");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's gtest output goes to /dev/null so it does not mix with this test's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp looks up strace on PATH.
    int rc = posix_spawnp(&pid, "strace", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "strace is needed (scripts/packages.txt)";
    // -1 is not a valid wait status for a normal exit, so callers checking for a clean exit or a
    // kill fail on it.
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// What strace recorded of the child's system calls, one call a line.
std::vector<std::string> traced_store(const fs::path& home, const fs::path& trace) {
    // Traces only renames, opens and syncs, writing them to the trace file given.
    int status = run_traced_child(
        home,
        {"-e", "trace=rename,renameat,renameat2,openat,fsync,fdatasync", "-o", trace.string()});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(trace));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(Keychain, FolderIsSyncedAfterTheRename) {
    const std::vector<std::string> calls = traced_store(home_.path(), home_.path() / "trace");
    const std::string store = os::keychain::store_path().string();
    const std::string dir = folder().string();
    // Finds a successful rename whose destination is the store. The closing quote in the pattern
    // keeps a copy's name, the store's name plus a suffix, from matching when it is the source.
    auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.find("rename") != std::string::npos &&
               call.find(", \"" + store + "\"") != std::string::npos &&
               call.find(" = 0") != std::string::npos;
    });
    ASSERT_NE(renamed, calls.end()) << "no rename onto the store";
    // The folder opened after the rename, and that descriptor synced.
    std::string fd;
    // Searches only from the rename onward for an open of the folder with O_DIRECTORY, and keeps
    // the descriptor it returned.
    auto open = std::find_if(renamed, calls.end(), [&](const std::string& call) {
        size_t result = call.rfind(") = ");
        if (call.find("openat(AT_FDCWD, \"" + dir + "\", ") == std::string::npos ||
            call.find("O_DIRECTORY") == std::string::npos || result == std::string::npos) {
            return false;
        }
        // result + 4 skips ") = ", leaving the descriptor's digits, for example "3".
        fd = call.substr(result + 4);
        return true;
    });
    ASSERT_NE(open, calls.end()) << "the folder is not opened after the rename";
    EXPECT_NE(std::find_if(open, calls.end(),
                           [&](const std::string& call) {
                               // That descriptor must then be synced successfully.
                               return call.find("fsync(" + fd + ")") != std::string::npos &&
                                      call.find(" = 0") != std::string::npos;
                           }),
              calls.end())
        << "the folder is not synced after the rename";
}

// Stores killed at their rename, as a process ended there would be: each leaves its copy.
void kill_stores_at_rename(const fs::path& home, int count) {
    for (int i = 0; i < count; ++i) {
        int status =
            run_traced_child(home, {"-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                                    "-e", "inject=rename,renameat,renameat2:signal=KILL"});
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
}

// Sorted so that folder listings compare equal regardless of directory order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct NextCall {
    const char* name;
    std::function<void()> call;
};

void PrintTo(const NextCall& c, std::ostream* out) {
    *out << c.name;
}

class KeychainKilledStores : public Keychain, public testing::WithParamInterface<NextCall> {};

TEST_P(KeychainKilledStores, LeaveNoCopyAfterTheNextCall) {
    ASSERT_TRUE(os::keychain::store("item", "old"));
    // Five stores are killed in a row after one successful store.
    kill_stores_at_rename(home_.path(), 5);
    // Each store, killed or not, removes what those killed before it left.
    EXPECT_EQ(names_in(folder()).size(), 2u) << "the store and the last killed store's copy";
    GetParam().call();
    // Whichever call comes next, only the store file is left.
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"vantrel-agent.keychain"});
    // The killed stores never renamed, so the old value is still there.
    EXPECT_EQ(os::keychain::find("item"), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeychainKilledStores,
    testing::Values(
        NextCall{"store", [] { EXPECT_TRUE(os::keychain::store("other", "x")); }},
        NextCall{"remove_items_of_none",
                 [] { EXPECT_TRUE(os::keychain::remove_items([](auto&) { return false; })); }},
        NextCall{"find", [] { EXPECT_EQ(os::keychain::find("item"), "old"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Keychain, OnlyStaleCopiesOfTheStoreAreRemoved) {
    ASSERT_TRUE(os::keychain::store("item", "old"));
    test::TempDir elsewhere;
    test::write_file(elsewhere.path() / "target", "kept");
    // Each name differs from a leftover copy's name in one way: a leading dot, another prefix, a
    // dash in the suffix, a suffix one character short or long, a word suffix, or a missing dot.
    const std::vector<std::string> others = {
        ".vantrel-agent.keychain.Ab12cd", "other.keychain.Ab12cd",
        "vantrel-agent.keychain.Ab-2cd",  "vantrel-agent.keychain.Ab12c",
        "vantrel-agent.keychain.Ab12cde", "vantrel-agent.keychain.bak",
        "vantrel-agent.keychainAb12cd",
    };
    for (const std::string& name : others) {
        test::write_file(folder() / name, "kept");
    }
    fs::create_directory(folder() / "vantrel-agent.keychain.Dir123");
    // A link whose name looks like a copy; its target outside the folder must not be removed or
    // changed.
    fs::create_symlink(elsewhere.path() / "target", folder() / "vantrel-agent.keychain.Lnk123");

    ASSERT_TRUE(os::keychain::store("other", "x"));
    // The three extra entries are the store, the directory and the link.
    EXPECT_EQ(names_in(folder()).size(), others.size() + 3);
    for (const std::string& name : others) {
        EXPECT_EQ(test::read_file(folder() / name), "kept") << name;
    }
    EXPECT_EQ(test::read_file(elsewhere.path() / "target"), "kept");
}

TEST_F(Keychain, CopyOfAWriterHoldingTheLockIsKept) {
    ASSERT_TRUE(os::keychain::store("item", "old"));
    const fs::path copy = folder() / "vantrel-agent.keychain.Live12";
    {
        // Takes the folder's lock without waiting, as a writer in progress holds it.
        auto writer =
            os::atomic_file::FolderLock::acquire(folder().string(), std::chrono::milliseconds(0));
        ASSERT_TRUE(writer);
        test::write_file(copy, "in progress");
        // While the lock is held, find leaves the copy in place.
        EXPECT_EQ(os::keychain::find("item"), "old");
        EXPECT_TRUE(fs::exists(copy)) << "a copy in progress is not stale";
    }
    // The lock was released at the end of the block, so this find removes the copy.
    EXPECT_EQ(os::keychain::find("item"), "old");
    EXPECT_FALSE(fs::exists(copy)) << "once the lock is free, the copy is stale";
}

// Without HOME, the path is relative to the working directory, which is moved to a temporary
// directory and restored afterward.
TEST(KeychainWithoutHome, StoreLivesBelowTheWorkingDirectory) {
    test::TempDir dir;
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(os::keychain::store_path(),
                  fs::path(".") / "Library" / "Keychains" / "vantrel-agent.keychain");
        EXPECT_TRUE(os::keychain::store("item", "secret"));
        EXPECT_EQ(os::keychain::find("item"), "secret");
    }
    fs::current_path(previous);
    // Checked through the temporary directory's own path, after the working directory has been
    // restored.
    EXPECT_TRUE(fs::exists(dir.path() / "Library" / "Keychains" / "vantrel-agent.keychain"));
}

}  // namespace
