"""The agent program for the benchmarks: a configuration of its own under a private HOME, a
display, and the test relay it connects to."""

import json
import os
import subprocess

MACHINE = "bench-machine"


def start_agent(build, relay, token, display, workdir, target_fps, console=False, **env):
    """Starts build/agent and waits until the relay has it. With `console`, its output goes to
    workdir/console.log (written line by line; agent.log is flushed less often); `env` adds
    to its environment."""
    home = os.path.join(workdir, "home")
    folder = os.path.join(home, "Library", "Application Support", "Vantrel")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"server_url": relay.url.replace("ws://", "http://"), "machine_id": MACHINE,
                   "auth_token": token, "target_fps": target_fps}, f)
    mark = len(relay.events)
    output = open(os.path.join(workdir, "console.log"), "w") if console else subprocess.DEVNULL
    agent = subprocess.Popen([os.path.join(build, "agent")], cwd=workdir,
                             env=dict(os.environ, HOME=home, DISPLAY=display, **env),
                             stdout=output, stderr=subprocess.STDOUT)
    if console:
        output.close()
    wait_for_agent(relay, mark)
    return agent


def wait_for_agent(relay, mark):
    relay.wait_event(lambda e: e["event"] == "agent_connected" and e["machine_id"] == MACHINE,
                     timeout=30, start=mark)
