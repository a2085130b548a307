#pragma once

// "system.compute": this gate's compute inventory (GPUs, memory, processors) in the wire form of
// host::ComputeInfo, which the collective of another gate reads back. The host is read afresh
// on every call; nothing is cached and params are ignored.

#include <boost/json/value.hpp>

#include <filesystem>

namespace halvex::system {

// The snapshot of the host whose /proc and /sys lie under `host_root` ("/" in production), with
// the gate id of HALVEX_GATE_ID, else HOSTNAME, else "unknown". Never fails.
boost::json::value handle_system_compute(const std::filesystem::path& host_root = "/");

}  // namespace halvex::system
