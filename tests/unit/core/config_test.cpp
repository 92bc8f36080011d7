/*
 * Tests Config's load and save against a real file under a temporary HOME, checking results
 * through the file's content, the captured log and the secret store. The load tests cover the
 * defaults and the machine id drawn on a first run, how each JSON member is read and converted,
 * and which texts fail. The save tests show that a failed save writes nothing, whatever the cause:
 * a type, text that is not UTF-8, a full disk or a folder that cannot be written. They also show
 * that only config.json, readable by its owner alone, remains. The token tests follow the token
 * into the store: saves replace or remove items, a killed save's leftovers go at the next load,
 * and a held folder lock keeps a load from touching them.
 */
#include "core/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/keychain/keychain.h"
#include "os/posix/folder_lock.h"
#include "platform/platform_mac.h"
#include "support/log_capture.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"

// The spawned child is given this process's environment, which carries the variable set just
// before the spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The lower-case 8-4-4-4-12 hexadecimal form each newly drawn machine id must have.
const std::regex kMachineIdForm("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// The exact text a save of a default Config writes: keys in sorted order, two-space indent, an
// empty token saved as an empty auth_token_enc, and no line break after the closing brace.
const char* kDefaultsText =
    "{\n"
    "  \"auth_token_enc\": \"\",\n"
    "  \"bitrate_kbps\": 4000,\n"
    "  \"machine_id\": \"\",\n"
    "  \"machine_name\": \"\",\n"
    "  \"require_approval\": false,\n"
    "  \"server_url\": \"https://vantrel.example\",\n"
    "  \"target_fps\": 60\n"
    "}";

// All seven fields in one text, so that a comparison shows every difference at once.
std::string fields(const Config& c) {
    // require_approval passes through std::to_string as 0 or 1.
    return "server_url=" + c.server_url + " machine_id=" + c.machine_id +
           " auth_token=" + c.auth_token + " machine_name=" + c.machine_name +
           " target_fps=" + std::to_string(c.target_fps) +
           " bitrate_kbps=" + std::to_string(c.bitrate_kbps) +
           " require_approval=" + std::to_string(c.require_approval);
}

Config make_config(std::string server_url, std::string machine_id, std::string auth_token,
                   std::string machine_name, uint32_t target_fps, uint32_t bitrate_kbps,
                   bool require_approval) {
    Config c;
    c.server_url = std::move(server_url);
    c.machine_id = std::move(machine_id);
    c.auth_token = std::move(auth_token);
    c.machine_name = std::move(machine_name);
    c.target_fps = target_fps;
    c.bitrate_kbps = bitrate_kbps;
    c.require_approval = require_approval;
    return c;
}

// Each test has a HOME of its own, so file() starts absent and is the path that config_path() must
// give.
class ConfigFile : public testing::Test {
  protected:
    fs::path file() const {
        return home_.path() / "Library" / "Application Support" / "Vantrel" / "config.json";
    }
    void write(const std::string& content) { test::write_file(file(), content); }
    std::string content() const { return test::read_file(file()); }

    // Searches every captured message, so a token appearing in any log line at any level fails the
    // test.
    void expect_not_logged(const std::string& secret) const {
        for (const std::string& line : log_.messages()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }

    test::ScopedHome home_;
    test::LogCapture log_;
};

TEST_F(ConfigFile, PathIsUnderApplicationSupportAndTheFolderIsMade) {
    EXPECT_EQ(config_path(), file().string());
    EXPECT_TRUE(fs::is_directory(file().parent_path()));
}

TEST_F(ConfigFile, FreshObjectHoldsTheDefaults) {
    EXPECT_EQ(fields(Config()),
              fields(make_config("https://vantrel.example", "", "", "", 60, 4000, false)));
    // Constructing a Config reads and writes nothing.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFile, SavingTheDefaultsWritesNineLinesWithoutFinalLineBreak) {
    Config config;
    ASSERT_TRUE(config.save());
    EXPECT_EQ(content(), kDefaultsText);
    EXPECT_EQ(log_.count("Config saved to " + file().string()), 1u);
}

TEST_F(ConfigFile, FirstRunCreatesAndStoresAMachineId) {
    Config config;
    ConfigLoad loaded = config.load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded.stored());
    EXPECT_EQ(loaded.outcome(), ConfigLoad::Outcome::defaults);
    EXPECT_TRUE(std::regex_match(config.machine_id, kMachineIdForm)) << config.machine_id;
    EXPECT_EQ(config.server_url, "https://vantrel.example");
    EXPECT_EQ(config.target_fps, 60u);
    EXPECT_EQ(log_.count("No config file found at " + file().string() + ", using defaults"), 1u);

    Config again;
    // A second load finds the stored file, reports read instead of defaults, and keeps the id
    // drawn before.
    EXPECT_EQ(again.load().outcome(), ConfigLoad::Outcome::read);
    EXPECT_EQ(again.machine_id, config.machine_id);
    EXPECT_EQ(log_.count("Config loaded from " + file().string()), 1u);
}

TEST_F(ConfigFile, FirstRunKeepsAnIdAlreadyHeld) {
    Config config;
    config.machine_id = "kept";
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.machine_id, "kept");
    // An id that is already set gives nothing to store, so this first run writes no file at all.
    EXPECT_FALSE(fs::exists(file()));  // nothing to store
}

TEST_F(ConfigFile, FirstRunThatCannotBeStoredSaysSo) {
    // A file where the folder should be: neither the folder nor the file can be made.
    test::write_file(home_.path() / "Library" / "Application Support", "in the way");
    Config config;
    ConfigLoad loaded = config.load();
    EXPECT_TRUE(loaded) << "the defaults can still be used";
    EXPECT_FALSE(loaded.stored());
    EXPECT_EQ(loaded.outcome(), ConfigLoad::Outcome::not_stored);
    EXPECT_TRUE(std::regex_match(config.machine_id, kMachineIdForm));
    EXPECT_EQ(log_.count("Failed to write config to " + file().string()), 1u);
    ASSERT_EQ(log_.count("Machine ID " + config.machine_id + " could not be stored"), 1u);
    // Besides the failed write, the lost id itself is logged, at error level.
    EXPECT_EQ(log_.entries()[log_.index_of("could not be stored")].level, spdlog::level::err);
}

// A child process of this test program with a HOME of its own: it runs only this test, which
// writes the machine id its first run drew to the file named by the variable.
TEST(ConfigFreshInstall, ReportsItsMachineId) {
    // Without the variable this is an ordinary run of the whole suite, where the test must do
    // nothing.
    const char* out = std::getenv("VTL_MACHINE_ID_OUT");
    if (out == nullptr) {
        GTEST_SKIP() << "runs only as the child of DifferentInstallationsGetDifferentIds";
    }
    Config config;
    ASSERT_TRUE(config.load());
    test::write_file(out, config.machine_id);
}

// Runs this test program again through /proc/self/exe, filtered to ReportsItsMachineId, so the id
// is drawn in a new process. ScopedEnv sets the variable only until the function returns. The
// child's standard output goes to /dev/null, keeping its gtest report out of this one.
std::string machine_id_of_a_new_process(const fs::path& out) {
    test::ScopedEnv variable("VTL_MACHINE_ID_OUT", out.string());
    std::string filter = "--gtest_filter=ConfigFreshInstall.ReportsItsMachineId";
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // environ is read at the spawn, so the child sees VTL_MACHINE_ID_OUT as set just above.
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // An exit status of 0 only shows that the child ran; the id itself is checked through the file
    // it wrote.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return test::read_file(out);
}

TEST_F(ConfigFile, DifferentInstallationsGetDifferentIds) {
    std::string first = machine_id_of_a_new_process(home_.path() / "first");
    std::string second = machine_id_of_a_new_process(home_.path() / "second");
    EXPECT_TRUE(std::regex_match(first, kMachineIdForm)) << first;
    EXPECT_TRUE(std::regex_match(second, kMachineIdForm)) << second;
    EXPECT_NE(first, second);
}

TEST_F(ConfigFile, FileWithOnlyTheServerKeepsTheOtherDefaults) {
    const std::string text = R"({"server_url": "https://other.example"})";
    write(text);
    Config config;
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.server_url, "https://other.example");
    EXPECT_EQ(config.machine_id, "");
    EXPECT_EQ(config.target_fps, 60u);
    EXPECT_EQ(config.bitrate_kbps, 4000u);
    EXPECT_EQ(content(), text);  // not rewritten
}

TEST_F(ConfigFile, AllMembersAreReadInAnyOrder) {
    // Members come in an order different from the save's, with an unknown nested member that is
    // skipped without failing the load.
    write(R"({"target_fps": 30, "require_approval": true, "machine_name": "Büro",
              "bitrate_kbps": 8000, "auth_token": "plain", "machine_id": "m-1",
              "server_url": "http://localhost:8080", "extra": {"nested": [1, 2]}})");
    Config config;
    ASSERT_TRUE(config.load());
    EXPECT_EQ(fields(config),
              fields(make_config("http://localhost:8080", "m-1", "plain", "Büro", 30, 8000, true)));
}

struct NumberCase {
    const char* json_value;
    uint32_t expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.json_value;
}

class ConfigNumbers : public ConfigFile, public testing::WithParamInterface<NumberCase> {};

// One value goes into both numeric fields, so each conversion is checked for target_fps and
// bitrate_kbps alike.
TEST_P(ConfigNumbers, ConvertToUnsigned32Bits) {
    write(std::string(R"({"target_fps": )") + GetParam().json_value + R"(, "bitrate_kbps": )" +
          GetParam().json_value + "}");
    Config config;
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.target_fps, GetParam().expected);
    EXPECT_EQ(config.bitrate_kbps, GetParam().expected);
}

// Fractions drop toward zero, true is 1 and integers wrap modulo 2^32, as the cases show:
// 4294967297 gives 1, -1 and -1.5 give 4294967295, and 1e10 gives 10000000000 - 2 × 4294967296 =
// 1410065408.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigNumbers,
    testing::Values(NumberCase{"30", 30}, NumberCase{"30.9", 30}, NumberCase{"0.99", 0},
                    NumberCase{"true", 1}, NumberCase{"false", 0}, NumberCase{"-1", 4294967295u},
                    NumberCase{"4294967295", 4294967295u}, NumberCase{"4294967296", 0},
                    NumberCase{"4294967297", 1}, NumberCase{"18446744073709551615", 4294967295u},
                    NumberCase{"-9223372036854775808", 0}, NumberCase{"-1.5", 4294967295u},
                    NumberCase{"1e10", 1410065408u}, NumberCase{"1e300", 0},
                    NumberCase{"-0.0", 0}));

struct TypeErrorCase {
    const char* name;
    const char* member;  // "name": value
};

void PrintTo(const TypeErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigTypeErrors : public ConfigFile, public testing::WithParamInterface<TypeErrorCase> {};

// A member of the wrong type, null included, fails the whole load with one parse message and no
// loaded message; a number is not taken for a bool, nor a string for a number.
TEST_P(ConfigTypeErrors, FailTheLoad) {
    write(std::string("{") + GetParam().member + "}");
    Config config;
    EXPECT_FALSE(config.load());
    EXPECT_EQ(log_.count("Failed to parse config: "), 1u);
    EXPECT_EQ(log_.count("Config loaded from"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigTypeErrors,
    testing::Values(TypeErrorCase{"server_url_number", R"("server_url": 5)"},
                    TypeErrorCase{"machine_id_null", R"("machine_id": null)"},
                    TypeErrorCase{"token_enc_number", R"("auth_token_enc": 7)"},
                    TypeErrorCase{"plain_token_array", R"("auth_token": [])"},
                    TypeErrorCase{"machine_name_object", R"("machine_name": {})"},
                    TypeErrorCase{"fps_string", R"("target_fps": "30")"},
                    TypeErrorCase{"fps_null", R"("target_fps": null)"},
                    TypeErrorCase{"bitrate_array", R"("bitrate_kbps": [4000])"},
                    TypeErrorCase{"approval_number", R"("require_approval": 1)"},
                    TypeErrorCase{"approval_string", R"("require_approval": "true")"}),
    [](const testing::TestParamInfo<TypeErrorCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, TypeErrorKeepsWhatWasReadBeforeIt) {
    write(R"({"server_url": "https://read.example", "machine_id": "id-1", "auth_token": "t",
              "machine_name": "name", "target_fps": "30", "bitrate_kbps": 1,
              "require_approval": true})");
    Config config;
    config.bitrate_kbps = 1234;
    EXPECT_FALSE(config.load());
    // The load takes server_url, machine_id, auth_token, machine_name and then target_fps, and
    // stops at the bad one. So bitrate_kbps keeps 1234 from before the load and require_approval
    // keeps false, though both come later in the file.
    EXPECT_EQ(fields(config),
              fields(make_config("https://read.example", "id-1", "t", "name", 60, 1234, false)));
}

struct ContentCase {
    const char* name;
    const char* text;
    bool loads;
};

void PrintTo(const ContentCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigContent : public ConfigFile, public testing::WithParamInterface<ContentCase> {};

// Whatever the content, a load never rewrites the file, and no machine id is drawn when a file
// exists, even one that cannot be read.
TEST_P(ConfigContent, NeverRewritesAnExistingFile) {
    write(GetParam().text);
    Config config;
    EXPECT_EQ(static_cast<bool>(config.load()), GetParam().loads);
    EXPECT_EQ(log_.count("Failed to parse config: "), GetParam().loads ? 0u : 1u);
    EXPECT_EQ(log_.count("Config loaded from " + file().string()), GetParam().loads ? 1u : 0u);
    EXPECT_EQ(config.machine_id, "");  // no id is made for a file that exists
    EXPECT_EQ(config.server_url, "https://vantrel.example");
    EXPECT_EQ(content(), GetParam().text);
}

// Only the empty object loads here; comments, a trailing comma, an empty or white-space-only file
// and a cut-off text all fail.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigContent,
    // A value that is not an object would leave the agent without a machine id.
    testing::Values(ContentCase{"empty_array", "[]", false}, ContentCase{"null", "null", false},
                    ContentCase{"number", "42", false}, ContentCase{"string", R"("x")", false},
                    ContentCase{"array_of_an_object", R"([{"machine_id": "m"}])", false},
                    ContentCase{"empty_object", "{}", true}, ContentCase{"empty_file", "", false},
                    ContentCase{"white_space_only", " \n\t", false},
                    ContentCase{"line_comment", "// settings\n{}", false},
                    ContentCase{"block_comment", "{/* none */}", false},
                    ContentCase{"cut_short", R"({"server_url": )", false},
                    ContentCase{"trailing_comma", R"({"machine_id": "x",})", false}),
    [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, SyntaxErrorInAPlainTokenDoesNotLogTheToken) {
    write("{\"auth_token\": \"plain-secret-99\n\"}");  // a raw line break ends the string
    Config config;
    EXPECT_FALSE(config.load());
    // nlohmann's parse_error message can quote the last text read, so only its start is matched
    // and the token's own text is checked for separately.
    EXPECT_EQ(log_.count("Failed to parse config: [json.exception.parse_error"), 1u);
    expect_not_logged("secret-99");
}

TEST_F(ConfigFile, TextAfterTheFirstValueIsNotRead) {
    // Reading ends after the first complete value, so neither the second object nor the garbage
    // after it fails the load.
    write(R"({"machine_name": "first"} {"machine_name": "second"} garbage)");
    Config config;
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.machine_name, "first");
}

TEST_F(ConfigFile, UnknownMembersAndThePlainTokenAreGoneAfterSave) {
    write(R"({"auth_token": "plain-secret-77", "extra": 1, "machine_id": "m"})");
    Config config;
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.auth_token, "plain-secret-77");
    ASSERT_TRUE(config.save());
    std::string text = content();
    EXPECT_EQ(text.find("extra"), std::string::npos);
    // After the save the token is held only under auth_token_enc, as a keychain: reference;
    // neither the plain member nor the unknown one is carried over.
    EXPECT_EQ(text.find("\"auth_token\""), std::string::npos);
    EXPECT_EQ(text.find("plain-secret-77"), std::string::npos) << "token stored in clear";
    EXPECT_NE(text.find("\"auth_token_enc\": \"keychain:"), std::string::npos) << text;

    Config again;
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.auth_token, "plain-secret-77");
    expect_not_logged("plain-secret-77");
}

TEST_F(ConfigFile, ProtectedTokenIsPreferredOverThePlainOne) {
    Config writer;
    writer.auth_token = "protected-token";
    ASSERT_TRUE(writer.save());
    std::string text = content();
    // Inserted right after the opening brace, so both token members sit in one object.
    text.insert(1, R"("auth_token": "stale-plain",)");
    write(text);
    Config config;
    ASSERT_TRUE(config.load());
    // The token from auth_token_enc wins over the plain auth_token.
    EXPECT_EQ(config.auth_token, "protected-token");
}

TEST_F(ConfigFile, TokenStoredInClearUnderTheProtectedKeyIsTakenAsItStands) {
    // A value without a store reference is taken as the token itself.
    write(R"({"auth_token_enc": "legacy-clear-token"})");
    Config config;
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.auth_token, "legacy-clear-token");
}

TEST_F(ConfigFile, TokenWhoseSecretStoreIsGoneLoadsEmpty) {
    Config writer;
    writer.auth_token = "lost-token";
    ASSERT_TRUE(writer.save());
    // With the store removed, the file's reference finds nothing: the load still succeeds, with an
    // empty token.
    fs::remove(os::keychain::store_path());
    Config config;
    EXPECT_TRUE(config.load());
    EXPECT_EQ(config.auth_token, "");
}

TEST_F(ConfigFile, TokenThatCannotBeProtectedFailsTheSaveAndKeepsTheFile) {
    Config first;
    ASSERT_TRUE(first.save());
    // A file where the store's folder would go keeps the token from being stored, and that must
    // fail the save before the config is written.
    test::write_file(home_.path() / "Library" / "Keychains", "a file in the way");
    Config config;
    config.auth_token = "unstorable-token";
    config.machine_name = "changed";
    EXPECT_FALSE(config.save());
    // The first save's file stays unchanged, so the new machine_name is not written either.
    EXPECT_EQ(content(), kDefaultsText);
    expect_not_logged("unstorable-token");
}

TEST_F(ConfigFile, FieldsRoundTripThroughTheFile) {
    Config config = make_config("https://x.example/base", "0a1b2c3d-0000-4000-8000-000000000000",
                                "tok", "Zoë's \"desk\"\n\\ tab\t", 4294967295u, 0, true);
    ASSERT_TRUE(config.save());

    std::string text = content();
    EXPECT_NE(text.find("Zo\xC3\xAB's \\\"desk\\\"\\n\\\\ tab\\t"), std::string::npos) << text;
    Config loaded;
    ASSERT_TRUE(loaded.load());
    EXPECT_EQ(fields(loaded), fields(config));
}

TEST_F(ConfigFile, TextThatIsNotUtf8IsNotSaved) {
    Config first;
    ASSERT_TRUE(first.save());
    Config config;
    config.machine_name = "caf\xE9";  // Latin-1
    config.auth_token = "never-stored";
    EXPECT_FALSE(config.save());
    EXPECT_EQ(content(), kDefaultsText);
    // The text is checked before the token is stored, so a refused save leaves no store file
    // behind.
    EXPECT_FALSE(fs::exists(os::keychain::store_path())) << "the token was stored all the same";
}

TEST_F(ConfigFile, SaveFailsWhenTheFileCannotBeOpened) {
    fs::create_directories(file());  // a folder where the file should be
    Config config;
    EXPECT_FALSE(config.save());
    EXPECT_EQ(log_.count("Failed to write config to " + file().string()), 1u);
    EXPECT_EQ(log_.count("Config saved"), 0u);
}

// The process may write files of at most `bytes` bytes for the scope; a larger write fails
// with EFBIG (as on a full disk) instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
  public:
    // SIGXFSZ is ignored before the limit is lowered, so a write past it fails with EFBIG instead
    // of ending the process; only the soft limit changes, and the hard one is kept.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

  private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConfigFile, WriteThatFailsHalfWayFailsTheSaveAndKeepsTheOldFile) {
    Config first;
    first.machine_name = "kept";
    ASSERT_TRUE(first.save());
    std::string before = content();
    Config config;
    config.machine_name = "never-written";
    {
        // 16 bytes is shorter than any saved config, so the write fails partway through.
        ScopedFileSizeLimit full_disk(16);
        EXPECT_FALSE(config.save());
    }
    EXPECT_EQ(content(), before);
    EXPECT_EQ(log_.count("Failed to write config to " + file().string()), 1u);
    // Only config.json is left: the temporary file of the failed write is removed as well.
    EXPECT_EQ(folder_entries(file().parent_path()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, SavedFileIsReadableByItsOwnerOnlyAndNothingIsLeftBeside) {
    write("{}");
    // Group and others may read the old file; the save must not carry these permissions over.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    Config config;
    ASSERT_TRUE(config.save());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(folder_entries(file().parent_path()), std::vector<std::string>{"config.json"});
}

// -- the token across saves that fail or are cut short ----------------------------------------

// The secret store's text form of a secret: lower-case hexadecimal.
std::string stored_form(const std::string& secret) {
    // Two digits per byte, high half first: the byte 0x4A becomes "4a".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : secret) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

class ConfigToken : public ConfigFile {
  protected:
    fs::path folder() const { return file().parent_path(); }
    std::string store_text() const { return test::read_file(os::keychain::store_path()); }
    bool in_store(const std::string& secret) const {
        // Matches the encoded secret between a space and a line end, which is how an item's line
        // ends in the store's text.
        return store_text().find(" " + stored_form(secret) + "\n") != std::string::npos;
    }
    // Items in the store: its lines but the header.
    size_t stored_items() const {
        std::string text = store_text();
        // The first line is a header and an empty text counts as 0; a header and one item make two
        // line breaks, giving 1.
        return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') - 1;
    }
    // Set up against server A.
    void set_up_a() {
        Config a = make_config("https://a.example", "id-a", "token-of-a", "desk", 60, 4000, false);
        ASSERT_TRUE(a.save());
    }
    // EXPECT instead of ASSERT, since gtest allows ASSERT only in functions returning void; a
    // failed load still returns what it read.
    Config loaded() const {
        Config config;
        EXPECT_TRUE(config.load());
        return config;
    }
};

TEST_F(ConfigToken, FailedSaveKeepsTheOldFileAndTheTokenItNames) {
    set_up_a();
    const std::string before = content();
    Config b = loaded();
    b.server_url = "https://b.example";
    b.auth_token = "token-of-b";
    // Read and execute only: the file in the folder can still be read, but no file can be created
    // there. The save runs as an ordinary user because root would pass this permission check.
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    bool saved = test::as_ordinary_user([&] { return b.save(); });
    // Restored before any check, so the folder can be read and removed whatever the checks find.
    fs::permissions(folder(), fs::perms::owner_all);

    EXPECT_FALSE(saved);
    EXPECT_EQ(log_.count("Failed to write config to " + file().string() + ": create: "), 1u);
    EXPECT_EQ(content(), before);
    Config next = loaded();
    EXPECT_EQ(next.server_url, "https://a.example");
    EXPECT_EQ(next.auth_token, "token-of-a") << "the old file now stands for the new token";
    EXPECT_FALSE(in_store("token-of-b")) << "the token of the failed save is kept";
    EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"config.json"});
    expect_not_logged("token-of-");
}

TEST_F(ConfigToken, SaveReplacesTheTokenTheOldFileNamed) {
    set_up_a();
    const std::string old_marker = nlohmann::json::parse(content())["auth_token_enc"];
    Config b = loaded();
    b.auth_token = "token-of-b";
    ASSERT_TRUE(b.save());
    EXPECT_EQ(loaded().auth_token, "token-of-b");
    // The item the old file named is gone: resolving its reference gives an empty text.
    EXPECT_EQ(Platform::unprotect_secret(old_marker), "");
    EXPECT_EQ(stored_items(), 1u);
    // A save without a token leaves none behind.
    b.auth_token = "";
    ASSERT_TRUE(b.save());
    EXPECT_EQ(stored_items(), 0u);
}

TEST_F(ConfigToken, TokenOfTheOneItemOfEarlierVersionsIsTakenAndMovedOnSave) {
    // A single item under a fixed name, named as such in the file, is read like any other; a save
    // moves the token to a new reference and leaves the fixed one out of the file.
    ASSERT_TRUE(os::keychain::store("com.vantrel.agent.auth-token", "earlier-token"));
    write(R"({"auth_token_enc": "keychain:com.vantrel.agent.auth-token", "machine_id": "m"})");
    Config config = loaded();
    EXPECT_EQ(config.auth_token, "earlier-token");
    EXPECT_EQ(stored_items(), 1u) << "the item the file names is in use";
    ASSERT_TRUE(config.save());
    EXPECT_EQ(loaded().auth_token, "earlier-token");
    EXPECT_EQ(stored_items(), 1u);
    EXPECT_EQ(content().find("keychain:com.vantrel.agent.auth-token\""), std::string::npos);
}

TEST_F(ConfigToken, ItemsOfOthersInTheStoreAreLeftAlone) {
    ASSERT_TRUE(os::keychain::store("com.example.other", "theirs"));
    // A name that only begins with the fixed item's name must not be taken for it.
    ASSERT_TRUE(os::keychain::store("com.vantrel.agent.auth-tokens", "not ours either"));
    set_up_a();
    Config b = loaded();
    b.auth_token = "token-of-b";
    ASSERT_TRUE(b.save());
    EXPECT_EQ(os::keychain::find("com.example.other"), "theirs");
    EXPECT_EQ(os::keychain::find("com.vantrel.agent.auth-tokens"), "not ours either");
    // The two foreign items plus the current token: A's item was replaced, not joined by another.
    EXPECT_EQ(stored_items(), 3u);
}

// What a save that was killed before its rename leaves: its temporary file beside the config,
// and its token stored under an item that no file names. Other names must stay.
TEST_F(ConfigToken, LeftoversOfAKilledSaveGoAtTheNextLoad) {
    set_up_a();
    // Stores token-of-b under a new item that only the temporary file below refers to.
    const std::string orphan = Platform::protect_secret("token-of-b");
    ASSERT_TRUE(in_store("token-of-b"));
    test::TempDir elsewhere;
    test::write_file(elsewhere.path() / "target", "not ours");
    // Only regular files named .config.json. plus six letters or digits count as leftovers, empty
    // ones included. Each kept name breaks one part of that: five or seven characters, an
    // underscore, a missing dot, another base name, no leading dot, a symlink and a directory.
    test::write_file(folder() / ".config.json.Ab12Cd", "{\"auth_token_enc\": \"" + orphan + "\"}");
    test::write_file(folder() / ".config.json.zz99ZZ", "");
    const std::vector<std::string> kept = {
        ".config.json.Ab12C", ".config.json.Ab12Cd7", ".config.json.Ab_2Cd", ".config.jsonAb12Cd",
        ".other.json.Ab12Cd", "config.json.Ab12Cd",   ".config.json.link00", ".config.json.fold00"};
    for (const std::string& name : kept) {
        if (name == ".config.json.link00") {
            fs::create_symlink(elsewhere.path() / "target", folder() / name);
        } else if (name == ".config.json.fold00") {
            fs::create_directory(folder() / name);
        } else {
            test::write_file(folder() / name, "keep");
        }
    }

    Config next = loaded();
    EXPECT_EQ(next.auth_token, "token-of-a");
    EXPECT_FALSE(in_store("token-of-b")) << "the killed save's token is still stored";
    EXPECT_EQ(Platform::unprotect_secret(orphan), "");
    std::vector<std::string> expected = kept;
    expected.push_back("config.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(folder()), expected);
    // The link's target keeps its content: the link is neither followed nor removed.
    EXPECT_EQ(test::read_file(elsewhere.path() / "target"), "not ours");
}

TEST_F(ConfigToken, LoadLeavesWhatASaveInProgressHolds) {
    set_up_a();
    std::string pending = Platform::protect_secret("token-of-b");
    test::write_file(folder() / ".config.json.Ab12Cd", "{}");
    {
        // Another process in the middle of its save, between storing the token and the rename.
        auto saving =
            os::atomic_file::FolderLock::acquire(folder().string(), std::chrono::milliseconds(0));
        ASSERT_TRUE(saving);
        EXPECT_EQ(loaded().auth_token, "token-of-a");
        EXPECT_EQ(Platform::unprotect_secret(pending), "token-of-b");
        EXPECT_TRUE(fs::exists(folder() / ".config.json.Ab12Cd"));
    }
    // Once the lock is released, the next load removes both the temporary file and its token.
    loaded();
    EXPECT_FALSE(fs::exists(folder() / ".config.json.Ab12Cd"));
    EXPECT_FALSE(in_store("token-of-b"));
}

TEST_F(ConfigToken, SavesAtTheSameTimeTakeTurnsAndNeverLoseTheToken) {
    set_up_a();
    constexpr int kWriters = 4;
    constexpr int kSaves = 10;
    std::set<std::string> tokens;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        tokens.insert("token-of-writer-" + std::to_string(w));
    }
    std::atomic<int> failed{0};
    for (const std::string& token : tokens) {
        // Each writer captures its own token by value. The 40 saves of the 4 writers may run at
        // the same time, yet none may fail; at the end the file must name one of the four tokens,
        // with one item left in the store.
        writers.emplace_back([&, token] {
            for (int i = 0; i < kSaves; ++i) {
                Config config = make_config("https://a.example", "id", token, "", 60, 4000, false);
                failed += config.save() ? 0 : 1;
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(tokens.count(loaded().auth_token), 1u) << "the file names a token that is gone";
    EXPECT_EQ(stored_items(), 1u);
}

TEST(ConfigWithoutHome, FileLivesBelowTheWorkingDirectory) {
    test::TempDir dir;
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        // HOME is unset, not made empty, so the path falls back to one relative to the working
        // directory.
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(config_path(), "./Library/Application Support/Vantrel/config.json");
        Config config;
        EXPECT_TRUE(config.load());
    }
    // The working directory is restored before dir is removed at the end of the test.
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "Library" / "Application Support" / "Vantrel" /
                                    "config.json"));
}

}  // namespace
