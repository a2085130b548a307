#include "neural_api_server/compute_inventory.hpp"

#include "system/compute_info.hpp"

#include <boost/json/value_from.hpp>

namespace halvex::neural_api_server {

boost::json::value handle_system_compute(const std::filesystem::path& host_root) {
  // The sources are kernel pseudo-files, answered from memory, so they are read on the calling
  // task rather than handed to a blocking pool.
  return boost::json::value_from(
      system::probe_local_hardware(system::compute_gate_id_from_env(), host_root));
}

}  // namespace halvex::neural_api_server
