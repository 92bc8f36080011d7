#pragma once

// Running a command as a child process and waiting for it.

#include <sys/types.h>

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

// What the child reads: our standard input, or nothing (/dev/null), for a child that may
// outlive the moment it was started for.
enum class Input { kShared, kNone };

// Starts `program` as `run_and_wait` does, without waiting. Returns its process id, which the
// caller must wait for, or -1 when it could not be started. Any thread.
pid_t start(const std::string& program, const std::vector<std::string>& arguments,
            Input input = Input::kShared);

}  // namespace os::child_process
