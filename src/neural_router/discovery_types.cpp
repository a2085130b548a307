/*
 * Names each AtomicType; a value that matches none of the cases is given as "Tower".
 */
#include "neural_router/discovery_types.hpp"

namespace halvex::neural_router {

std::string_view to_string(AtomicType type) {
  switch (type) {
    case AtomicType::Tower:
      return "Tower";
    case AtomicType::Node:
      return "Node";
    case AtomicType::Nest:
      return "Nest";
  }
  return "Tower";
}

}  // namespace halvex::neural_router
