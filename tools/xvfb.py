"""A private Xvfb on a free display number, for the benchmarks: it ends with the process that
started it, and keeps its picture when its last client leaves (-noreset)."""

import os
import subprocess

from parent_death import die_with_parent


class Xvfb:
    def __init__(self, size="1920x1080"):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stderr=subprocess.DEVNULL, preexec_fn=die_with_parent())
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.display = ":" + pipe.readline().strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
