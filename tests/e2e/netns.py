"""A test file that runs in a network namespace of its own: outside one, its only test runs the
file again with pytest under `unshare -n` and passes when that run passes; inside, the
namespace gets its loopback and a veth pair with an address at each end (WebRTC's ICE leaves
loopback out, so the peers meet on the veth addresses). Nothing reaches a real network."""

import os
import subprocess
import sys

import pytest

_MARK = "VANTREL_OWN_NETNS"
VETH = ("vtlp2p0", "vtlp2p1")
ADDRESSES = ("10.77.0.1/24", "10.77.0.2/24")


def inside():
    return os.environ.get(_MARK) == "1"


# For the file's real tests: they run only inside the namespace.
only_inside = pytest.mark.skipif(not inside(), reason="runs in a network namespace of its own")


def launcher(path, timeout=540):
    """The test that runs the file at `path` again inside a new network namespace."""

    @pytest.mark.skipif(inside(), reason="this is the run inside the namespace")
    def test_in_a_network_namespace_of_its_own():
        command = ["unshare", "-n", sys.executable, "-m", "pytest", "-q", "-p",
                   "no:cacheprovider", "-x", path]
        try:
            result = subprocess.run(command, env=dict(os.environ, **{_MARK: "1"}), text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=timeout)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"the run in the namespace did not end within {timeout} s:\n"
                        f"{(e.stdout or '')[-20000:]}")
        print(result.stdout)
        assert result.returncode == 0, result.stdout[-30000:]

    return test_in_a_network_namespace_of_its_own


def set_up_links():
    """Inside: loopback up, and the veth pair with its two addresses."""
    assert inside(), "only inside the test's own network namespace"
    commands = [["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", VETH[0], "type", "veth", "peer", "name", VETH[1]]]
    for name, address in zip(VETH, ADDRESSES):
        commands += [["ip", "addr", "add", address, "dev", name],
                     ["ip", "link", "set", name, "up"]]
    for command in commands:
        subprocess.run(command, check=True, capture_output=True, timeout=30)
