"""The agent program's command-line modes and their precedence, on the built program: setup,
service install and removal (with a recording launchctl), service mode, background,
interactive, and the first-run setup when no token is stored."""

import dataclasses
import json
import signal
import subprocess

import pytest

from conftest import (BUILD_DIR, MACHINE, SANITIZER_MARKS, STEP_TIMEOUT, TOKEN, OutputLines,
                      agent_config, free_port, http_url)
from service_front import Front
from service_home import ServiceHome

BANNER = "  Vantrel Agent Setup"
STARTED = "Agent starting..."
ORDERLY = "Agent shutting down..."
CONNECTED = "Connected to relay server"


class EntryRun(OutputLines):
    def __init__(self, home, args, display, stdin_text):
        env = home.env()
        if display:
            env["DISPLAY"] = display
        else:
            env.pop("DISPLAY", None)
        self.proc = subprocess.Popen([f"{BUILD_DIR}/agent", *args], env=env, cwd=home.root,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace",
                                     bufsize=1)
        self.proc.stdin.write(stdin_text)
        self.proc.stdin.close()
        self._collect(self.proc.stdout)

    def has(self, text):
        with self._cond:
            return any(text in line for line in self.lines)

    def wait_for(self, text):
        self._wait(lambda: True if any(text in line for line in self.lines) else None,
                   STEP_TIMEOUT, lambda: f"no line with {text!r}; last lines:\n" +
                   "\n".join(self.lines[-20:]))

    def wait_exit(self):
        code = self.proc.wait(timeout=STEP_TIMEOUT)
        self._reader.join(timeout=STEP_TIMEOUT)
        return code

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STEP_TIMEOUT)


@dataclasses.dataclass
class Case:
    args: list
    token: bool = True
    launchctl_status: int = 0
    # The agent reaches the relay and is then sent SIGTERM.
    runs: bool = False
    wizard: bool = False
    calls: tuple = ()
    started: bool = False
    # A negative code: ended by that signal.
    code: int = 0
    stdin: str = ""


LOAD, UNLOAD = "load", "unload"
# The wizard fails: its input ends and the configured service does not answer.
SIGN_IN = "\n\nuser\npassword\n\n"
CASES = {
    "install-then-setup": Case(["--install", "--setup"], wizard=True, code=1),
    "install-then-uninstall": Case(["--install", "--uninstall"], calls=(LOAD,)),
    "uninstall-then-install": Case(["--uninstall", "--install"], calls=(UNLOAD,)),
    "uninstall-twice": Case(["--uninstall", "--uninstall"], calls=(UNLOAD,)),
    "install-fails": Case(["--install"], launchctl_status=1, calls=(LOAD,), code=1),
    "uninstall-fails": Case(["--uninstall"], launchctl_status=1, calls=(UNLOAD,), code=1),
    "service-over-background": Case(["--background", "--service"], runs=True, started=True,
                                    code=-signal.SIGTERM),
    "service-cannot-start": Case(["--service"], started=True, code=0),
    "background-skips-setup": Case(["--background"], token=False, started=True, code=1),
    "unknown-switch-is-interactive": Case(["--bogus"], runs=True, started=True),
    "unknown-switch-first-run-fails": Case(["--bogus"], token=False, wizard=True, code=1),
    "first-run-fails": Case([], token=False, wizard=True, code=1),
    "first-run-then-agent": Case([], token=False, wizard=True, runs=True, started=True,
                                 stdin=SIGN_IN),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_mode_and_exit_status(tmp_path, relay, x_server, case):
    home = ServiceHome(tmp_path)
    home.recorder("launchctl", case.launchctl_status)
    front = Front(relay.port, TOKEN, MACHINE)
    # Where nothing is to run, nothing answers: the wizard fails and the agent cannot start.
    url = http_url(front) if case.runs else f"http://127.0.0.1:{free_port()}"
    config = agent_config(url, auth_token=TOKEN if case.token else "")
    folder = home.home / "Library" / "Application Support" / "Vantrel"
    folder.mkdir(parents=True)
    (folder / "config.json").write_text(json.dumps(config))

    run = EntryRun(home, case.args, x_server.display if case.runs else None, case.stdin)
    try:
        if case.runs:
            relay.wait_agent(MACHINE, STEP_TIMEOUT)
            if case.code == 0:
                # The relay may see the connection before the agent does; a stop before the
                # agent has seen it ends the wait for the relay, as a failed start (exit 1).
                run.wait_for(CONNECTED)
            run.proc.send_signal(signal.SIGTERM)
        code = run.wait_exit()
    finally:
        run.end()
        front.close()

    output = "\n".join(run.lines)
    assert code == case.code, output
    assert run.has(BANNER) == case.wizard, output
    if case.wizard and not case.runs:
        assert run.has("Login failed: HTTP 0 ("), output
    assert [call["args"][0] for call in home.calls()] == list(case.calls)
    assert run.has(STARTED) == case.started, output
    if case.runs:
        # Only the agent's own signal handlers stop it in order; in service mode the signal
        # ends it at once.
        assert run.has(ORDERLY) == (case.code == 0), output
    if case.wizard and case.runs:
        assert [path for path, _ in front.requests] == ["/api/auth/login",
                                                        "/api/machines/register"]
        assert run.has("Setup complete!"), output
    assert not [mark for mark in SANITIZER_MARKS if mark in output], output
    assert TOKEN not in output
