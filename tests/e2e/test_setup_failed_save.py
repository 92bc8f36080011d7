"""A machine set up for server A, then a set-up for server B whose save fails (a read-only
configuration folder) or is killed at the rename of the new file: the next start still sends A
its own token and nothing to B, and nothing of the failed set-up is left (no temporary file
beside the configuration, no stored token of B)."""

import json
import os
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import BUILD_DIR, SANITIZER_MARKS, STEP_TIMEOUT
from relay import Relay
from service_front import Front

AGENT = os.path.join(BUILD_DIR, "agent")
PASSWORD = "pw-Geheim-123"
# Without the capability to override file modes, as a user other than root.
NO_OVERRIDE = ("setpriv", "--bounding-set=-dac_override,-dac_read_search", "--")


class Server:
    """One address of the service: sign-in and machine registration, and the relay behind."""

    def __init__(self, name):
        self.token = f"token-of-{name}-{uuid.uuid4().hex}"
        self.machine = f"machine-of-{name}"
        self.relay = Relay(token=self.token).start()
        self.front = Front(self.relay.port, self.token, self.machine)
        self.url = f"http://127.0.0.1:{self.front.port}"

    def close(self):
        self.front.close()
        self.relay.stop()


@pytest.fixture
def servers():
    made = [Server("a"), Server("b")]
    yield made
    for server in made:
        server.close()


def config_folder(home):
    return home / "Library" / "Application Support" / "Vantrel"


def env_of(home, **values):
    env = dict(os.environ, HOME=str(home))
    env.pop("DISPLAY", None)
    return env | values


def untraced_env(home):
    # LeakSanitizer cannot run under a tracer.
    return env_of(home, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def set_up(home, server, prefix=(), env=None):
    answers = f"{server.url}\n\nann\n{PASSWORD}\n\n"
    return subprocess.run([*prefix, AGENT, "--setup"], input=answers, capture_output=True,
                          text=True, errors="replace", env=env or env_of(home),
                          timeout=STEP_TIMEOUT)


def rename_onto_config(home, server, scratch):
    """The number of the rename call that puts the new file in place, counted in a traced
    set-up against `server` in a copy of `home`."""
    shutil.copytree(home, scratch, symlinks=True)
    trace = scratch / "trace"
    result = set_up(scratch, server, ("strace", "-f", "-qq", "-o", str(trace), "-e",
                                      "trace=rename"), untraced_env(scratch))
    assert result.returncode == 0, result.stdout + result.stderr
    calls = [line for line in trace.read_text().splitlines() if "rename(" in line]
    target = str(config_folder(scratch) / "config.json")
    onto = [i for i, line in enumerate(calls, 1) if f', "{target}") = 0' in line]
    assert onto, f"no rename onto {target} among {calls}"
    return onto[0]


def fail_by_read_only_folder(home, server, scratch):
    folder = config_folder(home)
    folder.chmod(0o555)
    try:
        result = set_up(home, server, NO_OVERRIDE)
    finally:
        folder.chmod(0o755)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.endswith("Failed to save config\n"), result.stderr
    return result


def kill_at_the_rename(home, server, scratch):
    number = rename_onto_config(home, server, scratch)
    result = set_up(home, server, ("strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename",
                                   "-e", f"inject=rename:signal=KILL:when={number}"),
                    untraced_env(home))
    assert result.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL), \
        result.stdout + result.stderr
    # The kill came before the rename: the new file is still the temporary one.
    assert [name for name in os.listdir(config_folder(home)) if name != "config.json"], \
        "no temporary file: the set-up was not killed at its rename"
    return result


def wait_for(predicate, what, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {timeout} s for {what}")
        time.sleep(0.05)


def expect_own_token(a, b):
    own = f"GET /ws/agent?machine_id={a.machine}&token={a.token} HTTP/1.1"
    for line in list(a.front.forwarded):
        sent = line.replace(a.token, "<token of A>").replace(b.token, "<token of B>")
        assert line == own, "not A's own token: " + sent


@pytest.mark.parametrize("failure", [fail_by_read_only_folder, kill_at_the_rename],
                         ids=["read-only folder", "killed at the rename"])
def test_next_start_sends_the_old_token_to_the_old_server(tmp_path, servers, x_server, failure):
    a, b = servers
    home = tmp_path / "home"
    home.mkdir()
    first = set_up(home, a)
    assert first.returncode == 0, first.stdout + first.stderr
    before = (config_folder(home) / "config.json").read_text()
    assert json.loads(before)["server_url"] == a.url

    failed = failure(home, b, tmp_path / "scratch")
    assert (config_folder(home) / "config.json").read_text() == before

    run = tmp_path / "run"
    run.mkdir()
    agent = subprocess.Popen([AGENT], cwd=run, env=env_of(home, DISPLAY=x_server.display),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace")
    try:
        wait_for(lambda: a.front.forwarded or b.front.forwarded or agent.poll() is not None,
                 "the agent's request to either relay")
        assert agent.poll() is None, agent.communicate(timeout=STEP_TIMEOUT)[0]
        assert b.front.forwarded == [], "the next start went to the server of the failed set-up"
        expect_own_token(a, b)
        a.relay.wait_agent(a.machine, STEP_TIMEOUT)
        expect_own_token(a, b)  # also an attempt that a slow start repeated
        agent.send_signal(signal.SIGTERM)
        output, _ = agent.communicate(timeout=STEP_TIMEOUT)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.communicate(timeout=STEP_TIMEOUT)
    assert agent.returncode == 0, output
    assert b.front.forwarded == []

    assert sorted(os.listdir(config_folder(home))) == ["config.json"]
    store_path = home / "Library" / "Keychains" / "vantrel-agent.keychain"
    for path in (config_folder(home) / "config.json", store_path):
        assert path.stat().st_mode & 0o077 == 0, f"others may read {path}"
    store = store_path.read_text()
    assert b.token.encode().hex() not in store, "the token of the failed set-up is still stored"
    assert a.token.encode().hex() in store
    texts = [first.stdout, first.stderr, failed.stdout, failed.stderr, output,
             (run / "agent.log").read_text(errors="replace"), before]
    for text in texts:
        assert a.token not in text and b.token not in text and PASSWORD not in text
    assert not [mark for mark in SANITIZER_MARKS if mark in output], output
