"""Child processes that end with the one that started them.

    subprocess.Popen([...], preexec_fn=die_with_parent())

The child gets SIGKILL once the thread that started it ends (the kernel's parent-death signal,
kept across exec), also when the starting process is killed outright, so an aborted test leaves
no X server or other helper behind. Start such children on a thread that outlives their use
(the main thread). A child whose parent has already gone when it starts ends at once.
"""

import ctypes
import os
import signal

PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)


def die_with_parent(sig=signal.SIGKILL):
    """A preexec_fn for subprocess.Popen that sets the parent-death signal in the child."""
    parent = os.getpid()
    number = int(sig)

    def set_signal():
        # Runs in the child between fork and exec: no imports, nothing that may take a lock.
        if _prctl(PR_SET_PDEATHSIG, number, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)

    return set_signal
