#include "core/net_system.h"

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
    // OpenSSL would tear itself down in an exit handler, and with it the per-thread state
    // that it frees when a thread ends: GStreamer's pooled streaming threads (those of the
    // DTLS elements among them) may still be ending while the process exits, and would lose
    // that state, or use OpenSSL after it is gone. Left standing, it goes with the process.
    bool tls = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    // The setup wizard's HTTP client; counted by libcurl, so every call needs its undo.
    bool http = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return tls && http;
}

bool uninit_net_system() {
    curl_global_cleanup();
    // OpenSSL stays up until the process ends (see above); SIGPIPE stays ignored, since
    // other sockets may still be open.
    return true;
}
