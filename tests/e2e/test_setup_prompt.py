"""The setup wizard on a terminal (a pseudo-terminal): the password is not echoed, and echo is
back afterwards, also when the wizard is ended by a signal at the password prompt."""

import os
import select
import signal
import subprocess
import termios
import time

import pytest

from setup_support import (PASSWORD, TOKEN, WIZARD_DRIVER, clean_env, home,  # noqa: F401
                           start_service, write_config)


class Terminal:
    """The wizard with a pseudo-terminal as its standard input, output and error. The test
    keeps the terminal's own end open to read its attributes."""

    def __init__(self, env):
        self.master, self.slave = os.openpty()
        self.proc = subprocess.Popen([WIZARD_DRIVER], stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, env=env, start_new_session=True)
        self.output = b""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        os.close(self.master)
        os.close(self.slave)

    def echoes(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                self.output += os.read(self.master, 4096)
            except OSError:  # the wizard has gone and closed its end
                pass

    def wait_output(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {text!r} on the terminal; it shows {self.output!r}")
            self._read_some(min(left, 0.2))

    def wait_echo(self, on, timeout=15):
        deadline = time.monotonic() + timeout
        while self.echoes() != on:
            if time.monotonic() > deadline:
                raise TimeoutError(f"echo not switched {'on' if on else 'off'}")
            time.sleep(0.01)

    def type(self, line):
        os.write(self.master, (line + "\n").encode())


@pytest.fixture
def terminal(start_service, home):
    service = start_service()
    service.answer("/api/auth/login", status=200, body={"token": TOKEN})
    service.answer("/api/machines/register", status=200, body={"machine_id": "mid-7"})
    write_config(home, {"server_url": service.url})
    term = Terminal(clean_env(home))
    yield term
    term.close()


def reach_password_prompt(term):
    term.wait_output("Server URL: ")
    term.type("")
    term.wait_output("type 'new' and press Enter.)")
    term.type("")
    term.wait_output("Username: ")
    term.type("ann")
    term.wait_output("Password: ")
    term.wait_echo(False)


def test_password_is_not_echoed_and_echo_comes_back(terminal):
    assert terminal.echoes()
    reach_password_prompt(terminal)
    terminal.type(PASSWORD)
    terminal.wait_output("Signing in...")
    assert terminal.echoes()
    terminal.wait_output("Machine name [")
    terminal.type("typed desk")
    terminal.wait_output("Setup complete!")
    assert terminal.proc.wait(timeout=15) == 0
    shown = terminal.output.decode(errors="replace").replace("\r\n", "\n")
    assert "Username: ann\nPassword: \n" in shown
    assert "]: typed desk\n" in shown, "the machine name is echoed again"
    assert PASSWORD not in shown
    assert TOKEN not in shown


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM],
                         ids=["SIGINT", "SIGTERM"])
def test_signal_at_the_password_prompt_restores_echo(terminal, signal_number):
    reach_password_prompt(terminal)
    os.kill(terminal.proc.pid, signal_number)
    assert terminal.proc.wait(timeout=15) == -signal_number
    assert terminal.echoes(), "the terminal was left without echo"
