#pragma once

// Running a command as a child process and waiting for it.

#include <string>
#include <vector>

namespace os::child_process {

// Starts `program` (looked up on the executable search path unless it holds a '/') with
// `arguments` as its argv after the program name, each passed exactly as one argument, without
// a shell; waits for it to end. The child shares our standard streams, gets no other
// descriptor of ours and starts with default signal handling. Returns its exit status, 128 +
// the signal number when a signal ended it, and -1 when it could not be started (a missing
// program included) or not waited for. Any thread; blocks until the child has ended.
int run_and_wait(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace os::child_process
