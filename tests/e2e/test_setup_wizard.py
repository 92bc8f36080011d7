"""The setup wizard's dialogue, one table: what is typed and what the service answers, against
the requests it sends, what it writes on stdout and stderr, its exit code and the
configuration file it leaves."""

import json
import os
import re
import socket
from dataclasses import dataclass, field

import pytest

from setup_support import (ACCOUNT_CREATED, ASK_ACCOUNT, BANNER, LOG_LINE, LOGGED_IN,  # noqa: F401
                           NEW_ACCOUNT, PASSWORD, REGISTERED, REGISTERING, SIGN_IN, SIGNING_IN,
                           TOKEN, ask_machine, ask_server, clean_env, complete, config_file,
                           home, os_description, read_config, run_wizard, start_service,
                           write_config)

HOST = socket.gethostname()
MACHINE_ID = "mid-42"
UNUSED_URL = "http://127.0.0.1:1"
KEPT = {"target_fps": 30, "bitrate_kbps": 2500, "require_approval": True}
# The token's own item in the secret store, new at every save.
TOKEN_MARKER = re.compile(r"^keychain:com\.vantrel\.agent\.auth-token\.[0-9a-f]{16}$")
REGISTER = "/api/auth/register"
LOGIN = "/api/auth/login"
MACHINES = "/api/machines/register"


def login_body(username, password=PASSWORD):
    return json.dumps({"password": password, "username": username}, separators=(",", ":"),
                      ensure_ascii=False)


def register_body(username, email, password=PASSWORD):
    return json.dumps({"email": email, "password": password, "username": username},
                      separators=(",", ":"), ensure_ascii=False)


def machine_body(name):
    return json.dumps({"machine_name": name, "os_info": os_description()},
                      separators=(",", ":"), ensure_ascii=False)


@dataclass
class Case:
    id: str
    stdin: str                       # "{url}" is the service's address
    stdout: str                      # "{url}" as above; log lines are not part of it
    requests: list                   # (path, body, bearer token or None)
    stderr: str = ""
    code: int = 0
    configured: str = "{url}"        # the server address in the file before the run
    answers: dict = field(default_factory=dict)
    server: str = "{url}"            # the address stored and requests sent to, on success
    machine_name: str = HOST
    before: str = None               # the file's text before, in place of a readable one


def sign_in_dialogue(configured="{url}"):
    return BANNER + ask_server(configured) + ASK_ACCOUNT + SIGN_IN + SIGNING_IN


def registered(configured="{url}", account=SIGN_IN):
    return (BANNER + ask_server(configured) + ASK_ACCOUNT + account + SIGNING_IN + LOGGED_IN +
            ask_machine(HOST) + REGISTERING + REGISTERED)


def succeeded(configured="{url}", server="{url}", account=SIGN_IN):
    return registered(configured, account) + complete(MACHINE_ID, server)


NEW_THEN_SIGN_IN = NEW_ACCOUNT + ACCOUNT_CREATED

CASES = [
    Case("sign in, typed address loses one slash, name kept with its blanks",
         "{url}/\n\nann\n" + PASSWORD + "\n  my desk \n",
         succeeded(configured=UNUSED_URL),
         [(LOGIN, login_body("ann"), None), (MACHINES, machine_body("  my desk "), TOKEN)],
         configured=UNUSED_URL, machine_name="  my desk "),
    *[Case(f"{word!r} creates an account",
           "{url}\n" + word + "\nann\nann@example.org\n" + PASSWORD + "\n\n",
           succeeded(account=NEW_THEN_SIGN_IN),
           [(REGISTER, register_body("ann", "ann@example.org"), None),
            (LOGIN, login_body("ann"), None), (MACHINES, machine_body(HOST), TOKEN)])
      for word in ("new", "New", "NEW")],
    *[Case(f"{word!r} signs in", "{url}\n" + word + "\nann\n" + PASSWORD + "\n\n",
           succeeded(),
           [(LOGIN, login_body("ann"), None), (MACHINES, machine_body(HOST), TOKEN)])
      for word in (" new", "nEw", "new ", "")],
    Case("two trailing slashes lose only the last",
         "{url}//\n\nann\n" + PASSWORD + "\n\n",
         succeeded(configured=UNUSED_URL, server="{url}/"),
         [("/" + LOGIN, login_body("ann"), None), ("/" + MACHINES, machine_body(HOST), TOKEN)],
         configured=UNUSED_URL, server="{url}/"),
    Case("end of input: the configured address, empty answers, the host name", "",
         succeeded(),
         [(LOGIN, login_body("", ""), None), (MACHINES, machine_body(HOST), TOKEN)]),
    Case("end of input after 'new'", "{url}\nnew\n",
         succeeded(account=NEW_THEN_SIGN_IN),
         [(REGISTER, register_body("", "", ""), None), (LOGIN, login_body("", ""), None),
          (MACHINES, machine_body(HOST), TOKEN)]),
    Case("empty token: machine registered without Authorization",
         "\n\nann\n" + PASSWORD + "\n\n", succeeded(),
         [(LOGIN, login_body("ann"), None), (MACHINES, machine_body(HOST), None)],
         answers={LOGIN: dict(status=200, body={"token": ""})}),
    Case("sign-in refused with a body", "\n\nann\n" + PASSWORD + "\n\n", sign_in_dialogue(),
         [(LOGIN, login_body("ann"), None)],
         stderr='Login failed: HTTP 401: {"error":"bad credentials"}\n', code=1,
         answers={LOGIN: dict(status=401, body='{"error":"bad credentials"}')}),
    Case("token that is a number", "\n\nann\n" + PASSWORD + "\n", sign_in_dialogue(),
         [(LOGIN, login_body("ann"), None)],
         stderr="Login failed: [json.exception.type_error.302] type must be string, but is "
                "number\n", code=1, answers={LOGIN: dict(status=200, body={"token": 5})}),
    Case("answer without a token", "\n\nann\n" + PASSWORD + "\n", sign_in_dialogue(),
         [(LOGIN, login_body("ann"), None)],
         stderr="Login failed: [json.exception.type_error.302] type must be string, but is "
                "null\n", code=1, answers={LOGIN: dict(status=200, body={"name": "ann"})}),
    Case("empty answer to the sign-in", "\n\nann\n" + PASSWORD + "\n", sign_in_dialogue(),
         [(LOGIN, login_body("ann"), None)],
         stderr="Login failed: [json.exception.parse_error.101] parse error at line 1, column "
                "1: syntax error while parsing value - unexpected end of input; expected '[', "
                "'{', or a literal\n", code=1, answers={LOGIN: dict(status=200, body="")}),
    # The library's error would quote what it read last: the token.
    Case("sign-in answer that is not JSON", "\n\nann\n" + PASSWORD + "\n", sign_in_dialogue(),
         [(LOGIN, login_body("ann"), None)],
         stderr="Login failed: [json.exception.parse_error.101] parse error at line 1, column "
                f"{len(TOKEN) + 11}: syntax error while parsing value - invalid string: missing "
                "closing quote\n", code=1,
         answers={LOGIN: dict(status=200, body='{"token":"' + TOKEN)}),
    Case("sign-in answer cut by a reset", "\n\nann\n" + PASSWORD + "\n", sign_in_dialogue(),
         [(LOGIN, login_body("ann"), None)],
         stderr="Login failed: HTTP 200 (Recv failure: Connection reset by peer)\n", code=1,
         answers={LOGIN: dict(status=200, body={"token": TOKEN}, reset_after_headers=True)}),
    Case("user name that is not UTF-8", "\n\n\udce9\n" + PASSWORD + "\n",
         BANNER + ask_server("{url}") + ASK_ACCOUNT + SIGN_IN, [],
         stderr="Login failed: [json.exception.type_error.316] incomplete UTF-8 string; last "
                "byte: 0xE9\n", code=1),
    Case("account refused", "\nnew\nann\nann@example.org\n" + PASSWORD + "\n",
         BANNER + ask_server("{url}") + ASK_ACCOUNT + NEW_ACCOUNT,
         [(REGISTER, register_body("ann", "ann@example.org"), None)],
         stderr='Registration failed: HTTP 409: {"error":"taken"}\n', code=1,
         answers={REGISTER: dict(status=409, body='{"error":"taken"}')}),
    Case("account made, sign-in refused", "\nnew\nann\nann@example.org\n" + PASSWORD + "\n",
         BANNER + ask_server("{url}") + ASK_ACCOUNT + NEW_THEN_SIGN_IN + SIGNING_IN,
         [(REGISTER, register_body("ann", "ann@example.org"), None),
          (LOGIN, login_body("ann"), None)],
         stderr="Login failed: HTTP 403\n", code=1, answers={LOGIN: dict(status=403)}),
    Case("machine refused", "\n\nann\n" + PASSWORD + "\n\n", registered()[:-len(REGISTERED)],
         [(LOGIN, login_body("ann"), None), (MACHINES, machine_body(HOST), TOKEN)],
         stderr="Machine registration failed: HTTP 500\n", code=1,
         answers={MACHINES: dict(status=500)}),
    Case("machine id that is not a string", "\n\nann\n" + PASSWORD + "\n\n",
         registered()[:-len(REGISTERED)],
         [(LOGIN, login_body("ann"), None), (MACHINES, machine_body(HOST), TOKEN)],
         stderr="Machine registration failed: [json.exception.type_error.302] type must be "
                "string, but is array\n", code=1,
         answers={MACHINES: dict(status=200, body={"machine_id": []})}),
]


def default_answers(service):
    service.answer(REGISTER, status=200, body={"status": "created"})
    service.answer(LOGIN, status=200, body={"token": TOKEN})
    service.answer(MACHINES, status=200, body={"machine_id": MACHINE_ID})


def scripted_service(start_service, answers):
    service = start_service()
    for path, options in answers.items():
        service.answer(path, **options)
    default_answers(service)  # behind the case's own answers
    return service


def before_config(url, configured):
    return json.dumps({"server_url": configured.format(url=url), "machine_id": "local-id",
                       "auth_token_enc": "", "machine_name": "old name", **KEPT}, indent=2)


def expect_no_secrets(*texts):
    for text in texts:
        assert PASSWORD not in text
        assert TOKEN not in text


def decoded(result):
    return (result.stdout.decode(errors="surrogateescape"),
            result.stderr.decode(errors="surrogateescape"))


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_dialogue(start_service, home, case):
    service = scripted_service(start_service, case.answers)
    url = service.url
    before = write_config(home, before_config(url, case.configured))
    before_text = read_config(home)

    result = run_wizard(case.stdin.format(url=url), clean_env(home))
    stdout, stderr = decoded(result)

    assert LOG_LINE.sub("", stdout) == case.stdout.format(url=url)
    assert stderr == case.stderr
    assert result.returncode == case.code
    sent = [(r["path"], r["body"].decode(errors="surrogateescape"),
             r["headers"].get("authorization")) for r in service.requests]
    assert sent == [(path, body, None if token is None else "Bearer " + token)
                    for path, body, token in case.requests]
    assert all(r["method"] == "POST" for r in service.requests)
    expect_no_secrets(stdout, stderr, read_config(home))

    if case.code != 0:
        assert read_config(home) == before_text
        return
    stored = json.loads(read_config(home))
    marker = stored.pop("auth_token_enc")
    assert TOKEN_MARKER.match(marker) if case.requests[-1][2] else marker == "", marker
    assert stored == {"server_url": case.server.format(url=url), "machine_id": MACHINE_ID,
                      "machine_name": case.machine_name, **KEPT}
    assert f"Config saved to {before}" in stdout
    assert not os.path.exists(before + ".bak")


def test_read_only_folder_fails_the_save_and_keeps_the_file(start_service, home):
    service = scripted_service(start_service, {})
    path = write_config(home, before_config(service.url, "{url}"))
    before_text = read_config(home)
    os.chmod(os.path.dirname(path), 0o555)
    try:
        # Without the capability to override file modes, as a user other than root.
        result = run_wizard("\n\nann\n" + PASSWORD + "\n\n", clean_env(home),
                            prefix=("setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                    "--"))
    finally:
        os.chmod(os.path.dirname(path), 0o755)
    stdout, stderr = decoded(result)
    assert LOG_LINE.sub("", stdout) == registered().format(url=service.url)
    assert stderr == "Failed to save config\n"
    assert result.returncode == 1
    assert read_config(home) == before_text
    assert sorted(os.listdir(os.path.dirname(path))) == ["config.json"]
    expect_no_secrets(stdout, stderr)


@pytest.mark.parametrize("unreadable", [
    '{"require_approval": true, "target_fps": "fast", "machine_name": "desk"}',
    "{not json at all",
], ids=["wrong type", "not JSON"])
def test_config_that_failed_to_load_is_kept_beside(start_service, home, unreadable):
    service = scripted_service(start_service, {})
    path = write_config(home, unreadable)
    result = run_wizard(service.url + "\n\nann\n" + PASSWORD + "\n\n", clean_env(home))
    stdout, stderr = decoded(result)
    assert result.returncode == 0, stderr
    assert stderr == ""
    with open(path + ".bak") as f:
        assert f.read() == unreadable
    # The old file may hold a token in clear: the copy is the user's alone.
    assert os.stat(path + ".bak").st_mode & 0o777 == 0o600
    assert (f"[warning] The config at {path} could not be read and is replaced; the old file "
            f"is kept as {path}.bak") in stdout
    assert json.loads(read_config(home))["machine_id"] == MACHINE_ID
    assert LOG_LINE.sub("", stdout) == succeeded(configured="https://vantrel.example").format(
        url=service.url)
