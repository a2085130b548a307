#pragma once

// Names that someone else gives (a vantle's name, a node's target, a genome's id) and that halvex
// joins to one of its directories. A plain name stays inside the directory it is joined to.

#include <optional>
#include <string>
#include <string_view>

namespace halvex::base {

// Not empty, not "." or "..", and without "/", "\", NUL or another control character (below
// 0x20, or 0x7F): a file name that holds a line break or an escape would start lines of its own
// in every listing and log that shows it.
bool is_plain_name(std::string_view name);

// Nothing when `name` is plain; otherwise the error to give, naming the field:
// "Invalid vantle_name \"../x\": not a plain name (empty, \".\", \"..\", or holding '/', '\\', NUL
// or a control character)".
std::optional<std::string> plain_name_problem(std::string_view field, std::string_view name);

}  // namespace halvex::base
