/*
 * Checks the secret store kept in one file under the home folder's Library/Keychains. Each test
 * runs in the fixture's home, so store_path() resolves below home_.path(). The tests cover several
 * things: secrets of any bytes come back unchanged; items are replaced by name; item names never
 * turn into paths; the folder and file modes stay at 0700 and 0600 whatever the umask; a folder
 * that is a link is refused; a missing or damaged store is handled; and a failed write keeps the
 * old file. Without HOME, the store falls back to a path relative to the working directory.
 */
#include "os/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link reports its own mode, not its target's, and masks with 07777 so
// file-type bits stay out of comparisons such as 0700. If lstat fails, info stays zeroed and the
// mode reads 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class Keychain : public testing::Test {
  protected:
    test::ScopedHome home_;
    // Expected store folder, built from the fixture's home the same way the store path is.
    fs::path folder() const { return home_.path() / "Library" / "Keychains"; }
};

TEST_F(Keychain, StoreLivesUnderTheHomeLibrary) {
    EXPECT_EQ(os::keychain::store_path(), folder() / "vantrel-agent.keychain");
}

TEST_F(Keychain, SecretsOfAnyBytesComeBackUnchanged) {
    // The embedded NUL needs the explicit length of 29, or the constructor would stop at the NUL.
    // The set also covers the empty secret and a 100'000-byte one.
    const std::string secrets[] = {
        "eyJhbGciOiJIUzI1NiJ9.payload.signature",
        "",
        std::string("with\0nul\nnewline and spaces\r\t", 29),
        "\xFF\xFE non-UTF-8 \xC3",
        std::string(100'000, 'k'),
    };
    // Every round reuses the name "item", so each store must replace the secret before it.
    for (const std::string& secret : secrets) {
        ASSERT_TRUE(os::keychain::store("item", secret));
        // Streams the size, not the secret, since a secret may be huge or binary.
        EXPECT_EQ(os::keychain::find("item"), secret) << "secret of " << secret.size() << " bytes";
    }
}

TEST_F(Keychain, ItemsAreKeptApartAndReplacedByName) {
    ASSERT_TRUE(os::keychain::store("first", "one"));
    // A name with a space and a trailing newline must still stay apart from "first".
    ASSERT_TRUE(os::keychain::store("second item\n", "two"));
    ASSERT_TRUE(os::keychain::store("first", "uno"));
    EXPECT_EQ(os::keychain::find("first"), "uno");
    EXPECT_EQ(os::keychain::find("second item\n"), "two");
    // An unknown name gives nullopt, not an empty string.
    EXPECT_EQ(os::keychain::find("third"), std::nullopt);
}

TEST_F(Keychain, ItemNamesNeverBecomePaths) {
    ASSERT_TRUE(os::keychain::store("../../escape", "s"));
    EXPECT_EQ(os::keychain::find("../../escape"), "s");
    EXPECT_FALSE(fs::exists(home_.path() / "escape"));
    // Exactly one entry, the store file, shows that items live inside it rather than as files of
    // their own.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(Keychain, OnlyTheUserCanReadTheStore) {
    // With umask 0, any mode the store gets comes from the store itself. The umask is restored
    // before the ASSERT so that a failure cannot leave it at 0.
    mode_t old_mask = ::umask(0);  // a permissive umask must not loosen the modes
    bool stored = os::keychain::store("item", "secret");
    ::umask(old_mask);
    ASSERT_TRUE(stored);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(os::keychain::store_path()), 0600u);
}

TEST_F(Keychain, LooseFolderIsRestricted) {
    fs::create_directories(folder());
    // perms::all opens the folder to 0777. Storing must tighten an existing folder, not only a new
    // one.
    fs::permissions(folder(), fs::perms::all);
    ASSERT_TRUE(os::keychain::store("item", "secret"));
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(Keychain, FolderThatIsALinkIsRefused) {
    test::TempDir elsewhere;
    fs::create_directories(folder().parent_path());
    // The folder is a directory link into another temp dir. Storing must fail, write nothing
    // there, and log once.
    fs::create_directory_symlink(elsewhere.path(), folder());
    test::LogCapture log;
    EXPECT_FALSE(os::keychain::store("item", "secret"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(log.count("secret store folder"), 1u);
}

TEST_F(Keychain, MissingStoreFindsNothingQuietly) {
    test::LogCapture log;
    EXPECT_EQ(os::keychain::find("item"), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Keychain, DamagedStoreFindsNothingAndIsReplacedOnWrite) {
    // The LogCapture is scoped so that only find's log lines are counted, before the store
    // replaces the file.
    test::write_file(os::keychain::store_path(), "not a store\n");
    {
        test::LogCapture log;
        EXPECT_EQ(os::keychain::find("item"), std::nullopt);
        EXPECT_EQ(log.count("is damaged"), 1u);
    }
    ASSERT_TRUE(os::keychain::store("item", "fresh"));
    EXPECT_EQ(os::keychain::find("item"), "fresh");
}

TEST_F(Keychain, FailedWriteLeavesTheOldStoreAndNoTemporaryFile) {
    ASSERT_TRUE(os::keychain::store("item", "old"));
    std::string before = test::read_file(os::keychain::store_path());
    // A folder in the way of the store: the rename onto it fails.
    fs::path path = os::keychain::store_path();
    // The real store is moved aside, and a non-empty folder takes its place so the final rename
    // fails.
    fs::rename(path, folder() / "saved");
    fs::create_directory(path);
    fs::create_directory(path / "occupied");

    test::LogCapture log;
    EXPECT_FALSE(os::keychain::store("item", "new-secret-value"));
    EXPECT_EQ(log.count("Cannot write the secret store"), 1u);
    // No log line may echo the secret that failed to be written.
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find("new-secret-value"), std::string::npos) << line;
    }
    fs::remove_all(path);
    fs::rename(folder() / "saved", path);
    EXPECT_EQ(test::read_file(path), before);
    // A single entry after the restore means no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST(KeychainWithoutHome, StoreLivesBelowTheWorkingDirectory) {
    test::TempDir dir;
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        // HOME is unset only inside this block; the working directory is restored afterwards,
        // before the check on the temp dir.
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(os::keychain::store_path(),
                  fs::path(".") / "Library" / "Keychains" / "vantrel-agent.keychain");
        EXPECT_TRUE(os::keychain::store("item", "secret"));
        EXPECT_EQ(os::keychain::find("item"), "secret");
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(dir.path() / "Library" / "Keychains" / "vantrel-agent.keychain"));
}

}  // namespace
