/*
 * Judges a name by its bytes alone and words the refusal, quoting the name through debug_quoted.
 */
#include "base/plain_name.hpp"

#include "base/debug_form.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvex::base {

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileNameBytes) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare below 0x20 without this cast
    // and be refused.
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
  });
}

std::optional<std::string> plain_name_problem(std::string_view field, std::string_view name) {
  if (is_plain_name(name)) return std::nullopt;
  // Tested first, so 300 bytes that also hold a slash are reported as too long.
  if (name.size() > kMaxFileNameBytes) {
    return fmt::format(
        "Invalid {} {}: not a plain name (longer than the {} bytes a file name may hold)", field,
        debug_quoted(name), kMaxFileNameBytes);
  }
  return fmt::format(
      "Invalid {} {}: not a plain name (empty, \".\", \"..\", or holding '/', '\\', NUL or a "
      "control character)",
      field, debug_quoted(name));
}

}  // namespace halvex::base
