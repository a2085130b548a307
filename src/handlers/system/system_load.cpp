#include "handlers/system/system_load.hpp"

#include "host/compute_info.hpp"

#include <boost/json/object.hpp>

#include <cmath>

namespace halvex::system {

boost::json::value handle_system_load(const std::filesystem::path& host_root) {
  // Kernel pseudo-files, answered from memory: read on the calling task.
  const double load = host::read_load_average_1m(host_root);
  boost::json::object answer;
  if (std::isfinite(load)) {
    answer["load"] = load;
  } else {
    answer["load"] = nullptr;
  }
  return answer;
}

}  // namespace halvex::system
