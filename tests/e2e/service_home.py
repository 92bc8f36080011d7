"""A private home for the service install: HOME, a search path of recording stand-ins for the
programs the agent starts, and the agent (and the launchctl stand-in) placed in any folder."""

import json
import os
import shutil
import subprocess

from conftest import BUILD_DIR, STEP_TIMEOUT

PLIST_NAME = "com.vantrel.agent.plist"
UNIT_NAME = "com.vantrel.agent.service"

RECORDER = """#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[0])
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps({"program": name, "args": sys.argv[1:]}) + "\\n")
try:
    with open(os.path.join(here, name + ".status")) as f:
        status = int(f.read())
except FileNotFoundError:
    status = 0
sys.exit(status)
"""

# Variables that could lead a child to the real user's service manager or configuration.
PRIVATE = ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")


class ServiceHome:
    def __init__(self, folder, home_name="home"):
        self.root = folder
        self.home = folder / home_name
        self.home.mkdir(parents=True)
        self.bin = folder / "bin"
        self.bin.mkdir()

    @property
    def launch_agents(self):
        return self.home / "Library" / "LaunchAgents"

    @property
    def plist(self):
        return self.launch_agents / PLIST_NAME

    @property
    def unit(self):
        return self.home / ".config" / "systemd" / "user" / UNIT_NAME

    def recorder(self, name, status=0):
        """A stand-in on the search path that records its arguments and ends with `status`."""
        path = self.bin / name
        path.write_text(RECORDER)
        path.chmod(0o755)
        (self.bin / (name + ".status")).write_text(str(status))

    def calls(self):
        path = self.bin / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in PRIVATE}
        env.update(HOME=str(self.home), PATH=str(self.bin))
        return env

    def place(self, folder, *programs):
        """Links (or copies) built programs into `folder`; the path of the first."""
        folder.mkdir(parents=True, exist_ok=True)
        for name in programs:
            target = folder / name
            try:
                os.link(os.path.join(BUILD_DIR, name), target)
            except OSError:
                shutil.copy2(os.path.join(BUILD_DIR, name), target)
        return str(folder / programs[0])

    def run(self, *args, program=None, wrapper=(), env=None, cwd=None):
        """Runs the agent (or `program`) in this home; the completed process."""
        program = program or os.path.join(BUILD_DIR, "agent")
        return subprocess.run([*wrapper, program, *args], env=env or self.env(),
                              cwd=cwd or self.root, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace",
                              timeout=STEP_TIMEOUT)


def parse_command_line(value):
    """A unit file's command line as systemd reads it: words split on blanks, in double or
    single quotes or bare, C escapes, "%%" for "%", and "$$" for "$" in the arguments (the
    program's path is not expanded). Any other specifier or variable is refused, since our
    units must not hold one."""
    escapes = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
               "\\": "\\", '"': '"', "'": "'", "s": " "}
    words, word, quote, in_word, i = [], bytearray(), None, False, 0
    raw = value.encode()
    while i < len(raw):
        c = chr(raw[i])
        if c == "\\":
            e = chr(raw[i + 1])
            if e == "x":
                word.append(int(raw[i + 2:i + 4], 16))
                i += 4
            else:
                word += escapes[e].encode()
                i += 2
            in_word = True
            continue
        if quote:
            if c == quote:
                quote = None
            else:
                word.append(raw[i])
        elif c in "\"'":
            quote, in_word = c, True
        elif c in " \t":
            if in_word:
                words.append(bytes(word))
                word, in_word = bytearray(), False
        else:
            word.append(raw[i])
            in_word = True
        i += 1
    assert quote is None, f"unterminated quote in {value!r}"
    if in_word:
        words.append(bytes(word))

    def plain(word, mark):
        parts = word.split(mark * 2)
        assert all(mark not in part for part in parts), f"{mark} in {word!r}"
        return mark.join(parts)

    words = [plain(w.decode("utf-8", "surrogateescape"), "%") for w in words]
    return words[:1] + [plain(w, "$") for w in words[1:]]


def unit_sections(text):
    """{section: {key: [values]}} of a unit file."""
    sections, current = {}, None
    for line in text.splitlines():
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key, []).append(value)
    return sections
