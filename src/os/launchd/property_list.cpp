/*
 * Converts between the Value tree and XML property-list text. Writing walks the tree recursively,
 * one tab of indentation per depth. It escapes each key and string, and the first text that XML
 * cannot carry fails the whole document. Reading lets Boost's XML parser build a ptree, then maps
 * the element names string, true, false, array and dict back to Values, skipping attributes and
 * comments. Any other element is refused. A dictionary is read as alternating key and value
 * children.
 */
#include "os/launchd/property_list.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <type_traits>

#include "os/posix/atomic_file.h"
#include "os/text/encoding.h"

namespace os::plist {

namespace {

namespace pt = boost::property_tree;

// to_xml appends the dictionary and the closing </plist> after this prefix.
constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr mode_t kFileMode = 0644;

// The characters XML 1.0 allows below U+0020 are tab, line feed and carriage return; a carriage
// return is written as a reference, since a reader turns a literal one into a line feed.
std::optional<std::string> escaped(const std::string& text) {
    // UTF-8 is checked over the whole text first, so bytes of 0x80 and above reach the loop only
    // as parts of valid sequences. As unsigned values they are not below 0x20, so they pass
    // through unchanged.
    if (!os::text::is_valid_utf8(text)) {
        return std::nullopt;
    }
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                // For example "a\tb" is kept as it is, but "a\x01b" makes the whole text
                // unwritable.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                    return std::nullopt;
                }
                out += c;
        }
    }
    return out;
}

// Declared ahead because values and dictionaries nest in each other.
bool append(const Value& value, int depth, std::string& out);

// Entries come out in the map's byte order. On failure `out` holds a partial text, which to_xml
// then discards.
bool append_dictionary(const Dictionary& dictionary, int depth, std::string& out) {
    std::string indent(static_cast<size_t>(depth), '\t');
    out += indent + "<dict>\n";
    for (const auto& [key, value] : dictionary) {
        auto text = escaped(key);
        if (!text) {
            return false;
        }
        out += indent + "\t<key>" + *text + "</key>\n";
        if (!append(value, depth + 1, out)) {
            return false;
        }
    }
    out += indent + "</dict>\n";
    return true;
}

// A dictionary value is passed the same depth, because append_dictionary indents its own tags by
// depth and its entries by one more.
bool append(const Value& value, int depth, std::string& out) {
    std::string indent(static_cast<size_t>(depth), '\t');
    return std::visit(
        [&](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, std::string>) {
                auto text = escaped(content);
                if (!text) {
                    return false;
                }
                out += indent + "<string>" + *text + "</string>\n";
                return true;
            } else if constexpr (std::is_same_v<T, bool>) {
                out += indent + (content ? "<true/>\n" : "<false/>\n");
                return true;
            } else if constexpr (std::is_same_v<T, Array>) {
                out += indent + "<array>\n";
                for (const Value& item : content) {
                    if (!append(item, depth + 1, out)) {
                        return false;
                    }
                }
                out += indent + "</array>\n";
                return true;
            } else {
                // The remaining alternative of the variant is Dictionary.
                return append_dictionary(content, depth, out);
            }
        },
        value.content);
}

// Boost's parser files attributes and comments under these pseudo-names; they are not values, so
// readers skip them.
bool is_markup(const std::string& name) {
    return name == "<xmlattr>" || name == "<xmlcomment>";
}

std::optional<Value> parse_value(const std::string& name, const pt::ptree& node);

// `key` holds a pending key until its value arrives. A value with no key before it fails, and so
// does a trailing key. Two keys in a row also fail, because the second one is parsed as a value
// and "key" is no value type. A repeated key keeps the later value.
std::optional<Dictionary> parse_dictionary(const pt::ptree& node) {
    Dictionary dictionary;
    std::optional<std::string> key;
    for (const auto& [name, child] : node) {
        if (is_markup(name)) {
            continue;
        }
        if (!key) {
            if (name != "key") {
                return std::nullopt;
            }
            key = child.data();
            continue;
        }
        auto value = parse_value(name, child);
        if (!value) {
            return std::nullopt;
        }
        dictionary[*key] = std::move(*value);
        key.reset();
    }
    if (key) {
        return std::nullopt;
    }
    return dictionary;
}

std::optional<Value> parse_value(const std::string& name, const pt::ptree& node) {
    if (name == "string") {
        return Value{node.data()};
    }
    // The element name alone carries the boolean; any content is ignored.
    if (name == "true" || name == "false") {
        return Value{name == "true"};
    }
    if (name == "array") {
        Array array;
        for (const auto& [item_name, item] : node) {
            if (is_markup(item_name)) {
                continue;
            }
            auto value = parse_value(item_name, item);
            if (!value) {
                return std::nullopt;
            }
            array.push_back(std::move(*value));
        }
        return Value{std::move(array)};
    }
    if (name == "dict") {
        auto dictionary = parse_dictionary(node);
        if (!dictionary) {
            return std::nullopt;
        }
        return Value{std::move(*dictionary)};
    }
    // Other types, such as integer, real, date or data, make the whole document unreadable.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> to_xml(const Dictionary& dictionary) {
    std::string out = kHeader;
    if (!append_dictionary(dictionary, 0, out)) {
        return std::nullopt;
    }
    out += "</plist>\n";
    return out;
}

bool write_atomically(const Dictionary& dictionary, const std::string& path) {
    auto text = to_xml(dictionary);
    // A tree that cannot be rendered fails before any file is touched.
    return text && os::atomic_file::write(path, *text, kFileMode);
}

std::optional<Dictionary> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return std::nullopt;
    }
    pt::ptree tree;
    try {
        // Malformed XML throws, and that becomes none.
        pt::read_xml(in, tree);
    } catch (const pt::ptree_error&) {
        return std::nullopt;
    }
    auto root = tree.get_child_optional("plist");
    // The document root must hold exactly one child, the plist element.
    if (!root || tree.size() != 1) {
        return std::nullopt;
    }
    std::optional<Dictionary> dictionary;
    for (const auto& [name, child] : *root) {
        if (is_markup(name)) {
            continue;
        }
        // Exactly one dict is allowed; a second dict or any other element fails.
        if (dictionary || name != "dict") {
            return std::nullopt;
        }
        dictionary = parse_dictionary(child);
        if (!dictionary) {
            return std::nullopt;
        }
    }
    // A plist element with no dict leaves this empty, so it reads as none.
    return dictionary;
}

}  // namespace os::plist
