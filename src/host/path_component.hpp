#pragma once

// Names taken from outside (genome ids, distribution parameters) that are joined to a directory.

#include <string_view>

namespace halvex::host {

// Whether `name` may be joined to a directory without leaving it: not empty, no "/" or "\", not
// "." or "..".
bool is_single_path_component(std::string_view name);

}  // namespace halvex::host
