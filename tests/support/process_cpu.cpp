#include "support/process_cpu.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace halvex::test_support {

std::optional<std::uint64_t> process_cpu_ticks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The command name in parentheses may hold blanks: the fields are counted after its end, the
  // state being the third field, utime the 14th and stime the 15th.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return user + system;
}

std::uint64_t least_cpu_ticks_of(pid_t pid, const std::function<void()>& work, int tries) {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < tries; ++i) {
    const auto before = process_cpu_ticks(pid);
    work();
    const auto after = process_cpu_ticks(pid);
    if (!before || !after) throw std::runtime_error("/proc shows no CPU time of the process");
    least = std::min(least, *after - *before);
  }
  return least;
}

}  // namespace halvex::test_support
