/*
 * Checks that net::WsUrl::parse splits a ws or wss URL into its security flag, host, port and
 * request target, and how it renders the Host header and a redacted form. A table of cases drives
 * one parameterised test, and a separate test covers the recognition of address literals.
 */
#include "transport/ws_url.h"

#include <gtest/gtest.h>

namespace {

// Expected results of one parse; when valid is false only url is read, because the test returns
// before comparing the other fields.
struct UrlCase {
    const char* url;
    bool valid;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
    const char* redacted;
};

class WsUrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(WsUrlParse, TakesTheUrlApart) {
    const auto& c = GetParam();
    auto url = net::WsUrl::parse(c.url);
    ASSERT_EQ(url.has_value(), c.valid) << c.url;
    if (!c.valid) {
        return;
    }
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header(), c.host_header);
    EXPECT_EQ(url->redacted(), c.redacted);
}

// The cases show the defaults and limits: port 80 for ws and 443 for wss whatever the scheme's
// case, an empty path becoming "/", the fragment dropped, and the query kept in the target but cut
// from the redacted form. IPv6 hosts appear bare but bracketed in the header. Other schemes, an
// empty host, ports 0, 70000 or non-numeric, user info and an unclosed bracket are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsUrlParse,
    testing::Values(UrlCase{"ws://relay.example/ws/agent?machine_id=m&token=t", true, false,
                            "relay.example", "80", "/ws/agent?machine_id=m&token=t",
                            "relay.example", "ws://relay.example:80/ws/agent"},
                    UrlCase{"wss://relay.example:8443//ws/agent?token=t#frag", true, true,
                            "relay.example", "8443", "//ws/agent?token=t", "relay.example:8443",
                            "wss://relay.example:8443//ws/agent"},
                    UrlCase{"WSS://Host", true, true, "Host", "443", "/", "Host",
                            "wss://Host:443/"},
                    UrlCase{"ws://127.0.0.1:9000?token=t", true, false, "127.0.0.1", "9000",
                            "/?token=t", "127.0.0.1:9000", "ws://127.0.0.1:9000/"},
                    UrlCase{"ws://[::1]:9000/x", true, false, "::1", "9000", "/x", "[::1]:9000",
                            "ws://[::1]:9000/x"},
                    UrlCase{"https://relay.example/ws", false, false, "", "", "", "", ""},
                    UrlCase{"ws://", false, false, "", "", "", "", ""},
                    UrlCase{"ws://:80/", false, false, "", "", "", "", ""},
                    UrlCase{"ws://host:0/", false, false, "", "", "", "", ""},
                    UrlCase{"ws://host:70000/", false, false, "", "", "", "", ""},
                    UrlCase{"ws://host:12ab/", false, false, "", "", "", "", ""},
                    UrlCase{"ws://user:pw@host/", false, false, "", "", "", "", ""},
                    UrlCase{"ws://[::1/", false, false, "", "", "", "", ""}));

TEST(WsUrl, KnowsAddressLiterals) {
    EXPECT_TRUE(net::WsUrl::parse("ws://127.0.0.1/")->host_is_ip());
    EXPECT_TRUE(net::WsUrl::parse("ws://[::1]/")->host_is_ip());
    EXPECT_FALSE(net::WsUrl::parse("ws://localhost/")->host_is_ip());
}

}  // namespace
