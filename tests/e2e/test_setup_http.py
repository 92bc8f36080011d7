"""The setup wizard's HTTP client against the test REST service: what counts as success, the
failure texts, redirects, TLS and the bearer token."""

import re

import pytest

from setup_support import TOKEN, clean_env, home, pki, post, start_service  # noqa: F401

LOGIN_BODY = '{"password":"pw","username":"ann"}'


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
