/*
 * Checks vk_to_mac_keycode and vk_modifier_mask against tables written out here, over every 16-bit
 * code. A code in kMapped must succeed and write its value, and any other code must fail and leave
 * the output as it was. listed_unmapped picks out codes beside the mapped ranges and at the ends
 * of the range as a short, readable second check. Another test pins the case where success writes
 * a zero. The modifier masks are checked the same way, together with the rule that the five
 * modifier codes have no key code.
 */
#include "control/vk_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace {

// The whole map as the virtual-key codes' table gives it.
const std::map<uint16_t, uint16_t> kMapped = {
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
    // 0 to 9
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
    // A to Z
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

// Codes around the mapped ones: 0 to 7 lie below the smallest mapped code 8, 96 to 111 between 90
// and 112, 124 to 135 just past 123, and 255, 256 and 65535 are the ends of the byte and 16-bit
// ranges.
std::vector<uint16_t> listed_unmapped() {
    std::vector<uint16_t> codes = {19, 20, 44, 93, 144, 145, 223, 255, 256, 65535};
    auto add_range = [&](uint16_t first, uint16_t last) {
        // `last` must stay below 65535: with a uint16_t counter, vk <= 65535 always holds and the
        // loop would wrap to 0 for ever.
        for (uint16_t vk = first; vk <= last; ++vk) {
            codes.push_back(vk);
        }
    };
    add_range(0, 7);
    add_range(96, 111);
    add_range(124, 135);
    add_range(160, 165);
    return codes;
}

TEST(VkToMacKeycode, MapsExactlyTheTableAndWritesNothingForOtherCodes) {
    // Guards the table itself: std::map keeps only one of two equal keys, so a repeated code would
    // bring the count below 26 + 10 + 26 + 12 = 74 without any other error.
    ASSERT_EQ(kMapped.size(), 74u);
    // A uint32_t counter lets the loop end after 0xFFFF; a uint16_t one would wrap back to 0.
    for (uint32_t vk = 0; vk <= 0xFFFF; ++vk) {
        SCOPED_TRACE(vk);
        // Mapped codes go no higher than 126, so this preset can only survive if nothing is
        // written.
        uint16_t code = 0xBEEF;
        bool mapped = vk_to_mac_keycode(static_cast<uint16_t>(vk), code);
        auto it = kMapped.find(static_cast<uint16_t>(vk));
        ASSERT_EQ(mapped, it != kMapped.end());
        // On failure the output must still hold the preset, which proves the function writes
        // nothing when it returns false.
        ASSERT_EQ(code, mapped ? it->second : 0xBEEF);
    }
}

TEST(VkToMacKeycode, ListedKeysAreUnmapped) {
    for (uint16_t vk : listed_unmapped()) {
        // Any preset works here; only its being left alone on a false return is checked.
        uint16_t code = 7;
        EXPECT_FALSE(vk_to_mac_keycode(vk, code)) << vk;
        EXPECT_EQ(code, 7) << vk;
    }
}

// Code starts at 99, so a true return that wrote nothing fails; success must be told from a
// written 0 by the return value alone.
TEST(VkToMacKeycode, LetterAIsKeyCodeZeroAndSucceeds) {
    uint16_t code = 99;
    EXPECT_TRUE(vk_to_mac_keycode(65, code));
    EXPECT_EQ(code, 0);
}

// 91 and 92 share one bit, so two codes may give the same mask; every code outside these five must
// give 0.
TEST(VkModifierMask, FiveModifiersHoldTheirBitsAndNoOtherCodeHasOne) {
    const std::map<uint16_t, uint64_t> masks = {
        {16, 0x20000}, {17, 0x40000}, {18, 0x80000}, {91, 0x100000}, {92, 0x100000}};
    for (uint32_t vk = 0; vk <= 0xFFFF; ++vk) {
        auto it = masks.find(static_cast<uint16_t>(vk));
        ASSERT_EQ(vk_modifier_mask(static_cast<uint16_t>(vk)), it == masks.end() ? 0 : it->second)
            << vk;
    }
    // The modifiers have no key code of their own.
    for (const auto& [vk, mask] : masks) {
        // Each modifier must fail the key-code lookup, so it cannot be sent as a key of its own.
        uint16_t code = 0;
        EXPECT_FALSE(vk_to_mac_keycode(vk, code)) << vk;
    }
}

}  // namespace
