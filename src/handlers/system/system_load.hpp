#pragma once

// "system.load": how busy this gate's host is, as the one-minute load average per processor
// (at most 1.0). A peer's remote gate probe reads it as the gate's load figure. Params are
// ignored; the host is read afresh on every call.

#include <boost/json/value.hpp>

#include <filesystem>

namespace halvex::system {

// {"load": host::read_load_average_1m of the host under `host_root`}, null when that is not a
// finite number. An unreadable source gives 0.0. Never fails.
boost::json::value handle_system_load(const std::filesystem::path& host_root = "/");

}  // namespace halvex::system
