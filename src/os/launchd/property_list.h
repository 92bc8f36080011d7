#pragma once

// Property lists in the XML property-list format: the value types a launchd job description
// uses (strings, booleans, arrays, dictionaries), written atomically and read back.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace os::plist {

struct Value;
using Array = std::vector<Value>;
// Keys in byte order, which is the order the format's writer puts them in.
using Dictionary = std::map<std::string, Value>;

struct Value {
    std::variant<std::string, bool, Array, Dictionary> content;
};

// The document text: XML declaration, DOCTYPE, one <plist> with the dictionary. None when a
// text is not valid UTF-8 or holds a character that XML 1.0 cannot carry.
std::optional<std::string> to_xml(const Dictionary& dictionary);

// Writes the document through a temporary file in the same folder, synced and then renamed
// over `path`, so that a reader sees the old file or the new one, never a part. False when any
// step fails; the temporary file is then removed and `path` is left as it was.
bool write_atomically(const Dictionary& dictionary, const std::string& path);

// The dictionary of a document in this format; none when the file cannot be read, is not such
// a document, or holds other value types.
std::optional<Dictionary> read(const std::string& path);

}  // namespace os::plist
