/*
 * Checks is_ice_candidate_line against a table of named lines, each marked as accepted or refused.
 * One parameterized case runs per row, compares the function's answer with the mark and prints the
 * line when they differ. The accepted rows cover host, srflx, relay and prflx types, UDP and TCP,
 * IPv6 and .local names, and each field at its largest allowed value. Each refused row breaks a
 * single rule: a field out of range, a malformed token, wrong spacing, or text added before or
 * after a valid line.
 */
#include "transport/ice_candidate_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// The name becomes the suffix of the generated test's name through the lambda at the end of the
// instantiation, so each name must be unique and use only letters, digits and underscores.
struct LineCase {
    const char* name;
    std::string line;
    bool accepted;
};

class IceCandidateLine : public testing::TestWithParam<LineCase> {};

// The line is streamed after the check so that a failing row shows its input and not just the two
// booleans.
TEST_P(IceCandidateLine, TakesOnlyWhatTheLibraryCanUse) {
    EXPECT_EQ(is_ice_candidate_line(GetParam().line), GetParam().accepted) << GetParam().line;
}

// A minimal accepted line that many refused rows build on, so each of those rows differs from a
// valid line only by the text it adds.
const std::string kHost = "candidate:1 1 UDP 2130706431 10.77.0.2 50000 typ host";

// The limits come in pairs. Accepted: a 32-character foundation, component 65535, priority
// 4294967295 and port 65535. Refused: 33 characters, 65536, 4294967296 and 65536. An "a=" prefix,
// a trailing space and a trailing CRLF are each refused, so only the bare candidate text passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, IceCandidateLine,
    testing::Values(
        LineCase{"host", kHost, true},
        LineCase{"browser_srflx",
                 "candidate:842163049 1 udp 1677729535 203.0.113.5 54400 typ srflx raddr "
                 "192.168.1.2 rport 54400 generation 0 ufrag EsAw network-id 1 network-cost 10",
                 true},
        LineCase{"ipv6_relay",
                 "candidate:a+b/9 2 UDP 16777215 2001:db8::1 3478 typ relay raddr 0.0.0.0 rport 0",
                 true},
        LineCase{"tcp_passive", "candidate:3 1 TCP 1518280447 10.0.0.5 9 typ host tcptype passive",
                 true},
        LineCase{"mdns_name",
                 "candidate:1 1 udp 2122260223 4b3f2c1a-9d8e-4f7a-b6c5-0e1d2c3b4a59.local 60421 "
                 "typ host generation 0",
                 true},
        LineCase{
            "prflx_with_largest_numbers",
            "candidate:" + std::string(32, 'f') + " 65535 UDP 4294967295 10.0.0.1 65535 typ prflx",
            true},
        LineCase{"foundation_only", "candidate:x", false},
        LineCase{"garbage_after_prefix", "candidate:x" + std::string(10 * 1024, 'A'), false},
        LineCase{"too_long_with_extensions", kHost + std::string(" name ") + std::string(500, 'v'),
                 false},
        LineCase{"not_a_candidate", "foo", false}, LineCase{"empty", "", false},
        LineCase{"a_prefix_left_on", "a=" + kHost, false},
        LineCase{"no_typ", "candidate:1 1 UDP 2130706431 10.77.0.2 50000 host", false},
        LineCase{"unknown_type", "candidate:1 1 UDP 2130706431 10.77.0.2 50000 typ nearby", false},
        LineCase{"unknown_transport", "candidate:1 1 SCTP 2130706431 10.77.0.2 50000 typ host",
                 false},
        LineCase{"component_zero", "candidate:1 0 UDP 2130706431 10.77.0.2 50000 typ host", false},
        LineCase{"component_too_large", "candidate:1 65536 UDP 1 10.77.0.2 50000 typ host", false},
        LineCase{"priority_above_32_bits", "candidate:1 1 UDP 4294967296 10.77.0.2 1 typ host",
                 false},
        LineCase{"port_too_large", "candidate:1 1 UDP 2130706431 10.77.0.2 65536 typ host", false},
        LineCase{"port_not_a_number", "candidate:1 1 UDP 2130706431 10.77.0.2 -1 typ host", false},
        LineCase{"address_with_a_bad_character",
                 "candidate:1 1 UDP 2130706431 10.77.0.2;rm 50000 typ host", false},
        LineCase{"address_with_an_empty_label", "candidate:1 1 UDP 1 a..local 50000 typ host",
                 false},
        LineCase{"foundation_too_long",
                 "candidate:" + std::string(33, 'f') + " 1 UDP 1 10.0.0.1 1 typ host", false},
        LineCase{"foundation_bad_character", "candidate:a-b 1 UDP 1 10.0.0.1 1 typ host", false},
        LineCase{"double_space", "candidate:1  1 UDP 2130706431 10.77.0.2 50000 typ host", false},
        LineCase{"trailing_space", kHost + " ", false},
        LineCase{"extension_without_value", kHost + " generation", false},
        LineCase{"raddr_not_an_address", kHost + " raddr 10.0.0.1:9", false},
        LineCase{"rport_not_a_port", kHost + " raddr 10.0.0.1 rport 70000", false},
        LineCase{"control_character_in_extension", kHost + " ufrag a\nb", false},
        LineCase{"line_break_at_the_end", kHost + "\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
