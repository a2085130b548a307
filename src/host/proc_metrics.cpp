#include "host/proc_metrics.hpp"

#include "host/internal/proc_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace halvex::host {

namespace fs = std::filesystem;
using internal::unicode_fields;

ProcMemory read_proc_meminfo(const fs::path& root) {
  const auto text = internal::read_text_file(root / "proc/meminfo");
  if (!text) return {};
  // "MemTotal:123 kB" has the unit as its second field, which does not parse: the figure stays
  // as it was.
  const auto kb = internal::scan_meminfo_kb(*text, internal::UnparsedFigure::kKeep);
  ProcMemory memory;
  memory.total_bytes = kb.total * 1024;
  const std::uint64_t available_bytes = kb.available * 1024;
  memory.used_bytes =
      available_bytes > memory.total_bytes ? 0 : memory.total_bytes - available_bytes;
  return memory;
}

std::uint64_t read_proc_uptime(const fs::path& root) {
  const auto text = internal::read_text_file(root / "proc/uptime");
  if (!text) return 0;
  const auto fields = unicode_fields(*text);
  if (fields.empty()) return 0;
  std::string_view first = fields.front();
  // from_chars takes no "+", which a decimal number may carry.
  if (first.size() > 1 && first.front() == '+' && first[1] != '-') first.remove_prefix(1);
  double seconds = 0.0;
  const auto* end = first.data() + first.size();
  const auto [ptr, ec] = std::from_chars(first.data(), end, seconds);
  if (ptr != end) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod tells which (infinity or about zero).
    seconds = std::strtod(std::string(first).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return 0;
  }
  if (std::isnan(seconds) || seconds <= 0.0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^64 as a double; anything from there on does not fit.
  if (seconds >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace halvex::host
