#pragma once

// Daroruradu: the collective handle of a family's gates, named by this gate's identity.

#include <string>

namespace halvex::types {

struct Daroruradu {
  std::string family_id;  // the family whose gates the collective gathers
  std::string gate_id;    // this gate
};

}  // namespace halvex::types
