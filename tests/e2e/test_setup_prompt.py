"""The setup wizard on a terminal (a pseudo-terminal): the password is not echoed, and echo is
back afterwards, also when the wizard is ended by a signal or a key at the password prompt; and,
run from a shell, stopped with Ctrl-Z and continued with `fg`, it still does not echo."""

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
    """A program (the wizard unless named) with a pseudo-terminal as its standard input,
    output and error and as its controlling terminal, so that keys such as Ctrl-\\ send their
    signals. The test keeps the terminal's own end open to read its attributes."""

    def __init__(self, env, command=(WIZARD_DRIVER,)):
        self.master, self.slave = os.openpty()
        # Both run the next program in their own place, so the process is the program's.
        self.proc = subprocess.Popen(["prlimit", "--core=0", "--", "setsid", "--ctty", *command],
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     env=env)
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

    def wait_output(self, text, timeout=15, start=0):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.output[start:]:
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

    def key(self, control):
        os.write(self.master, control)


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


# How the wizard is ended at the password prompt, and the signal that ends it.
ENDINGS = {
    "SIGINT": (lambda term: os.kill(term.proc.pid, signal.SIGINT), signal.SIGINT),
    "SIGTERM": (lambda term: os.kill(term.proc.pid, signal.SIGTERM), signal.SIGTERM),
    "Ctrl-C": (lambda term: term.key(b"\x03"), signal.SIGINT),
    "Ctrl-\\": (lambda term: term.key(b"\x1c"), signal.SIGQUIT),
    "hang-up": (lambda term: os.kill(term.proc.pid, signal.SIGHUP), signal.SIGHUP),
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_ending_at_the_password_prompt_restores_echo(terminal, ending):
    end, signal_number = ending
    reach_password_prompt(terminal)
    end(terminal)
    assert terminal.proc.wait(timeout=15) == -signal_number
    assert terminal.echoes(), "the terminal was left without echo"


@pytest.fixture
def shell(start_service, home):
    """An interactive bash with job control on the terminal, in which the wizard is run."""
    service = start_service()
    service.answer("/api/auth/login", status=200, body={"token": TOKEN})
    service.answer("/api/machines/register", status=200, body={"machine_id": "mid-7"})
    write_config(home, {"server_url": service.url})
    # Without line editing the shell reads its commands with the terminal's own echo.
    env = clean_env(home, PS1="shell$ ", TERM="dumb")
    term = Terminal(env, ("bash", "--norc", "--noprofile", "--noediting", "-i"))
    yield term
    # Hanging up ends the shell and a wizard that is still there.
    term.close()


def test_stopped_and_continued_at_the_password_prompt_it_still_hides(shell):
    shell.wait_output("shell$ ")
    shell.type(WIZARD_DRIVER)
    reach_password_prompt(shell)
    shown = len(shell.output)
    shell.key(b"\x1a")  # Ctrl-Z
    shell.wait_output("Stopped", start=shown)
    shell.wait_output("shell$ ", start=shown)
    assert shell.echoes(), "the shell has its own settings back while the wizard is stopped"
    shown = len(shell.output)
    shell.type("fg")
    # The shell names the job it continues, then hands the terminal over.
    shell.wait_output(WIZARD_DRIVER, start=shown)
    shell.wait_echo(False)
    shell.type(PASSWORD)
    shell.wait_output("Signing in...", start=shown)
    shell.wait_output("Machine name [", start=shown)
    shell.type("")
    shell.wait_output("Setup complete!", start=shown)
    shell.wait_output("shell$ ", start=shown)
    assert shell.echoes()
    assert PASSWORD.encode() not in shell.output, "the password was echoed after fg"
