#include "os/x11/key_positions.h"

#include <utility>

namespace os::x11 {

namespace {

// X keycodes are evdev codes plus this.
constexpr uint8_t kEvdevOffset = 8;

// (positional key code, evdev code) of every key this layer can press.
constexpr std::pair<uint16_t, uint8_t> kPositions[] = {
    // letters
    {0, 30},
    {1, 31},
    {2, 32},
    {3, 33},
    {4, 35},
    {5, 34},
    {6, 44},
    {7, 45},
    {8, 46},
    {9, 47},
    {11, 48},
    {12, 16},
    {13, 17},
    {14, 18},
    {15, 19},
    {16, 21},
    {17, 20},
    {31, 24},
    {32, 22},
    {34, 23},
    {35, 25},
    {37, 38},
    {38, 36},
    {40, 37},
    {45, 49},
    {46, 50},
    // digits of the main row
    {18, 2},
    {19, 3},
    {20, 4},
    {21, 5},
    {23, 6},
    {22, 7},
    {26, 8},
    {28, 9},
    {25, 10},
    {29, 11},
    // punctuation
    {24, 13},
    {27, 12},
    {30, 27},
    {33, 26},
    {39, 40},
    {41, 39},
    {42, 43},
    {43, 51},
    {44, 53},
    {47, 52},
    {50, 41},
    // editing and navigation
    {36, 28},
    {48, 15},
    {49, 57},
    {51, 14},
    {53, 1},
    {114, 110},
    {115, 102},
    {116, 104},
    {117, 111},
    {119, 107},
    {121, 109},
    {123, 105},
    {124, 106},
    {125, 108},
    {126, 103},
    // function keys F1 to F12
    {122, 59},
    {120, 60},
    {99, 61},
    {118, 62},
    {96, 63},
    {97, 64},
    {98, 65},
    {100, 66},
    {101, 67},
    {109, 68},
    {103, 87},
    {111, 88},
    // modifiers: Command, Shift, Option, Control and their right-hand twins, Caps Lock
    {55, 125},
    {54, 126},
    {56, 42},
    {60, 54},
    {58, 56},
    {61, 100},
    {59, 29},
    {62, 97},
    {57, 58},
};

}  // namespace

std::optional<uint8_t> keycode_at_position(uint16_t key_code) {
    for (const auto& [position, evdev] : kPositions) {
        if (position == key_code) {
            return static_cast<uint8_t>(evdev + kEvdevOffset);
        }
    }
    return std::nullopt;
}

}  // namespace os::x11
