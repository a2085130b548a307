#pragma once

// Two readings of /proc/stat a short window apart, the material of every CPU busy figure. Each
// reading runs on the blocking pool; the task waits on a timer between them.

#include "base/error_chain.hpp"
#include "host/system_inventory.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace halvex::host {

struct CpuSample {
  base::Result<CpuTimes> first;
  base::Result<CpuTimes> second;
};

// <root>/proc/stat read, then read again `window` later. Callers decide what a failed reading
// means for their figure.
boost::asio::awaitable<CpuSample> sample_cpu_times(std::filesystem::path root,
                                                   std::chrono::milliseconds window);

}  // namespace halvex::host
