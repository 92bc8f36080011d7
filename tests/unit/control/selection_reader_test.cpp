#include "os/x11/selection_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "support/log_capture.h"
#include "support/xvfb.h"
#include "unit/control/hostile_selection_support.h"
#include "unit/control/selection_client_support.h"

namespace {

using namespace std::chrono_literals;
using Behaviour = test::HostileOwner::Behaviour;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// A limit small enough that the sanitizer builds, where a mebibyte of parts takes a tenth of a
// second, reach it well within the read's deadline.
constexpr os::x11::SelectionReader::Limits kLimits{
    .answer_wait = 1000ms,
    .read_wait = 5000ms,
    .max_bytes = 4 * kMiB,
};

struct ReaderCase {
    const char* name;
    test::HostileOwner::Options owner;
    size_t taken_characters;  // of 'é' in the text read; 0: none is taken
    size_t warnings;          // of a text too large to take
    size_t max_parts;         // that the owner may send
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

class SelectionReaderLimits : public testing::TestWithParam<ReaderCase> {
  protected:
    test::Xvfb xvfb_{test::Xvfb::Options{320, 240, 24, {}}};
};

TEST_P(SelectionReaderLimits, TakeNoMoreThanTheLimitAndNoMoreMemory) {
    const ReaderCase& c = GetParam();
    auto owner = std::make_unique<test::HostileOwner>(xvfb_.display(), c.owner);
    ASSERT_TRUE(owner->wait_owning(10s));
    test::LogCapture log;
    size_t resident = test::memory_figure("VmRSS");
    test::reset_peak_memory();

    test::TimedRead read = test::read_within(20s, owner, [&] {
        return os::x11::SelectionReader::read_text(xvfb_.display(), kLimits).value_or("");
    });
    size_t grown = test::growth(resident, test::memory_figure("VmHWM"));
    EXPECT_TRUE(read.ended) << "the read did not end within 20 s";
    EXPECT_TRUE(read.text == test::accented_text(c.taken_characters))
        << "read " << read.text.size() << " bytes";
    EXPECT_EQ(log.count("Clipboard text larger than 4 MiB not taken"), c.warnings);
    // Many times the limit: ThreadSanitizer's shadow of the text's memory counts too.
    EXPECT_LT(grown, 64 * kMiB) << "the read's memory grew by " << grown / kMiB << " MiB";
    if (owner) {
        EXPECT_LE(owner->parts(), c.max_parts);
    }
    std::cout << "[ figures  ] " << c.name << ": peak memory grew by " << grown / kMiB << " MiB\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectionReaderLimits,
    testing::Values(
        // The owner announces little and sends parts for ever; it stops after 1 GiB so that a
        // reader without a limit cannot take the test machine with it.
        ReaderCase{"parts_past_the_limit",
                   {Behaviour::SendsPartsForever, 256 * kKiB, 256 * kKiB, 1024 * kMiB},
                   0,
                   1,
                   SIZE_MAX},
        // Taken at its word: taking the announcement lets the owner send one part, not read.
        ReaderCase{"announced_past_the_limit",
                   {Behaviour::SendsPartsForever, 5 * kMiB, 256 * kKiB, 1024 * kMiB},
                   0,
                   1,
                   1},
        // ISO 8859-1 within the limit, but not once each 'é' takes two bytes in UTF-8.
        ReaderCase{"string_past_the_limit_in_utf8",
                   {Behaviour::OffersOnlyString, 3 * kMiB, 256 * kKiB},
                   0,
                   1,
                   SIZE_MAX},
        ReaderCase{"string_within_the_limit",
                   {Behaviour::OffersOnlyString, kMiB, 256 * kKiB},
                   kMiB,
                   0,
                   SIZE_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
