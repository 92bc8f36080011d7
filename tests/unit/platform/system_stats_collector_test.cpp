/*
 * Tests SystemStatsCollector against FakeProc, a temporary folder handed in through
 * os::host::HostInfo in place of /proc. collect() adds user, nice and system ticks over all
 * per-processor lines and divides by that sum plus idle, measured from the sums kept by the
 * previous successful collect (from boot on the first). It also reads memory in whole MiB from
 * meminfo and counts numeric folders as processes. Because the collector keeps state, the order of
 * set_processors and collect calls decides each expected share.
 */
#include "platform/system_stats_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// The four columns the share uses; set_processors writes the remaining columns as zeros.
struct Ticks {
    uint64_t user, nice, system, idle;
};

// A proc folder the collector reads instead of /proc.
class FakeProc {
  public:
    // A single idle processor so that stat exists; meminfo is not written until set_memory_kib.
    FakeProc() { set_processors({{0, 0, 0, 0}}); }

    const std::filesystem::path& root() const { return dir_.path(); }

    void set_processors(const std::vector<Ticks>& cpus) {
        // The unrelated numbers would skew every expected share if this line were read.
        std::string text = "cpu  1 2 3 4 5 6 7 8 9 10\n";  // the total line is not read
        for (size_t i = 0; i < cpus.size(); ++i) {
            const auto& t = cpus[i];
            text += "cpu" + std::to_string(i) + " " + std::to_string(t.user) + " " +
                    std::to_string(t.nice) + " " + std::to_string(t.system) + " " +
                    std::to_string(t.idle) + " 0 0 0 0 0 0\n";
        }
        text += "intr 12345 0 0\nctxt 99\nprocs_running 2\n";
        test::write_file(root() / "stat", text);
    }

    // MemFree and Buffers are set to values that would change the expected used figure if they
    // were used instead of MemAvailable.
    void set_memory_kib(uint64_t total, uint64_t available) {
        test::write_file(root() / "meminfo", "MemTotal:       " + std::to_string(total) + " kB\n" +
                                                 "MemFree:        1 kB\n" +
                                                 "MemAvailable:   " + std::to_string(available) +
                                                 " kB\n" + "Buffers:        5 kB\n");
    }

    // next_pid_ keeps numbers unique across calls. self and sys are non-numeric and must not be
    // counted.
    void add_processes(int count) {
        for (int i = 0; i < count; ++i) {
            std::filesystem::create_directories(root() / std::to_string(next_pid_++));
        }
        std::filesystem::create_directories(root() / "self");  // not a process id
        std::filesystem::create_directories(root() / "sys");
    }

    // Each call gives a fresh collector with no previous sample.
    SystemStatsCollector collector() const {
        return SystemStatsCollector(os::host::HostInfo(root()));
    }

  private:
    test::TempDir dir_;
    int next_pid_ = 1;
};

TEST(SystemStatsCollector, FirstSampleIsTheShareSinceBoot) {
    FakeProc proc;
    // Busy is 30+10+20 plus 10+0+30, which is 100, out of 200+200 = 400 ticks.
    proc.set_processors({{30, 10, 20, 140}, {10, 0, 30, 160}});  // busy 100 of 400
    auto collector = proc.collector();
    EXPECT_FLOAT_EQ(collector.collect().cpu_percent, 25.0f);
}

struct ShareCase {
    const char* name;
    Ticks before;
    Ticks after;
    float expected;
};

class ProcessorShare : public testing::TestWithParam<ShareCase> {};

TEST_P(ProcessorShare, MeasuredSinceThePreviousSample) {
    const auto& c = GetParam();
    FakeProc proc;
    proc.set_processors({c.before});
    auto collector = proc.collector();
    // Only sets the base for the next sample.
    collector.collect();
    proc.set_processors({c.after});
    EXPECT_FLOAT_EQ(collector.collect().cpu_percent, c.expected);
}

// one_third: busy rises by 1 and idle by 2, so 1 of 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessorShare,
    testing::Values(ShareCase{"no_change", {5, 5, 5, 5}, {5, 5, 5, 5}, 0.0f},
                    ShareCase{"only_idle", {5, 5, 5, 5}, {5, 5, 5, 900}, 0.0f},
                    ShareCase{"only_user", {5, 5, 5, 5}, {70, 5, 5, 5}, 100.0f},
                    ShareCase{"only_nice", {5, 5, 5, 5}, {5, 70, 5, 5}, 100.0f},
                    ShareCase{"only_system", {5, 5, 5, 5}, {5, 5, 70, 5}, 100.0f},
                    ShareCase{"one_third", {0, 0, 0, 0}, {1, 0, 0, 2}, 100.0f / 3.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Readings one after the other, each a /proc/stat of its own; the share each sample reports.
struct ReadingsCase {
    const char* name;
    std::vector<std::vector<Ticks>> readings;
    std::vector<float> shares;
};

// Lets test names print by name rather than dumping the nested vectors.
void PrintTo(const ReadingsCase& c, std::ostream* out) {
    *out << c.name;
}

class ProcessorShareAcrossReadings : public testing::TestWithParam<ReadingsCase> {};

TEST_P(ProcessorShareAcrossReadings, StaysWithinZeroAndHundred) {
    const auto& c = GetParam();
    ASSERT_EQ(c.readings.size(), c.shares.size());
    FakeProc proc;
    auto collector = proc.collector();
    for (size_t i = 0; i < c.readings.size(); ++i) {
        proc.set_processors(c.readings[i]);
        float share = collector.collect().cpu_percent;
        EXPECT_GE(share, 0.0f) << "sample " << i;
        EXPECT_LE(share, 100.0f) << "sample " << i;
        EXPECT_FLOAT_EQ(share, c.shares[i]) << "sample " << i;
    }
}

// {user, nice, system, idle} per processor. A sample whose processors differ from the previous
// one's, or whose sums went back, measures nothing (0) and is the base of the next one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessorShareAcrossReadings,
    testing::Values(ReadingsCase{"processor_goes_offline",
                                 {{{100, 0, 100, 800}, {100, 0, 100, 800}},
                                  {{150, 0, 100, 850}},
                                  {{200, 0, 100, 900}}},
                                 {20.0f, 0.0f, 50.0f}},
                    ReadingsCase{"offline_processor_with_few_ticks",
                                 {{{1000, 0, 1000, 8000}, {1, 0, 1, 1}},
                                  {{1100, 0, 1100, 8200}},
                                  {{1200, 0, 1100, 8300}}},
                                 {2002.0f * 100.0f / 10003.0f, 0.0f, 50.0f}},
                    ReadingsCase{"processor_comes_online",
                                 {{{100, 0, 100, 800}},
                                  {{150, 0, 100, 850}, {5000, 0, 5000, 90000}},
                                  {{200, 0, 100, 900}, {5000, 0, 5000, 90100}}},
                                 {20.0f, 0.0f, 25.0f}},
                    ReadingsCase{"idle_ticks_go_back",
                                 {{{100, 0, 100, 800}}, {{150, 0, 100, 790}}, {{200, 0, 100, 840}}},
                                 {20.0f, 0.0f, 50.0f}},
                    ReadingsCase{"busy_ticks_go_back",
                                 {{{150, 0, 100, 750}}, {{100, 0, 100, 900}}, {{100, 0, 200, 900}}},
                                 {25.0f, 0.0f, 100.0f}},
                    // In single precision 671091 × 100 / 671091 rounds to just above 100.
                    ReadingsCase{"all_busy_over_many_ticks", {{{671091, 0, 0, 0}}}, {100.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

// After the failure the base stays at 20 busy of 100; the next reading, 30 of 120, adds 10 busy of
// 20 = 50.
TEST(SystemStatsCollector, UnreadableProcessorsGiveZeroAndKeepThePreviousSums) {
    FakeProc proc;
    proc.set_processors({{10, 0, 10, 80}});
    auto collector = proc.collector();
    collector.collect();
    std::filesystem::remove(proc.root() / "stat");
    EXPECT_EQ(collector.collect().cpu_percent, 0.0f);
    proc.set_processors({{20, 0, 10, 90}});  // measured from the last successful sample
    EXPECT_FLOAT_EQ(collector.collect().cpu_percent, 50.0f);
}

struct MemoryCase {
    uint64_t total_kib;
    uint64_t available_kib;
    uint64_t used_mb;
    uint64_t total_mb;
};

class Memory : public testing::TestWithParam<MemoryCase> {};

TEST_P(Memory, InWholeMiB) {
    const auto& c = GetParam();
    FakeProc proc;
    proc.set_memory_kib(c.total_kib, c.available_kib);
    auto sample = proc.collector().collect();
    EXPECT_EQ(sample.mem_used_mb, c.used_mb);
    EXPECT_EQ(sample.mem_total_mb, c.total_mb);
}

constexpr uint64_t kGiBInKiB = 1024 * 1024;

// Used is total minus available. 1536 KiB is 1.5 MiB, shown as 1; 2560 KiB total is 2.5 MiB, shown
// as 2. Fractions are dropped.
INSTANTIATE_TEST_SUITE_P(Cases, Memory,
                         testing::Values(MemoryCase{16 * kGiBInKiB, 13 * kGiBInKiB, 3072, 16384},
                                         MemoryCase{16 * kGiBInKiB, 16 * kGiBInKiB - 1536, 1,
                                                    16384},
                                         MemoryCase{2048 + 512, 2048 + 512, 0, 2}));

// FakeProc writes no meminfo and no process folders, so with stat removed every figure is missing;
// a root that does not exist counts no processes.
TEST(SystemStatsCollector, MissingFiguresStayZero) {
    FakeProc proc;
    std::filesystem::remove(proc.root() / "stat");
    auto sample = proc.collector().collect();
    EXPECT_EQ(sample.cpu_percent, 0.0f);
    EXPECT_EQ(sample.mem_used_mb, 0u);
    EXPECT_EQ(sample.mem_total_mb, 0u);
    EXPECT_EQ(sample.process_count, 0u);

    auto gone = SystemStatsCollector(os::host::HostInfo("/nonexistent-proc")).collect();
    EXPECT_EQ(gone.process_count, 0u);
}

// Only "hw.memsize" is answered, as MemTotal in bytes (4096 KiB × 1024). Any other name returns
// false and leaves value untouched.
TEST(HostInfo, AnswersOnlyTheMemorySizeByName) {
    FakeProc proc;
    proc.set_memory_kib(4096, 1024);
    os::host::HostInfo host(proc.root());
    uint64_t value = 7;
    EXPECT_FALSE(host.sysctl_u64("hw.ncpu", value));
    EXPECT_EQ(value, 7u);
    ASSERT_TRUE(host.sysctl_u64("hw.memsize", value));
    EXPECT_EQ(value, 4096u * 1024);
}

TEST(SystemStatsCollector, CountsProcessFolders) {
    FakeProc proc;
    proc.add_processes(250);
    EXPECT_EQ(proc.collector().collect().process_count, 250u);
}

// Reads the real /proc, so only bounds are checked.
TEST(SystemStatsCollector, RealHostFiguresArePlausible) {
    SystemStatsCollector collector;
    auto sample = collector.collect();
    EXPECT_GE(sample.cpu_percent, 0.0f);
    EXPECT_LE(sample.cpu_percent, 100.0f);
    EXPECT_GT(sample.mem_total_mb, 0u);
    EXPECT_GT(sample.mem_used_mb, 0u);
    EXPECT_LE(sample.mem_used_mb, sample.mem_total_mb);
    EXPECT_GE(sample.process_count, 1u);
}

}  // namespace
