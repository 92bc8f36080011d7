/*
 * Checks that generated machine ids are distinct version-4 UUID texts, and that ensure_identity
 * and register_with_server behave as expected. ensure_identity reuses a stored id, fills in a
 * missing one, or takes a fresh one, and it saves a new id to the config file under a temporary
 * home. Log lines show whether an id was generated and whether the config was saved.
 */
#include "core/machine_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "core/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The third group must start with 4 (the version), and the fourth group must start with one of 8,
// 9, a or b (the variant).
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(GenerateUuid, GivesDistinctVersion4Texts) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        std::string uuid = generate_uuid();
        // 36 characters are 32 hex digits plus four hyphens.
        ASSERT_EQ(uuid.size(), 36u);
        ASSERT_TRUE(std::regex_match(uuid, kUuidV4)) << uuid;
        seen.insert(uuid);
    }
    // A set drops duplicates, so a size of 500 means no two of the 500 ids were equal.
    EXPECT_EQ(seen.size(), 500u);
}

TEST(GenerateUuid, EveryVariantDigitOccurs) {
    // Catches a variant mask that pins the bits below the two fixed ones.
    std::set<char> variant_digits;
    // The loop stops as soon as all four variant digits have been seen, with a limit of 400 tries.
    for (int i = 0; i < 400 && variant_digits.size() < 4; ++i) {
        // Index 19 is the first digit of the fourth group, which is the variant digit.
        variant_digits.insert(generate_uuid()[19]);
    }
    EXPECT_EQ(variant_digits, (std::set<char>{'8', '9', 'a', 'b'}));
}

// ScopedHome points the home directory at a temporary one, so file() is where Config stores its
// file for this test.
class EnsureIdentity : public testing::Test {
  protected:
    fs::path file() const {
        return home_.path() / "Library" / "Application Support" / "Vantrel" / "config.json";
    }
    test::ScopedHome home_;
    test::LogCapture log_;
};

TEST_F(EnsureIdentity, ReturnsTheStoredIdAndWritesNothing) {
    const std::string text = R"({"machine_id": "existing-id", "machine_name": "desk"})";
    test::write_file(file(), text);
    // The id is given a value first, so the test shows that ensure_identity replaces it.
    std::string id = "previous value";
    EXPECT_TRUE(MachineIdentity::ensure_identity(id));
    EXPECT_EQ(id, "existing-id");
    // Checked byte for byte, since nothing may be rewritten when an id is already stored.
    EXPECT_EQ(test::read_file(file()), text);
    EXPECT_EQ(log_.count("Generated new machine ID"), 0u);
    EXPECT_EQ(log_.count("Config saved"), 0u);
}

TEST_F(EnsureIdentity, FillsAnEmptyIdWithAUuidOnce) {
    test::write_file(file(), R"({"machine_id": "", "machine_name": "desk"})");
    std::string id;
    EXPECT_TRUE(MachineIdentity::ensure_identity(id));
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_EQ(log_.count("Generated new machine ID: " + id), 1u);

    Config saved;
    ASSERT_TRUE(saved.load());
    EXPECT_EQ(saved.machine_id, id);
    EXPECT_EQ(saved.machine_name, "desk");

    // A second call must find the id the first call saved, and must not log a second generation.
    std::string again;
    EXPECT_TRUE(MachineIdentity::ensure_identity(again));
    EXPECT_EQ(again, id);
    EXPECT_EQ(log_.count("Generated new machine ID"), 1u);
}

// With no config file, no "Generated" line is logged, yet a 36-character id comes back and is
// saved, so the id comes from loading the config.
TEST_F(EnsureIdentity, FirstRunTakesTheIdThatLoadingMade) {
    std::string id;
    EXPECT_TRUE(MachineIdentity::ensure_identity(id));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(log_.count("Generated new machine ID"), 0u);
    Config saved;
    ASSERT_TRUE(saved.load());
    EXPECT_EQ(saved.machine_id, id);
}

// The numeric server_url makes loading fail before machine_id is read, so "unread" is not returned
// and a fresh UUID is used instead.
TEST_F(EnsureIdentity, FileThatFailsToLoadBeforeTheIdGetsANewOne) {
    test::write_file(file(), R"({"server_url": 1, "machine_id": "unread"})");
    std::string id;
    EXPECT_TRUE(MachineIdentity::ensure_identity(id));
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
}

struct RegistrationCase {
    std::string server;
    std::string token;
    std::string id;
    std::string name;
};

// Only id and name are printed when gtest names a failing case.
void PrintTo(const RegistrationCase& c, std::ostream* os) {
    *os << "id \"" << c.id << "\" name \"" << c.name << '"';
}

class RegisterWithServer : public testing::TestWithParam<RegistrationCase> {};

// The call succeeds for each case, and its single log line holds id and name but neither server
// nor token.
TEST_P(RegisterWithServer, LogsTheRegistrationAndSucceeds) {
    test::LogCapture log;
    EXPECT_TRUE(MachineIdentity::register_with_server(GetParam().server, GetParam().token,
                                                      GetParam().id, GetParam().name));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              "Machine registration: id=" + GetParam().id + ", name=" + GetParam().name);
}

// The cases include all-empty strings and a name with braces, which must appear in the message
// exactly as given.
INSTANTIATE_TEST_SUITE_P(
    MachineIdentity, RegisterWithServer,
    testing::Values(RegistrationCase{"https://s.example", "tok", "id-1", "Office Mac"},
                    RegistrationCase{"", "", "", ""}, RegistrationCase{"", "", "x", "{} braces"}));

}  // namespace
