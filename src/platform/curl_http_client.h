#pragma once

// The agent's HTTP client for the service's REST API: one blocking POST per call, through
// libcurl. The caller has set up the network library (init_net_system).

#include <string>

struct HttpResponse {
    long status = 0;    // the final response's status; 0 when none arrived
    std::string body;   // the final response's body, unpacked
    std::string error;  // the transport's error text; empty when the exchange completed
};

class CurlHttpClient {
  public:
    // POSTs the body as "application/json" and follows redirects (301 to 308) with the same
    // method and body, at most 5 times. An https:// URL is verified against the system's
    // trust store (SSL_CERT_FILE and SSL_CERT_DIR take its place when set) and its redirects
    // may only lead to https://. A non-empty bearer token is sent as "Authorization: Bearer",
    // to the first host only. The body may hold at most 16 MiB once unpacked: a larger one
    // ends the transfer, with no body and `error` saying so. Never throws.
    static HttpResponse post_json(const std::string& url, const std::string& body,
                                  const std::string& bearer_token);
};
