"""What a process holds, read from /proc: its threads and open descriptors, for the tests that
check that what peers made the agent open is let go again."""

import os
import time

# Threads and sockets of a closed peer connection go within a second or two; GLib's idle
# worker threads within 15 s. The bound is generous for the sanitizer builds.
SETTLE_TIMEOUT = 120


def counts(pid):
    """The process's threads and open descriptors."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def described(pid):
    """What the process's threads and descriptors are, for a failure message."""
    threads = sorted(open(f"/proc/{pid}/task/{t}/comm").read().strip()
                     for t in os.listdir(f"/proc/{pid}/task"))
    fds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":")[0] if target.startswith(("socket:", "pipe:")) else target
        fds[kind] = fds.get(kind, 0) + 1
    return f"threads {threads}, descriptors {fds}"


def steady(pid, quiet=3.0, timeout=SETTLE_TIMEOUT):
    """The counts once they have not changed for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = counts(pid), time.monotonic()
    while time.monotonic() - since < quiet:
        assert time.monotonic() < deadline, f"the counts never settled; last {last}"
        time.sleep(0.2)
        now = counts(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def wait_for_baseline(pid, baseline, before, extra_descriptors, what, timeout=SETTLE_TIMEOUT):
    """Waits until the process holds no more threads than `baseline` and no more descriptors
    than `baseline` and `extra_descriptors`; `before` (described) goes into the failure."""
    deadline = time.monotonic() + timeout
    now = counts(pid)
    while now[0] > baseline[0] or now[1] > baseline[1] + extra_descriptors:
        assert time.monotonic() < deadline, \
            f"after {what}: (threads, descriptors) {now}, before {baseline}\n" \
            f"now: {described(pid)}\nbefore: {before}"
        time.sleep(0.5)
        now = counts(pid)
    return now


def open_files_limit(pid):
    """The process's (soft, hard) limit on open descriptors."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files limit")


def under_sanitizer(pid):
    """Whether the process runs with AddressSanitizer or ThreadSanitizer."""
    with open(f"/proc/{pid}/maps") as maps:
        mapped = maps.read()
    return any(name in mapped for name in ("libasan", "libtsan"))
