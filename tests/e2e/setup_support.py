"""What the setup tests share: the test REST service, the two drivers (one request of the
wizard's HTTP client, the whole wizard) and the texts the wizard writes."""

import json
import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR
from setup_service import SetupService
from test_certs import make_test_pki

HTTP_DRIVER = os.path.join(BUILD_DIR, "tests", "e2e", "http_post_driver")
WIZARD_DRIVER = os.path.join(BUILD_DIR, "tests", "e2e", "setup_wizard_driver")

PASSWORD = "pw-Geheim-123"
TOKEN = "tok-SECRET-9876"

# A line of the logging library's default logger: "[2026-01-02 03:04:05.678] [info] ...".
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\w+\] .*\n", re.M)


def clean_env(home, **values):
    """The environment of a driver: HOME in the test's folder, no trust store of the caller."""
    env = dict(os.environ)
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTP_PROXY",
                 "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"):
        env.pop(name, None)
    env["HOME"] = str(home)
    env.update(values)
    return env


def post(url, body="{}", token="", env=None):
    """(succeeded, text): the response body or the failure's text."""
    result = subprocess.run([HTTP_DRIVER, url, body, token], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode in (0, 1), result.stderr
    head, _, text = result.stdout.partition("\n")
    assert head == ("OK" if result.returncode == 0 else "FAILED"), result.stdout
    return result.returncode == 0, text


def run_wizard(stdin, env, prefix=(), timeout=60):
    return subprocess.run([*prefix, WIZARD_DRIVER], input=stdin.encode(errors="surrogateescape"),
                          capture_output=True,
                          env=env, timeout=timeout)


def config_file(home):
    return os.path.join(str(home), "Library", "Application Support", "Vantrel", "config.json")


def write_config(home, content):
    path = config_file(home)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content if isinstance(content, str) else json.dumps(content))
    return path


def read_config(home):
    with open(config_file(home)) as f:
        return f.read()


# -- the dialogue, piece by piece --------------------------------------------------------------

BANNER = ("\n============================================\n"
          "  Vantrel Agent Setup\n"
          "============================================\n\n")


def ask_server(configured):
    return f"Server address (just press Enter to use {configured}):\nServer URL: "


ASK_ACCOUNT = ("\nSign in with the username and password you were given.\n"
               "(Only if you need to CREATE a brand-new account, type 'new' and press Enter.)\n")
NEW_ACCOUNT = ("\n--- Create new account ---\n"
               "Username (min 3 chars): Email: Password (min 8 chars): \n"
               "\nRegistering account...\n")
ACCOUNT_CREATED = "Account created!\n"
SIGN_IN = "\n--- Sign in ---\nUsername: Password: \n"
SIGNING_IN = "\nSigning in...\n"
LOGGED_IN = "Logged in!\n"


def ask_machine(hostname):
    return f"\nMachine name [{hostname}]: "


REGISTERING = "\nRegistering this machine...\n"
REGISTERED = "Machine registered!\n"


def complete(machine_id, server):
    return ("\n============================================\n"
            "  Setup complete!\n"
            "============================================\n"
            f"\nMachine ID: {machine_id}\n"
            f"Server: {server}\n"
            "\nNext steps:\n"
            "  - Run './agent' to start manually\n"
            "  - Run './agent --install' to install as a launchd LaunchAgent (auto-start)\n"
            "  - Grant Screen Recording and Accessibility permissions in\n"
            "    System Settings > Privacy & Security on first run.\n"
            "\n")


def os_description():
    with open("/etc/debian_version") as f:
        return "Debian " + f.readline().strip()


# -- fixtures ----------------------------------------------------------------------------------

@pytest.fixture
def pki(tmp_path):
    folder = tmp_path / "pki"
    folder.mkdir()
    return make_test_pki(str(folder), hosts=("127.0.0.1", "localhost"))


@pytest.fixture
def start_service():
    started = []

    def start(**options):
        service = SetupService(**options).start()
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    return folder
