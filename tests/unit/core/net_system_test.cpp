#include "core/net_system.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Registered before the set-up, so it runs after every exit handler that the set-up brings
// (OpenSSL's own among them): where a thread that ends while the process exits would find
// OpenSSL.
void report_whether_openssl_stands() {
    _exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3);
}

}  // namespace

TEST(NetSystem, OpenSslStaysUpWhileTheProcessExits) {
    // A child of its own, run afresh: the set-up must be its first use of OpenSSL.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(report_whether_openssl_stands);
            init_net_system();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << "OpenSSL was torn down at exit, under threads that may still be ending";
}
