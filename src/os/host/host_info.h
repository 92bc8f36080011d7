#pragma once

// Processor, memory and process figures of the host, as a kernel's host-statistics queries
// report them, read from a proc file system (/proc by default; tests give a folder of their
// own laid out the same way).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace os::host {

// Tick counters of one processor since boot. The kernel's counters are 64-bit, so they are
// passed on at that width instead of wrapping at 32 bits.
struct ProcessorLoad {
    uint64_t user = 0;
    uint64_t system = 0;
    uint64_t idle = 0;
    uint64_t nice = 0;
};

// Pages by state. This host reports no separate wired or compressed pages: every page in use
// (installed memory minus what is available) is counted as active.
struct VmStatistics {
    uint32_t active_count = 0;
    uint32_t wire_count = 0;
    uint32_t compressor_page_count = 0;
};

// Stateless; any thread may call it.
class HostInfo {
  public:
    explicit HostInfo(std::filesystem::path proc_root = "/proc");

    // One entry per processor, in processor order; false when the figures cannot be read.
    bool processor_load(std::vector<ProcessorLoad>& out) const;
    // A 64-bit system figure by its name; the one known here is "hw.memsize", the installed
    // physical memory in bytes. False for any other name or when it cannot be read.
    bool sysctl_u64(std::string_view name, uint64_t& value) const;
    bool page_size(uint64_t& bytes) const;
    bool vm_statistics(VmStatistics& out) const;
    // The byte count of a list of every process id (4 bytes each); 0 or less on failure.
    int64_t process_list_bytes() const;

  private:
    bool meminfo_kib(uint64_t& total, uint64_t& available) const;

    std::filesystem::path proc_root_;
};

}  // namespace os::host
