/*
 * Reads the local hardware address, parses MAC texts into six bytes and sends the Wake-on-LAN
 * magic packet as an IPv4 broadcast. `send_wake` chains parsing, building the packet and a single
 * `sendto` on a socket that the Socket wrapper closes on every return, and it logs the failures it
 * names.
 */
#include "transport/wake_on_lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr size_t kMacSize = 6;
// Six 0xFF bytes followed by sixteen copies of the address: 6 + 16 × 6 = 102 bytes.
constexpr size_t kPacketSize = 6 + 16 * kMacSize;
constexpr uint16_t kDiscardPort = 9;

// Lets unique_ptr hand the list from getifaddrs to freeifaddrs on every return path.
struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Linux reports hardware addresses as packet-family entries (sockaddr_ll) rather than as
// link-layer records with the interface name ahead of the address bytes.
const uint8_t* hardware_address(const ifaddrs& entry) {
    if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_PACKET) {
        return nullptr;
    }
    if ((entry.ifa_flags & IFF_UP) == 0 || (entry.ifa_flags & IFF_LOOPBACK) != 0) {
        return nullptr;
    }
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
    // An entry whose address has any other length is skipped.
    return link->sll_halen == kMacSize ? link->sll_addr : nullptr;
}

std::vector<uint8_t> magic_packet(const std::array<uint8_t, 6>& mac) {
    std::vector<uint8_t> packet(6, 0xFF);
    packet.reserve(kPacketSize);
    for (int copy = 0; copy < 16; ++copy) {
        packet.insert(packet.end(), mac.begin(), mac.end());
    }
    return packet;
}

}  // namespace

std::string WakeOnLan::get_local_mac() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return {};
    }
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (const uint8_t* a = hardware_address(*entry)) {
            char text[18];
            // 18 bytes hold six two-digit groups, five colons and the terminator.
            std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2],
                          a[3], a[4], a[5]);
            return text;
        }
    }
    return {};
}

bool WakeOnLan::parse_mac(const std::string& mac, std::array<uint8_t, 6>& out) {
    unsigned int v[6];
    // A hyphenated text fails the colon pattern after its first group and is then read by the
    // hyphen pattern.
    bool read = std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5]) == 6 ||
                std::sscanf(mac.c_str(), "%x-%x-%x-%x-%x-%x", &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5]) == 6;
    if (!read) {
        return false;
    }
    for (size_t i = 0; i < kMacSize; ++i) {
        // Only the low byte of each group is kept, so a group "1FF" reads as 0xFF.
        out[i] = static_cast<uint8_t>(v[i] & 0xFF);
    }
    return true;
}

bool WakeOnLan::send_wake(const std::string& mac) {
    std::array<uint8_t, 6> address{};
    if (!parse_mac(mac, address)) {
        spdlog::error("Invalid MAC address: {}", mac);
        return false;
    }
    std::vector<uint8_t> packet = magic_packet(address);

    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return false;
    }
    // Without SO_BROADCAST the kernel refuses a send to the broadcast address.
    int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(kDiscardPort);
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ssize_t sent = ::sendto(socket.get(), packet.data(), packet.size(), 0,
                            reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    // A short send counts as a failure, just as -1 does.
    if (sent != static_cast<ssize_t>(packet.size())) {
        spdlog::error("Failed to send WoL packet");
        return false;
    }
    spdlog::info("WoL magic packet sent to {}", mac);
    return true;
}
