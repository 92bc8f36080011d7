/*
 * Tests the platform's secret hooks against the keychain store kept under a scoped home.
 * protect_secret stores a token as its own item and returns a "keychain:" marker that does not
 * contain the token, and unprotect_secret turns the marker back into the token. discard_secret and
 * discard_other_secrets remove the agent's items and leave other items alone. The empty token and
 * unrecognised values pass through unchanged, and a marker whose item is gone or a token that
 * cannot be stored gives the empty text. Throughout, captured logs must never hold the token.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/keychain/keychain.h"
#include "platform/platform_mac.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class TokenHooks : public testing::Test {
  protected:
    // The store lives beneath this home; the last test relies on that when it blocks
    // Library/Keychains with a file.
    test::ScopedHome home_;
    test::LogCapture log_;

    // Matches substrings, so a shared fragment such as "-token" checks several secrets at once.
    void expect_not_logged(const std::string& secret) {
        for (const std::string& line : log_.messages()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
};

TEST_F(TokenHooks, ProtectedTokensRoundTrip) {
    // A JWT-shaped text, a single character, spaces with non-ASCII letters, and 4096 bytes.
    const std::string tokens[] = {"eyJhbGciOiJIUzI1NiJ9.e30.sig", "x", "with space and ünïcode",
                                  std::string(4096, 't')};
    for (const std::string& token : tokens) {
        std::string stored = Platform::protect_secret(token);
        EXPECT_TRUE(stored.starts_with("keychain:")) << stored;
        // A file that holds the marker must not expose the token.
        EXPECT_EQ(stored.find(token), std::string::npos) << "marker holds the token: " << stored;
        EXPECT_EQ(Platform::unprotect_secret(stored), token);
    }
    // A logged copy of the whole token would contain this first segment, so looking for the
    // segment is enough.
    expect_not_logged("eyJhbGciOiJIUzI1NiJ9");
}

// A file that names the first token goes on standing for it while a second one is stored (a
// save in progress), until the first is discarded.
TEST_F(TokenHooks, EachProtectedTokenKeepsItsOwnItemUntilDiscarded) {
    std::string first = Platform::protect_secret("first-token");
    std::string second = Platform::protect_secret("second-token");
    EXPECT_NE(first, second);
    EXPECT_EQ(Platform::unprotect_secret(first), "first-token");
    EXPECT_EQ(Platform::unprotect_secret(second), "second-token");

    // Removes every agent item except the one that second names, so first now reads as empty.
    Platform::discard_other_secrets(second);
    EXPECT_EQ(Platform::unprotect_secret(first), "");
    EXPECT_EQ(Platform::unprotect_secret(second), "second-token");
    Platform::discard_secret(second);
    EXPECT_EQ(Platform::unprotect_secret(second), "");
    expect_not_logged("-token");
}

TEST_F(TokenHooks, DiscardingTouchesOnlyTheAgentsTokens) {
    ASSERT_TRUE(os::keychain::store("another", "value"));
    // An item under the agent's fixed name: it is not a marker item, yet discard_other_secrets
    // counts it as the agent's and removes it.
    ASSERT_TRUE(os::keychain::store("com.vantrel.agent.auth-token", "of an earlier version"));
    std::string kept = Platform::protect_secret("kept-token");
    // Values that name no token of ours change nothing.
    for (const std::string& value :
         {std::string("plain-token"), std::string("keychain:another"), std::string("")}) {
        // "keychain:another" names an existing item that is not the agent's, so a "keychain:"
        // prefix alone does not make an item discardable.
        Platform::discard_secret(value);
    }
    EXPECT_EQ(os::keychain::find("another"), "value");
    EXPECT_EQ(os::keychain::find("com.vantrel.agent.auth-token"), "of an earlier version");

    Platform::discard_other_secrets(kept);
    EXPECT_EQ(os::keychain::find("another"), "value");
    EXPECT_EQ(os::keychain::find("com.vantrel.agent.auth-token"), std::nullopt);
    EXPECT_EQ(Platform::unprotect_secret(kept), "kept-token");
    // A value that names no agent item keeps nothing, so even kept is removed.
    Platform::discard_other_secrets("plain-token");
    EXPECT_EQ(Platform::unprotect_secret(kept), "");
    EXPECT_EQ(os::keychain::find("another"), "value");
}

TEST_F(TokenHooks, EmptyTokenStaysEmptyWithoutTouchingTheStore) {
    EXPECT_EQ(Platform::protect_secret(""), "");
    EXPECT_EQ(Platform::unprotect_secret(""), "");
    // Neither call may create the store file.
    EXPECT_FALSE(fs::exists(os::keychain::store_path()));
}

TEST_F(TokenHooks, UnrecognisedValuesAreReturnedUnchanged) {
    // Near misses: no colon, a capital K, a leading space. The last value gives its length 5 so
    // that the embedded NUL is kept.
    for (const std::string& value :
         {std::string("plain-token"), std::string("keychain"), std::string("Keychain:item"),
          std::string(" keychain:x"), std::string("\xFF\x00raw", 5)}) {
        EXPECT_EQ(Platform::unprotect_secret(value), value);
    }
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(TokenHooks, MarkerWithoutItsItemGivesTheEmptyToken) {
    std::string stored = Platform::protect_secret("token-a");
    // The store is missing altogether:
    fs::remove(os::keychain::store_path());
    EXPECT_EQ(Platform::unprotect_secret(stored), "");
    // The store exists but holds another item only:
    ASSERT_TRUE(os::keychain::store("another", "value"));
    EXPECT_EQ(Platform::unprotect_secret(stored), "");
    // Each failed lookup logs once, which makes two in all.
    EXPECT_EQ(log_.count("not in the secret store"), 2u);
    expect_not_logged("token-a");
}

TEST_F(TokenHooks, TokenThatCannotBeStoredGivesTheEmptyText) {
    fs::create_directories(home_.path() / "Library");
    // A regular file where the Keychains folder belongs makes storing fail.
    test::write_file(home_.path() / "Library" / "Keychains", "a file in the way");
    EXPECT_EQ(Platform::protect_secret("unstorable-token"), "");
    EXPECT_GE(log_.entries().size(), 1u);
    expect_not_logged("unstorable-token");
}

}  // namespace
