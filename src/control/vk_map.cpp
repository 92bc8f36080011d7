#include "control/vk_map.h"

#include <array>
#include <utility>

#include "os/cg/event_types.h"

namespace {

constexpr int16_t kUnmapped = -1;

constexpr std::pair<uint16_t, uint16_t> kKeys[] = {
    // named keys
    {8, 51},
    {9, 48},
    {13, 36},
    {27, 53},
    {32, 49},
    {33, 116},
    {34, 121},
    {35, 119},
    {36, 115},
    {37, 123},
    {38, 126},
    {39, 124},
    {40, 125},
    {45, 114},
    {46, 117},
    {186, 41},
    {187, 24},
    {188, 43},
    {189, 27},
    {190, 47},
    {191, 44},
    {192, 50},
    {219, 33},
    {220, 42},
    {221, 30},
    {222, 39},
    // digits 0 to 9
    {48, 29},
    {49, 18},
    {50, 19},
    {51, 20},
    {52, 21},
    {53, 23},
    {54, 22},
    {55, 26},
    {56, 28},
    {57, 25},
    // letters A to Z
    {65, 0},
    {66, 11},
    {67, 8},
    {68, 2},
    {69, 14},
    {70, 3},
    {71, 5},
    {72, 4},
    {73, 34},
    {74, 38},
    {75, 40},
    {76, 37},
    {77, 46},
    {78, 45},
    {79, 31},
    {80, 35},
    {81, 12},
    {82, 15},
    {83, 1},
    {84, 17},
    {85, 32},
    {86, 9},
    {87, 13},
    {88, 7},
    {89, 16},
    {90, 6},
    // F1 to F12
    {112, 122},
    {113, 120},
    {114, 99},
    {115, 118},
    {116, 96},
    {117, 97},
    {118, 98},
    {119, 100},
    {120, 101},
    {121, 109},
    {122, 103},
    {123, 111},
};

// Every mapped code is below 256.
constexpr std::array<int16_t, 256> make_table() {
    std::array<int16_t, 256> table{};
    table.fill(kUnmapped);
    for (const auto& [vk, key] : kKeys) {
        table[vk] = static_cast<int16_t>(key);
    }
    return table;
}

constexpr std::array<int16_t, 256> kTable = make_table();

}  // namespace

bool vk_to_mac_keycode(uint16_t vk, uint16_t& mac_keycode) {
    if (vk >= kTable.size() || kTable[vk] == kUnmapped) {
        return false;
    }
    mac_keycode = static_cast<uint16_t>(kTable[vk]);
    return true;
}

uint64_t vk_modifier_mask(uint16_t vk) {
    switch (vk) {
        case 16:
            return os::cg::event_flag_mask_shift;
        case 17:
            return os::cg::event_flag_mask_control;
        case 18:
            return os::cg::event_flag_mask_alternate;
        case 91:
        case 92:
            return os::cg::event_flag_mask_command;
        default:
            return 0;
    }
}
