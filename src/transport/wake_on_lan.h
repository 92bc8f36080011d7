#pragma once

// Wake-on-LAN: the local hardware address, MAC texts, and the magic packet sent as a UDP
// broadcast to port 9 of the local network.

#include <array>
#include <cstdint>
#include <string>

class WakeOnLan {
  public:
    // "0A:1B:2C:3D:4E:5F" of the first interface that is up, not loopback and has a 6-byte
    // hardware address; the empty text when there is none.
    static std::string get_local_mac();
    // Reads six hexadecimal groups separated by colons or by hyphens (not both); the
    // destination is changed only when the text was read.
    static bool parse_mac(const std::string& mac, std::array<uint8_t, 6>& out);
    // True when the whole 102-byte packet for the address went out.
    static bool send_wake(const std::string& mac);
};
