#include "handlers/system/compute_inventory.hpp"

#include "host/compute_info.hpp"

#include <boost/json/value_from.hpp>

namespace halvex::system {

boost::json::value handle_system_compute(const std::filesystem::path& host_root) {
  // The sources are kernel pseudo-files, answered from memory, so they are read on the calling
  // task rather than handed to a blocking pool.
  return boost::json::value_from(
      host::probe_local_hardware(host::compute_gate_id_from_env(), host_root));
}

}  // namespace halvex::system
