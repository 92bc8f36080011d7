/*
 * Tests the Wake-on-LAN helper in two ways. The first checks how MAC text is parsed and how
 * refused text is logged, with no network at all. The second runs in private network namespaces:
 * it builds veth pairs and a route with the `ip` tool, listens on UDP port 9, and checks the local
 * address lookup and the 102-byte magic packet that arrives. These cases need root, and each
 * fixture's SetUp must run before its helpers touch links or routes.
 */
#include "transport/wake_on_lan.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/log_capture.h"

namespace {

using Mac = std::array<uint8_t, 6>;

struct MacCase {
    const char* text;
    std::optional<Mac> expected;
};

// gtest calls this overload to name a parameter in failure output, so a failing case shows its
// input text rather than raw struct bytes.
void PrintTo(const MacCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseMac : public testing::TestWithParam<MacCase> {};

TEST_P(ParseMac, ReadsColonOrHyphenGroups) {
    // The 0xEE filler is also the expected value for refused cases, so a refusal passes only if it
    // leaves the destination unchanged.
    Mac out{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    bool read = WakeOnLan::parse_mac(GetParam().text, out);
    EXPECT_EQ(read, GetParam().expected.has_value());
    EXPECT_EQ(out, GetParam().expected.value_or(Mac{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}))
        << "destination after reading \"" << GetParam().text << "\"";
}

constexpr Mac kSample{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

// These cases pin that a single digit, as in "a", reads as 0x0A, that "1FF" yields 0xFF, and that
// a seventh group, leading spaces and trailing text are ignored. Mixing ':' and '-', dots, non-hex
// digits, five groups or empty text are refused.
INSTANTIATE_TEST_SUITE_P(
    WakeOnLan, ParseMac,
    testing::Values(MacCase{"0A:1B:2C:3D:4E:5F", kSample}, MacCase{"0a-1b-2c-3d-4e-5f", kSample},
                    MacCase{"a:1b:2c:3d:4e:5f", Mac{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
                    MacCase{"1FF:02:03:04:05:06", Mac{0xFF, 0x02, 0x03, 0x04, 0x05, 0x06}},
                    MacCase{"01:02:03:04:05:06:07", Mac{1, 2, 3, 4, 5, 6}},
                    MacCase{" 01: 02:03:04:05:06 trailing", Mac{1, 2, 3, 4, 5, 6}},
                    MacCase{"0A:1B:2C:3D:4E", std::nullopt},
                    MacCase{"0A:1B:2C-3D-4E-5F", std::nullopt},
                    MacCase{"0A-1B-2C-3D-4E:5F", std::nullopt},
                    MacCase{"0A.1B.2C.3D.4E.5F", std::nullopt},
                    MacCase{"zz:1B:2C:3D:4E:5F", std::nullopt}, MacCase{"", std::nullopt}));

// The logged line must carry the text exactly as given, mixed separators included.
TEST(WakeOnLanSend, RefusedTextIsLoggedAsPassedIn) {
    test::LogCapture log;
    EXPECT_FALSE(WakeOnLan::send_wake("0A:1B:2C-3D-4E-5F"));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid MAC address: 0A:1B:2C-3D-4E-5F"});
}

// These cases broadcast. ctest runs them under `unshare -n`, and each case moves into yet
// another fresh network namespace of its own, so nothing reaches a real network and no case
// sees the interfaces of another.
class WakeOnLanNetns : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal assertion in SetUp stops the test body from running, so no case touches the
        // outer namespace when unshare fails.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root: runs under unshare -n";
        // A new network namespace starts with loopback down, and it is brought up here.
        run("ip link set lo up");
    }

    // std::system returns 0 only when the shell command exits with 0; the output is discarded, so
    // a failure shows only the command text.
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }

    // A veth pair whose ends have the given hardware addresses, both up.
    static void add_pair(const std::string& name, const std::string& mac0, const std::string& mac1,
                         bool up) {
        // The two ends are named by appending "0" and "1", so "up" gives up0 and up1.
        run("ip link add " + name + "0 address " + mac0 + " type veth peer name " + name +
            "1 address " + mac1);
        if (up) {
            run("ip link set " + name + "0 up");
            run("ip link set " + name + "1 up");
        }
    }

    // A routed network on a veth pair, so that a limited broadcast has a way out.
    static void add_network() {
        add_pair("wol", "02:00:00:00:0a:01", "02:00:00:00:0a:02", true);
        run("ip addr add 10.77.0.1/24 dev wol0");
        // Without this default route the limited broadcast has no route, which is the failure the
        // loopback-only case expects.
        run("ip route add default via 10.77.0.2 dev wol0");
    }

    // A socket on port 9 of every address, as a machine waiting to be woken would listen.
    int listen_port_9() {
        // The descriptor is kept in receiver_ so TearDown closes it even when a later assertion
        // fails.
        receiver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(receiver_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Binding to INADDR_ANY lets a broadcast to any address on the namespace reach this
        // socket.
        EXPECT_EQ(::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return receiver_;
    }

    // The next datagram, or nothing within the time-out.
    std::optional<std::vector<uint8_t>> receive(int timeout_ms) {
        pollfd fd{receiver_, POLLIN, 0};
        // poll returns 1 when the one descriptor is readable, 0 on timeout and -1 on error;
        // anything but 1 means nothing was received.
        if (::poll(&fd, 1, timeout_ms) != 1) {
            return std::nullopt;
        }
        // 2048 bytes is well above the 102-byte magic packet; a longer datagram would be cut to
        // this size by recv.
        std::vector<uint8_t> buffer(2048);
        ssize_t n = ::recv(receiver_, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

    void TearDown() override {
        if (receiver_ >= 0) {
            ::close(receiver_);
        }
    }

    // -1 marks that no socket was opened, so TearDown closes nothing.
    int receiver_ = -1;
};

TEST_F(WakeOnLanNetns, WithOnlyLoopbackThereIsNoAddressAndNoWayOut) {
    test::LogCapture log;
    // With only loopback there is no hardware address to report, so the lookup yields an empty
    // string.
    EXPECT_EQ(WakeOnLan::get_local_mac(), "");
    EXPECT_FALSE(WakeOnLan::send_wake("01:02:03:04:05:06"));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to send WoL packet"});
}

TEST_F(WakeOnLanNetns, LocalAddressIsTheFirstUpInterface) {
    // This pair is created first and so gets lower interface indexes, but it stays down. The
    // lookup must skip it.
    add_pair("down", "02:00:00:00:0d:01", "02:00:00:00:0d:02", false);  // listed first
    add_pair("up", "02:ab:cd:ef:00:01", "02:ab:cd:ef:00:02", true);
    // Which end of a pair gets the lower index is not fixed, so the expected address follows the
    // index order. For example, if up0 is listed first, the result is 02:AB:CD:EF:00:01 in upper
    // case.
    bool first_end_listed_first = if_nametoindex("up0") < if_nametoindex("up1");
    EXPECT_EQ(WakeOnLan::get_local_mac(),
              first_end_listed_first ? "02:AB:CD:EF:00:01" : "02:AB:CD:EF:00:02");
}

struct SendCase {
    const char* mac;
    // The MAC bytes as test::to_hex prints them: upper case and separated by spaces.
    const char* address_hex;
};

void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.mac;
}

class WakeOnLanNetnsSend : public WakeOnLanNetns, public testing::WithParamInterface<SendCase> {};

TEST_P(WakeOnLanNetnsSend, MagicPacketReachesPort9) {
    add_network();
    listen_port_9();
    test::LogCapture log;
    ASSERT_TRUE(WakeOnLan::send_wake(GetParam().mac));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{std::string("WoL magic packet sent to ") + GetParam().mac});

    // A magic packet is six 0xFF bytes followed by sixteen copies of the MAC, which gives 6 + 16 ×
    // 6 = 102 bytes.
    std::string expected = "FF FF FF FF FF FF";
    for (int i = 0; i < 16; ++i) {
        expected += std::string(" ") + GetParam().address_hex;
    }
    auto packet = receive(5000);
    ASSERT_TRUE(packet.has_value()) << "nothing arrived on port 9";
    EXPECT_EQ(packet->size(), 102u);
    EXPECT_EQ(test::to_hex(*packet), expected);
}

INSTANTIATE_TEST_SUITE_P(WakeOnLan, WakeOnLanNetnsSend,
                         testing::Values(SendCase{"01:02:03:04:05:06", "01 02 03 04 05 06"},
                                         SendCase{"0a-1b-2c-3d-4e-5f", "0A 1B 2C 3D 4E 5F"},
                                         SendCase{"1FF:0:0:0:0:80", "FF 00 00 00 00 80"}));

TEST_F(WakeOnLanNetns, RefusedAddressSendsNothing) {
    add_network();
    listen_port_9();
    EXPECT_FALSE(WakeOnLan::send_wake("01:02:03:04:05"));
    // A short 300 ms wait is enough here, because a refused address must not send anything at all.
    EXPECT_EQ(receive(300), std::nullopt);
}

}  // namespace
