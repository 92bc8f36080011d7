#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace test {

// Tests run as root, whose permission override would read and write past every mode. Runs
// `work` on a thread of its own without it (capabilities belong to a thread), so modes count
// as they do for any other user; returns what `work` returned.
template <typename Work>
auto as_ordinary_user(Work work) {
    std::optional<decltype(work())> result;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        data[0].effective &=
            ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER);
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        result = work();
    }).join();
    return result.value();
}

}  // namespace test
