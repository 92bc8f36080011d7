#pragma once

// The platform's secret storage, as the agent relies on it: named items of one secret each,
// kept where only the signed-in user can read them.
//
// Stand-in: one store file, `$HOME/Library/Keychains/vantrel-agent.keychain` (below the working
// directory when HOME is not set), of mode 0600 in a folder of mode 0700. Every change writes
// a complete new store to a temporary file in that folder and renames it over the old one, so
// the store on disk is always either the old or the new one, never a torn mix. Item names are
// keys inside the file, never paths. Names and secrets may hold any bytes.
//
// Any thread or process may call these. Writers take turns through an advisory lock on the
// folder (os::atomic_file::FolderLock), held from reading the store until its new copy is in
// place; one that cannot have it within 5 s fails with an error line. A temporary copy that a
// write ended before its rename left behind (`vantrel-agent.keychain.` and six letters or
// digits, a regular file of this user) is removed by the next `store` or `remove_items`, and
// by `find` when no writer holds the lock. Secrets are never logged.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace os::keychain {

std::filesystem::path store_path();

// The folder must be a real folder of this user and the store a regular file of this user,
// neither a link; `store` and `find` both refuse anything else with an error line, and both
// restrict a folder or store that others may enter or read to the modes above.

// Adds the item or replaces its secret; the folder is synced after the rename. False (and an
// error line) when the store cannot be written, and when an existing store cannot be read in
// full: unreadable, damaged (one line is enough) or written by a newer version. Its items,
// also those that could not be read, would be lost; the store on disk is left as it was.
bool store(const std::string& item, const std::string& secret);

// Removes every item whose name `unwanted` accepts, in one write, made only when there is
// one to remove. True when none of them is left (also for a missing store); false (and an
// error line) when the store cannot be read in full or written: it is then left as it was.
bool remove_items(const std::function<bool(const std::string& item)>& unwanted);

// The item's secret; nothing when the store or the item is missing, or the store cannot be
// read in full (an error line for an unreadable, damaged, newer or foreign store, none for a
// missing one).
std::optional<std::string> find(const std::string& item);

}  // namespace os::keychain
