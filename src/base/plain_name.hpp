#pragma once

// Names that someone else gives (a vantle's name, a node's target, a genome's id) and that halvex
// joins to one of its directories. A plain name stays inside the directory it is joined to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::base {

// The longest file name the file systems halvex runs on take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Not empty, not "." or "..", and without "/", "\", NUL or another control character (below
// 0x20, or 0x7F): a file name that holds a line break or an escape would start lines of its own
// in every listing and log that shows it. Nor longer than kMaxFileNameBytes: such a name names
// no file at all, and every use of it would fail only once it reached the file system, saying
// less than a refusal here does.
bool is_plain_name(std::string_view name);

// Nothing when `name` is plain; otherwise the error to give, naming the field:
// "Invalid vantle_name \"../x\": not a plain name (empty, \".\", \"..\", or holding '/', '\\', NUL
// or a control character)", or for a name too long "Invalid vantle_name \"…\": not a plain name
// (longer than the 255 bytes a file name may hold)".
std::optional<std::string> plain_name_problem(std::string_view field, std::string_view name);

}  // namespace halvex::base
