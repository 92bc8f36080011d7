/*
 * Makes random UUID text and keeps the machine id through Config. Registration only writes to the
 * log.
 */
#include "core/machine_identity.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <random>

#include "core/config.h"

std::string generate_uuid() {
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<uint32_t> distribution(0, 0xFFFFFFFF);
    uint32_t r[6];
    for (uint32_t& value : r) {
        value = distribution(generator);
    }
    char buffer[37];
    // The masks set version 4 in the third group and the variant bits in the fourth. The last
    // group joins 32 bits of r[4] with 16 bits of r[5], giving 12 digits.
    std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%04x-%08x%04x", r[0], r[1] & 0xFFFF,
                  (r[2] & 0x0FFF) | 0x4000, (r[3] & 0x3FFF) | 0x8000, r[4], r[5] & 0xFFFF);
    return buffer;
}

bool MachineIdentity::ensure_identity(std::string& out_id) {
    Config config;
    // The load's result is not read: whatever fields it filled stay, and an empty id gets a new
    // one below.
    config.load();
    if (config.machine_id.empty()) {
        config.machine_id = generate_uuid();
        // The save's result is not read, so the new id is returned either way.
        config.save();
        spdlog::info("Generated new machine ID: {}", config.machine_id);
    }
    out_id = config.machine_id;
    return true;
}

bool MachineIdentity::register_with_server(const std::string&, const std::string&,
                                           const std::string& machine_id,
                                           const std::string& machine_name) {
    spdlog::info("Machine registration: id={}, name={}", machine_id, machine_name);
    return true;
}
