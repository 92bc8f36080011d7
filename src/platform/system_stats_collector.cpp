#include "platform/system_stats_collector.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1ull << 20;

}  // namespace

SystemStatsSample SystemStatsCollector::collect() {
    SystemStatsSample sample;
    sample_processor(sample);

    uint64_t memsize = 0;
    host_.sysctl_u64("hw.memsize", memsize);
    sample.mem_total_mb = memsize / kMiB;

    uint64_t page_size = 0;
    host_.page_size(page_size);

    os::host::VmStatistics vm;
    if (host_.vm_statistics(vm)) {
        uint64_t pages =
            static_cast<uint64_t>(vm.active_count) + vm.wire_count + vm.compressor_page_count;
        sample.mem_used_mb = pages * page_size / kMiB;
    }

    int64_t bytes = host_.process_list_bytes();
    sample.process_count = bytes > 0 ? static_cast<uint32_t>(bytes / 4) : 0;
    return sample;
}

void SystemStatsCollector::sample_processor(SystemStatsSample& sample) {
    std::vector<os::host::ProcessorLoad> processors;
    if (!host_.processor_load(processors)) {
        return;
    }
    uint64_t user_ticks = 0;
    uint64_t system_ticks = 0;
    uint64_t idle_ticks = 0;
    uint64_t nice_ticks = 0;
    for (const auto& p : processors) {
        user_ticks += p.user;
        system_ticks += p.system;
        idle_ticks += p.idle;
        nice_ticks += p.nice;
    }
    uint64_t user = user_ticks + nice_ticks;
    // A processor that went offline or came online since the previous sample takes its ticks
    // since boot out of the sums or brings them in, and a sum that went back would wrap below:
    // such a pair of samples measures nothing, and this one becomes the new base.
    const bool comparable = (prev_processors_ == 0 || prev_processors_ == processors.size()) &&
                            user >= prev_user_ && system_ticks >= prev_system_ &&
                            idle_ticks >= prev_idle_;
    if (comparable) {
        uint64_t du = user - prev_user_;
        uint64_t ds = system_ticks - prev_system_;
        uint64_t di = idle_ticks - prev_idle_;
        uint64_t total = du + ds + di;
        if (total != 0) {
            // In single precision a share of all ticks can round to just above 100.
            sample.cpu_percent =
                std::min(static_cast<float>(du + ds) * 100.0f / static_cast<float>(total), 100.0f);
        }
    }
    prev_user_ = user;
    prev_system_ = system_ticks;
    prev_idle_ = idle_ticks;
    prev_processors_ = processors.size();
}
