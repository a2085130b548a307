#pragma once

// Text rules shared by the readers of the kernel's information files: how a file is read, how it
// splits into lines and fields, and which numbers parse.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::host::internal {

// The whole file as text. A file that is not valid UTF-8 is no text: it fails with
// errc::illegal_byte_sequence, like any other read error, so callers have one failure to handle.
boost::system::result<std::string> read_text_file(const std::filesystem::path& path);

// Calls fn(line) for each line: split at line feeds, one carriage return before the feed removed;
// a last line without a feed counts, a final feed makes no empty extra line.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The fields of `text` split at runs of Unicode White_Space; never an empty field. Bytes that are
// not valid UTF-8 belong to fields.
std::vector<std::string_view> unicode_fields(std::string_view text);

// An unsigned decimal number with an optional leading "+", nothing else; none on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// A decimal floating-point number and nothing else: an optional sign, digits with an optional
// point and exponent, or "inf", "infinity" and "nan" in any case. Hexadecimal forms and the
// "nan(...)" payload form are refused.
std::optional<double> parse_decimal_float(std::string_view text);

// The MemTotal and MemAvailable figures of a /proc/meminfo text, in kB: the second field of the
// last line starting with each key, counted from the line's start (0 when none). A second field
// that is no number sets the figure to 0 under kZero and leaves it as it was under kKeep.
struct MeminfoKb {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
enum class UnparsedFigure { kZero, kKeep };
MeminfoKb scan_meminfo_kb(std::string_view text, UnparsedFigure unparsed);

}  // namespace halvex::host::internal
