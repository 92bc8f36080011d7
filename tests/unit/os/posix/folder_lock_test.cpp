/*
 * Tests the folder lock: a second acquire waits up to its timeout and reports why it failed. It
 * succeeds once the holder releases, leaving nothing in the folder. A folder the user may only
 * read can still be locked, and a missing folder reports the failing open call.
 */
#include "os/posix/folder_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/ordinary_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using os::atomic_file::FolderLock;
using std::chrono::milliseconds;

TEST(FolderLock, OneHolderAtATimeAndTheNextWaitsItsTurn) {
    test::TempDir dir;
    auto first = FolderLock::acquire(dir.path().string(), milliseconds(0));
    ASSERT_TRUE(first);
    std::string failure;
    // The 50 ms wait ends while the first lock is still held.
    EXPECT_FALSE(FolderLock::acquire(dir.path().string(), milliseconds(50), &failure));
    EXPECT_EQ(failure, "held by another process");

    // Releases the first lock after 100 ms, so the next acquire has to wait for it.
    std::thread letting_go([&] {
        std::this_thread::sleep_for(milliseconds(100));
        first.reset();
    });
    // Generous: the wait only has to outlast the other holder.
    EXPECT_TRUE(FolderLock::acquire(dir.path().string(), milliseconds(30'000)));
    letting_go.join();
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the lock leaves no file behind";
}

TEST(FolderLock, FolderTheUserMayOnlyReadIsLockedToo) {
    test::TempDir dir;
    // Read and exec only, tried as an ordinary user, shows that locking needs no write access to
    // the folder.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    bool locked = test::as_ordinary_user(
        [&] { return FolderLock::acquire(dir.path().string(), milliseconds(0)).has_value(); });
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_TRUE(locked);
}

TEST(FolderLock, MissingFolderSaysWhy) {
    test::TempDir dir;
    std::string failure;
    EXPECT_FALSE(FolderLock::acquire((dir.path() / "gone").string(), milliseconds(0), &failure));
    // The message names the failing call, then the system error text.
    EXPECT_EQ(failure, "open: No such file or directory");
}

}  // namespace
