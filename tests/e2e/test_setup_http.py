"""The setup wizard's HTTP client against the test REST service: what counts as success, the
failure texts, redirects, TLS and the bearer token."""

import re
import struct
import subprocess
import zlib

import pytest

from setup_support import (HTTP_DRIVER, TOKEN, clean_env, home, pki, post,  # noqa: F401
                           start_service)

LOGIN_BODY = '{"password":"pw","username":"ann"}'
ESCAPES = b"\x1b]0;owned\x07\x1b]52;c;aGk=\x07\\"
SHOWN_ESCAPES = "\\x1b]0;owned\\x07\\x1b]52;c;aGk=\\x07\\\\"


# (case id, scripted answers: (path, options), token, succeeded, expected text or pattern)
STATUS_CASES = [
    # A 1xx status is an interim answer in HTTP/1.1: libcurl waits for the final one, so a
    # service that ends the connection after it fails the request with a transport error.
    ("199", [("/x", dict(status=199, headers={"Connection": "close"}))], "", False,
     re.compile(r"^HTTP 199 \(.+\)$")),
    ("200 empty", [("/x", dict(status=200))], "", True, ""),
    ("299", [("/x", dict(status=299, body='{"k":1}'))], "", True, '{"k":1}'),
    ("300", [("/x", dict(status=300))], "", False, "HTTP 300"),
    ("401 with body", [("/x", dict(status=401, body='{"error":"bad credentials"}'))], "",
     False, 'HTTP 401: {"error":"bad credentials"}'),
    ("gzip unpacked", [("/x", dict(status=200, body='{"zipped":"yes"}', gzip=True))], "", True,
     '{"zipped":"yes"}'),
    ("redirect, final status judged",
     [("/x", dict(status=308, headers={"Location": "/y"})), ("/y", dict(status=503))], "",
     False, "HTTP 503"),
    ("sixth redirect not followed",
     [("/x", dict(status=302, headers={"Location": "/x"}))], "", False,
     "HTTP 302 (Maximum (5) redirects followed)"),
    # The body that came before the reset may be part of a token: it is not shown.
    # Terminal commands (a title change, setting the clipboard) are shown, not carried out,
    # and of 10 MiB only the start.
    ("refusal with a long body of terminal commands",
     [("/x", dict(status=500, body=ESCAPES + b"x" * (10 << 20)))], "", False,
     "HTTP 500: " + SHOWN_ESCAPES + "x" * (2048 - len(SHOWN_ESCAPES))
     + f"... ({len(ESCAPES) + (10 << 20)} bytes in all)"),
    ("reset after the status line",
     [("/x", dict(status=200, body='{"token":"abcdef-partial"}', reset_after_headers=True))],
     "", False, re.compile(r"^HTTP 200 \(.*reset.*\)$")),
]


@pytest.mark.parametrize("answers,token,succeeded,expected",
                         [c[1:] for c in STATUS_CASES], ids=[c[0] for c in STATUS_CASES])
def test_status_table(start_service, home, answers, token, succeeded, expected):
    service = start_service()
    for path, options in answers:
        service.answer(path, **options)
    ok, text = post(service.url + "/x", LOGIN_BODY, token, env=clean_env(home))
    assert ok == succeeded
    if isinstance(expected, str):
        assert text == expected
    else:
        assert expected.match(text), text
    assert "abcdef" not in text


def test_request_carries_the_json_body_and_no_authorization_without_a_token(start_service,
                                                                             home):
    service = start_service()
    assert post(service.url + "/x", LOGIN_BODY, "", env=clean_env(home)) == (False,
                                                                            'HTTP 404: '
                                                                            '{"error": "not found"}')
    (request,) = service.requests
    assert request["method"] == "POST"
    assert request["body"] == LOGIN_BODY.encode()
    assert request["headers"]["content-type"] == "application/json"
    assert "authorization" not in request["headers"]


def test_redirect_307_keeps_method_body_and_token_on_the_same_host(start_service, home):
    service = start_service()
    service.answer("/x", status=307, headers={"Location": "/moved"})
    service.answer("/moved", status=200, body='{"token":"t"}')
    assert post(service.url + "/x", LOGIN_BODY, TOKEN, env=clean_env(home)) == (True,
                                                                               '{"token":"t"}')
    first, moved = service.requests
    assert moved["path"] == "/moved"
    assert moved["method"] == "POST"
    assert moved["body"] == LOGIN_BODY.encode()
    assert first["headers"]["authorization"] == "Bearer " + TOKEN
    assert moved["headers"]["authorization"] == "Bearer " + TOKEN


@pytest.mark.parametrize("other_host", ["127.0.0.2", "127.0.0.1"], ids=["address", "port"])
def test_token_is_not_sent_to_another_host_on_redirect(start_service, home, other_host):
    origin = start_service()
    elsewhere = start_service(host=other_host)
    elsewhere.answer("/moved", status=200, body="{}")
    origin.answer("/x", status=307, headers={"Location": elsewhere.url + "/moved"})
    assert post(origin.url + "/x", LOGIN_BODY, TOKEN, env=clean_env(home)) == (True, "{}")
    assert origin.requests[0]["headers"]["authorization"] == "Bearer " + TOKEN
    (moved,) = elsewhere.requests
    assert moved["body"] == LOGIN_BODY.encode()
    assert "authorization" not in moved["headers"]


@pytest.mark.parametrize("scheme", ["https", "HTTPS"])
def test_https_redirect_to_http_is_refused(start_service, home, pki, scheme):
    plain = start_service()
    secure = start_service(certfile=pki["cert"], keyfile=pki["key"])
    secure.answer("/x", status=307, headers={"Location": plain.url + "/api/auth/login"})
    url = scheme + secure.url[len("https"):] + "/x"
    ok, text = post(url, LOGIN_BODY, TOKEN, env=clean_env(home, SSL_CERT_FILE=pki["ca"]))
    assert not ok
    assert re.match(r"^HTTP 307 \(Protocol \"http\" not supported or disabled in libcurl\)$",
                    text), text
    assert plain.requests == [], "the password went out in clear"


def test_https_with_the_trust_store_of_ssl_cert_file(start_service, home, pki):
    secure = start_service(certfile=pki["cert"], keyfile=pki["key"])
    secure.answer("/x", status=307, headers={"Location": "/y"})
    secure.answer("/y", status=200, body='{"ok":1}')
    assert post(secure.url + "/x", LOGIN_BODY, "", env=clean_env(home, SSL_CERT_FILE=pki["ca"])) \
        == (True, '{"ok":1}')


def test_untrusted_certificate_fails_before_any_status(start_service, home, pki):
    secure = start_service(certfile=pki["cert"], keyfile=pki["key"])
    ok, text = post(secure.url + "/x", LOGIN_BODY, TOKEN, env=clean_env(home))
    assert not ok
    assert re.match(r"^HTTP 0 \(SSL certificate problem: .+\)$", text), text
    assert secure.requests == []


def test_no_service_listening_fails_with_status_0(home):
    ok, text = post("http://127.0.0.1:1/x", LOGIN_BODY, "", env=clean_env(home))
    assert not ok
    assert re.match(r"^HTTP 0 \(.+\)$", text), text


def test_proxy_of_the_environment_is_not_used(start_service, home):
    service = start_service()
    proxy = start_service()
    service.answer("/x", status=200, body="{}")
    env = clean_env(home, http_proxy=proxy.url, HTTP_PROXY=proxy.url, ALL_PROXY=proxy.url)
    assert post(service.url + "/x", LOGIN_BODY, TOKEN, env=env) == (True, "{}")
    assert proxy.requests == [], "the password went to a proxy"
    assert len(service.requests) == 1


# -- the size of a response --------------------------------------------------------------------

LIMIT = 16 << 20
TOO_LARGE = "the response body is larger than 16 MiB"


def gzip_of_zeros(size):
    """A gzip stream of `size` zero bytes (a multiple of 1 MiB), made from one compressed MiB
    repeated: each piece ends in a full flush, so none refers back to another."""
    mib = bytes(1 << 20)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = deflate.compress(mib) + deflate.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(size >> 20):
        crc = zlib.crc32(mib, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + piece * (size >> 20) +
            deflate.flush() + struct.pack("<II", crc, size & 0xFFFFFFFF))


def post_measured(url, env):
    """(succeeded, text, peak resident memory of the driver in KiB) of one request."""
    result = subprocess.run([HTTP_DRIVER, url, LOGIN_BODY, ""], capture_output=True,
                            env=env | {"VTL_REPORT_PEAK_MEMORY": "1"}, timeout=60)
    assert result.returncode in (0, 1), result.stderr
    _, _, text = result.stdout.decode(errors="replace").partition("\n")
    peak = re.search(rb"^VmHWM:\s+(\d+) kB$", result.stderr, re.M)
    assert peak, result.stderr
    return result.returncode == 0, text, int(peak.group(1))


# (case id, answer options, succeeded, the text on failure)
SIZE_CASES = [
    ("at the limit", dict(status=200, body=b"x" * LIMIT), True, None),
    ("one byte more", dict(status=200, body=b"x" * (LIMIT + 1)), False, f"HTTP 200 ({TOO_LARGE})"),
    ("gzip, one byte more once unpacked",
     dict(status=200, body=b"x" * (LIMIT + 1), gzip=True), False, f"HTTP 200 ({TOO_LARGE})"),
    ("refusal with a large body",
     dict(status=500, body=b"x" * (LIMIT + 1)), False, f"HTTP 500 ({TOO_LARGE})"),
]


@pytest.mark.parametrize("options,succeeded,failure", [c[1:] for c in SIZE_CASES],
                         ids=[c[0] for c in SIZE_CASES])
def test_response_body_is_limited_after_unpacking(start_service, home, options, succeeded,
                                                  failure):
    service = start_service()
    service.answer("/x", **options)
    ok, text, _ = post_measured(service.url + "/x", clean_env(home))
    assert ok == succeeded
    if succeeded:
        assert len(text) == LIMIT and text == options["body"].decode()
    else:
        assert text == failure


def test_gzip_bomb_is_stopped_at_the_limit(start_service, home):
    """1 MiB on the wire, 1 GiB unpacked: the client stops at 16 MiB, and its memory grows by
    not much more than that beyond what a small answer takes in the same run."""
    service = start_service()
    service.answer("/small", status=200, body='{"token":"t"}')
    service.answer("/bomb", status=200, body=gzip_of_zeros(1 << 30),
                   headers={"Content-Encoding": "gzip"})
    ok, _, small = post_measured(service.url + "/small", clean_env(home))
    assert ok
    ok, text, bomb = post_measured(service.url + "/bomb", clean_env(home))
    growth_mib = (bomb - small) / 1024
    # A sanitizer's shadow memory comes on top of the 16 MiB; the unlimited client took more
    # than the whole GiB.
    assert growth_mib < 512, f"the client took {growth_mib:.0f} MiB more for the bomb"
    assert not ok
    assert text == f"HTTP 200 ({TOO_LARGE})"
