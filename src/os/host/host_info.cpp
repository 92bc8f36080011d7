#include "os/host/host_info.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

namespace os::host {

namespace {

// "cpu0 user nice system idle ...": only the per-processor lines, not the "cpu" total.
bool parse_processor_line(const std::string& line, ProcessorLoad& load) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(line[3])) {
        return false;
    }
    std::istringstream fields(line);
    std::string name;
    fields >> name >> load.user >> load.nice >> load.system >> load.idle;
    return static_cast<bool>(fields);
}

bool all_digits(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

HostInfo::HostInfo(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

bool HostInfo::processor_load(std::vector<ProcessorLoad>& out) const {
    std::ifstream in(proc_root_ / "stat");
    if (!in) {
        return false;
    }
    out.clear();
    std::string line;
    while (std::getline(in, line)) {
        ProcessorLoad load;
        if (parse_processor_line(line, load)) {
            out.push_back(load);
        }
    }
    return !out.empty();
}

bool HostInfo::meminfo_kib(uint64_t& total, uint64_t& available) const {
    std::ifstream in(proc_root_ / "meminfo");
    bool have_total = false;
    bool have_available = false;
    std::string key;
    uint64_t value;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemTotal:") {
            total = value;
            have_total = true;
        } else if (key == "MemAvailable:") {
            available = value;
            have_available = true;
        }
    }
    return have_total && have_available;
}

bool HostInfo::sysctl_u64(std::string_view name, uint64_t& value) const {
    if (name != "hw.memsize") {
        return false;
    }
    uint64_t total = 0;
    uint64_t available = 0;
    if (!meminfo_kib(total, available)) {
        return false;
    }
    value = total * 1024;
    return true;
}

bool HostInfo::page_size(uint64_t& bytes) const {
    long size = sysconf(_SC_PAGESIZE);
    if (size <= 0) {
        return false;
    }
    bytes = static_cast<uint64_t>(size);
    return true;
}

bool HostInfo::vm_statistics(VmStatistics& out) const {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t page = 0;
    if (!meminfo_kib(total, available) || !page_size(page)) {
        return false;
    }
    uint64_t used_bytes = total > available ? (total - available) * 1024 : 0;
    uint64_t pages = used_bytes / page;
    out = VmStatistics{};
    out.active_count =
        static_cast<uint32_t>(std::min<uint64_t>(pages, std::numeric_limits<uint32_t>::max()));
    return true;
}

int64_t HostInfo::process_list_bytes() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(proc_root_, ec);
    if (ec) {
        return 0;
    }
    int64_t count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        if (all_digits(it->path().filename().string())) {
            ++count;
        }
    }
    return count * 4;
}

}  // namespace os::host
