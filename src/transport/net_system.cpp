#include "transport/net_system.h"

#include <openssl/ssl.h>

#include <csignal>

bool init_net_system() {
    // A peer that goes away mid-write must surface as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return OPENSSL_init_ssl(0, nullptr) == 1;
}

bool uninit_net_system() {
    // OpenSSL releases its global state at exit by itself; SIGPIPE stays ignored, since
    // other sockets may still be open.
    return true;
}
