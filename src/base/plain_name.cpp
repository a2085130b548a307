#include "base/plain_name.hpp"

#include "base/debug_form.hpp"

#include <fmt/format.h>

namespace halvex::base {

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> plain_name_problem(std::string_view field, std::string_view name) {
  if (is_plain_name(name)) return std::nullopt;
  return fmt::format(
      "Invalid {} {}: not a plain name (empty, \".\", \"..\", or holding '/', '\\' or NUL)", field,
      debug_quoted(name));
}

}  // namespace halvex::base
