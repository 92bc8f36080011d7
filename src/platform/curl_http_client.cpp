#include "platform/curl_http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

constexpr long kConnectTimeoutSeconds = 60;
constexpr long kTransferTimeoutSeconds = 1800;
constexpr long kMaxRedirects = 5;

// What the REST API answers is small; the limit holds after unpacking, so that a small
// compressed answer cannot grow into gigabytes.
constexpr size_t kMaxBodyBytes = 16u << 20;
constexpr const char* kBodyTooLarge = "the response body is larger than 16 MiB";

struct BodySink {
    std::string body;
    bool too_large = false;
};

// Called from C: no exception may leave it. A short count makes libcurl end the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<BodySink*>(user);
    size_t bytes = size * count;
    if (bytes > kMaxBodyBytes - sink->body.size()) {
        sink->too_large = true;
        return 0;
    }
    try {
        sink->body.append(data, bytes);
        return bytes;
    } catch (...) {
        return 0;
    }
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Read with libcurl's own URL parser, so that it agrees with the request about the scheme
// (any capitalisation, guessed when missing). A URL it cannot read counts as https, the
// stricter case; such a request fails anyway.
bool is_https(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
        return true;
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return true;
    }
    std::unique_ptr<char, TextDeleter> owned(scheme);
    return std::string_view(scheme) == "https";
}

// Fails on the first header that cannot be added, so that no request goes out without it.
HeaderList make_headers() {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (list == nullptr) {
        return nullptr;
    }
    HeaderList headers(list);
    // libcurl would otherwise hold a larger body back for a "100 Continue" that the service
    // does not send.
    if (curl_slist_append(list, "Expect:") == nullptr) {
        return nullptr;
    }
    return headers;
}

// OpenSSL's own variables name a trust store in place of the system's; libcurl reads its
// built-in paths only, so they are passed on here as the WebSocket connection honours them.
void apply_trust_store(CURL* easy) {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
        curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

void apply_redirects(CURL* easy, const std::string& url) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // The body holds a password: once on TLS, a redirect must not carry it in clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
    // Credentials stay with the host they were given for.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

void apply_bearer(CURL* easy, const std::string& token) {
    if (token.empty()) {
        return;
    }
    // Given as credentials rather than a header of our own, so libcurl drops it when a
    // redirect leads to another host, port or scheme.
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, token.c_str());
}

}  // namespace

HttpResponse CurlHttpClient::post_json(const std::string& url, const std::string& body,
                                       const std::string& bearer_token,
                                       const HttpProgressBound& bound) {
    HttpResponse response;
    EasyHandle easy(curl_easy_init());
    HeaderList headers = make_headers();
    if (!easy || !headers) {
        response.error = "the HTTP client could not be created";
        return response;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Straight to the service: a proxy named in the environment would otherwise be handed the
    // password whenever the address is http://.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, bound.bytes_per_second);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, bound.seconds);
    BodySink sink;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    apply_trust_store(handle);
    apply_redirects(handle, url);
    apply_bearer(handle, bearer_token);

    CURLcode result = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (sink.too_large) {
        response.error = kBodyTooLarge;  // what was read so far is dropped
    } else if (result != CURLE_OK) {
        response.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
        response.body = std::move(sink.body);
    } else {
        response.body = std::move(sink.body);
    }
    return response;
}
