#include "transport/net_system.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <csignal>

bool init_net_system() {
    // A peer that goes away mid-write must surface as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every outgoing frame (up to a few MiB of video per session) is allocated on a sending
    // thread and freed on the I/O thread, at the frame rate. Served from the heap instead of
    // being mapped and unmapped one by one, they cost no page faults or address-space locks.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    bool tls = OPENSSL_init_ssl(0, nullptr) == 1;
    // The setup wizard's HTTP client; counted by libcurl, so every call needs its undo.
    bool http = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return tls && http;
}

bool uninit_net_system() {
    curl_global_cleanup();
    // OpenSSL releases its global state at exit by itself; SIGPIPE stays ignored, since
    // other sockets may still be open.
    return true;
}
