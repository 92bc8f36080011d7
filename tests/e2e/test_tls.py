"""wss:// to the relay: the certificate must chain to a trusted authority and name the host."""

import os

import pytest

from conftest import MACHINE, TOKEN, Relay, Viewer
from test_certs import make_test_pki


@pytest.fixture
def pki(tmp_path):
    return make_test_pki(str(tmp_path), hosts=("localhost",))


@pytest.fixture
def tls_relay(pki):
    server = Relay(token=TOKEN, host="127.0.0.1", certfile=pki["cert"], keyfile=pki["key"])
    server.start()
    yield server
    server.stop()


def env_with(**values):
    env = dict(os.environ)
    env.pop("SSL_CERT_DIR", None)
    env.update(values)
    return env


def test_trusted_test_ca_connects(pki, tls_relay, driver_factory):
    agent = driver_factory("--approval", "yes", env=env_with(SSL_CERT_FILE=pki["ca"]))
    assert agent.connect(f"https://localhost:{tls_relay.port}")["ok"]
    tls_relay.wait_agent(MACHINE)
    viewer = Viewer(f"wss://localhost:{tls_relay.port}", MACHINE, cafile=pki["ca"]).connect()
    viewer.key_exchange()
    agent.cmd("send 0a0100000061")
    assert viewer.recv_message()["text"] == "a"


def test_untrusted_or_misnamed_certificate_never_connects(pki, tls_relay, driver_factory):
    # The system store does not know the test CA; the second knows it but asks for an
    # address the certificate does not name. Both wait out the 5 s at the same time.
    untrusted = driver_factory("--approval", "yes")
    misnamed = driver_factory("--approval", "yes", env=env_with(SSL_CERT_FILE=pki["ca"]))
    untrusted.cmd(f"connect https://localhost:{tls_relay.port} {MACHINE} {TOKEN}")
    misnamed.cmd(f"connect https://127.0.0.1:{tls_relay.port} {MACHINE} {TOKEN}")
    for driver in (untrusted, misnamed):
        assert driver.event("connect", timeout=15)["ok"] is False
        assert driver.count("WebSocket error: TLS handshake with") >= 1
        assert driver.count("certificate verify failed") >= 1
    assert untrusted.count("unable to get local issuer certificate") >= 1
    assert misnamed.count("IP address mismatch") >= 1
    assert not [e for e in tls_relay.events if e["event"] == "agent_connected"]
