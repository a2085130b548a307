/*
 * Accepts a name only when joining it to a directory stays directly inside.
 */
#include "host/path_component.hpp"

namespace halvex::host {

bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace halvex::host
