#pragma once

// Opening URLs and files with the user's default applications, through `xdg-open`.
//
// The opener is started as a child process without a shell, the URL or path as its one
// argument exactly as given, standard input from /dev/null and no descriptor of ours beyond the
// standard output and error; the call returns at once, and the child is reaped in the
// background when it ends, so none is left behind as a zombie. Any thread may call these.

#include <string>

#include "os/app/url.h"

namespace os::workspace {

// False when the URL is relative (no application is chosen for it) or the opener cannot be
// started. What the opener then does is not looked at.
bool open_url(const url::Url& url);

// False when the opener cannot be started. A relative path is resolved by the opener against
// the working directory.
bool open_file(const std::string& path);

}  // namespace os::workspace
