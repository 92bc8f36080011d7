/*
 * Tests the property-list writer and reader as a round trip through a file, with nested
 * dictionaries, arrays, booleans and strings. to_xml gives the exact text, with keys in sorted
 * order and tab indents; it yields nullopt for strings XML 1.0 cannot hold. write_atomically then
 * fails and leaves any existing file as it was. read returns nullopt for other shapes, for non-XML
 * and for a missing file.
 */
#include "os/launchd/property_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using os::plist::Array;
using os::plist::Dictionary;
using os::plist::Value;

// Puts the same text at every nesting level: a top-level string, the first array element and a
// value in an inner dictionary. Both booleans ride along.
Dictionary job(const std::string& text) {
    return {{"Text", Value{text}},
            {"Words", Value{Array{Value{text}, Value{std::string("--service")}}}},
            {"On", Value{true}},
            {"Off", Value{false}},
            {"Inner", Value{Dictionary{{"Key", Value{text}}}}}};
}

// Lists file names so tests can show no temporary file remains beside the target.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(PropertyList, TextsComeBackAsWritten) {
    test::TempDir dir;
    fs::path path = dir.path() / "job.plist";
    // Covers the empty string, markup characters with the CDATA end marker, tab and newline, CR
    // LF, non-ASCII bytes, and text that already looks escaped and must not be unescaped on the
    // way back.
    for (std::string text : {"", "a & b <c> \"d\" 'e' ]]>", "line\nbreak\ttab", "cr\r\nlf",
                             "caf\xc3\xa9 \xe2\x82\xac", "&amp; &#13;"}) {
        ASSERT_TRUE(os::plist::write_atomically(job(text), path.string())) << text;
        auto back = os::plist::read(path.string());
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(std::get<std::string>(back->at("Text").content), text);
        const auto& words = std::get<Array>(back->at("Words").content);
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(std::get<std::string>(words[0].content), text);
        EXPECT_TRUE(std::get<bool>(back->at("On").content));
        EXPECT_FALSE(std::get<bool>(back->at("Off").content));
        const auto& inner = std::get<Dictionary>(back->at("Inner").content);
        EXPECT_EQ(std::get<std::string>(inner.at("Key").content), text);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"job.plist"});
}

TEST(PropertyList, KeysAreWrittenInOrderWithTabs) {
    // Keys are given as "b" then "a", yet the expected text has "a" first.
    auto text = os::plist::to_xml({{"b", Value{true}}, {"a", Value{std::string("x")}}});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n\t<key>a</key>\n\t<string>x</string>\n"
              "\t<key>b</key>\n\t<true/>\n</dict>\n</plist>\n");
}

// XML 1.0 cannot carry these, and a file that no reader takes must not replace a good one.
TEST(PropertyList, TextXmlCannotCarryLeavesTheOldFile) {
    test::TempDir dir;
    fs::path path = dir.path() / "job.plist";
    test::write_file(path, "old");
    // A control byte, an embedded NUL (length 3 given explicitly) and two lone high bytes. Each
    // one makes to_xml fail, so the "old" file must stay untouched.
    for (std::string text :
         {std::string("\x01"), std::string("a\0b", 3), std::string("\xff"), std::string("\xc3")}) {
        EXPECT_FALSE(os::plist::to_xml(job(text)).has_value());
        EXPECT_FALSE(os::plist::write_atomically(job(text), path.string()));
        EXPECT_EQ(test::read_file(path), "old");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"job.plist"});
}

TEST(PropertyList, MissingFolderFailsAndCreatesNothing) {
    test::TempDir dir;
    fs::path path = dir.path() / "missing" / "job.plist";
    // Writing does not create a missing parent folder.
    EXPECT_FALSE(os::plist::write_atomically(job("x"), path.string()));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(PropertyList, ReadRefusesOtherDocuments) {
    test::TempDir dir;
    fs::path path = dir.path() / "job.plist";
    const char* head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // In order: a key without a value, a value without a key, an integer (a type this reader
    // refuses), two root dictionaries, an array root and an unclosed dictionary.
    for (std::string body : {"<dict><key>a</key></dict>", "<dict><string>a</string></dict>",
                             "<dict><key>a</key><integer>1</integer></dict>",
                             "<dict></dict><dict></dict>", "<array></array>", "<dict>"}) {
        test::write_file(path, head + body + "</plist>");
        EXPECT_FALSE(os::plist::read(path.string()).has_value()) << body;
    }
    test::write_file(path, "not xml at all");
    EXPECT_FALSE(os::plist::read(path.string()).has_value());
    EXPECT_FALSE(os::plist::read((dir.path() / "none.plist").string()).has_value());
}

}  // namespace
