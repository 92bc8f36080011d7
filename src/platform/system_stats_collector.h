#pragma once

#include <cstddef>
#include <cstdint>

#include "os/host/host_info.h"

struct SystemStatsSample {
    float cpu_percent = 0.0f;
    uint64_t mem_used_mb = 0;
    uint64_t mem_total_mb = 0;
    uint32_t process_count = 0;
};

// One sample of the host's load per call; the processor share covers the time since the
// previous successful call. Used by one thread at a time.
class SystemStatsCollector {
  public:
    SystemStatsCollector() = default;
    // Reads the figures from another host source (tests).
    explicit SystemStatsCollector(os::host::HostInfo host) : host_(std::move(host)) {}

    SystemStatsSample collect();

  private:
    void sample_processor(SystemStatsSample& sample);

    os::host::HostInfo host_;
    uint64_t prev_idle_ = 0;
    uint64_t prev_system_ = 0;
    uint64_t prev_user_ = 0;
    // Processors counted in the previous sums; 0 before the first successful sample.
    size_t prev_processors_ = 0;
};
