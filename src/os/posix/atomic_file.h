#pragma once

// Replacing a file's whole content so that a reader, or the file after a crash, holds the old
// content or the new one, never a part.

#include <sys/types.h>
#include <string>

namespace os::atomic_file {

// Writes `data` to a temporary file in the folder of `path` with mode `mode`, syncs it,
// renames it over `path` and syncs the folder. False when any step fails; the temporary file
// is then removed, `path` is left as it was, and `failure` (when given) names the step and the
// system's reason ("write: No space left on device"). The folder must exist.
bool write(const std::string& path, const std::string& data, mode_t mode,
           std::string* failure = nullptr);

// Removes the temporary files that writes to `path` left in its folder when they were ended
// before their rename (a process killed there): regular files named as `write` names them,
// never links. Only for a caller that holds the folder's lock that every writer of `path`
// takes (FolderLock), so that no write in progress loses its temporary file.
void remove_leftovers(const std::string& path);

}  // namespace os::atomic_file
