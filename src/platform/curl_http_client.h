#pragma once

// The agent's HTTP client for the service's REST API: one blocking POST per call, through
// libcurl. The caller has set up the network library (init_net_system).

#include <string>

struct HttpResponse {
    long status = 0;    // the final response's status; 0 when none arrived
    std::string body;   // the final response's body, unpacked
    std::string error;  // the transport's error text; empty when the exchange completed
};

// How little progress a transfer may make for how long before it is given up: fewer than
// `bytes_per_second` on average over `seconds` in a row, counting both directions and the
// wait for the answer. By default 100 bytes a second over 45 s: a REST answer of a few kB
// comes in within a minute even at that rate, while a server that drips or withholds its
// answer is given up within two minutes, with the connect timeout (60 s) before it.
struct HttpProgressBound {
    long bytes_per_second = 100;
    long seconds = 45;
};

class CurlHttpClient {
  public:
    // POSTs the body as "application/json" and follows redirects (301 to 308) with the same
    // method and body, at most 5 times. An https:// URL is verified against the system's
    // trust store (SSL_CERT_FILE and SSL_CERT_DIR take its place when set) and its redirects
    // may only lead to https://. A non-empty bearer token is sent as "Authorization: Bearer",
    // to the first host only. The body may hold at most 16 MiB once unpacked: a larger one
    // ends the transfer, with no body and `error` saying so. A transfer that makes less
    // progress than `bound` (a server that drips its answer, or sends none) ends with `error`
    // saying so ("Operation too slow..."); any transfer ends after 30 minutes. Never throws.
    static HttpResponse post_json(const std::string& url, const std::string& body,
                                  const std::string& bearer_token,
                                  const HttpProgressBound& bound = {});
};
