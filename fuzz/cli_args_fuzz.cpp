// Any byte string as the halvex command line, its arguments separated by NUL bytes: parsing
// gives a command or an exit request (help, version, usage error) and runs nothing. The command
// description is built once: building it costs many times what one parse does.
#include "cli/command_description.hpp"
#include "cli/command_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"halvex"};
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (text.empty()) args.pop_back();

  static const auto description = halvex::cli::cli_command();
  const auto outcome = halvex::cli::parse_cli(*description, args);
  if (const auto* exit = std::get_if<halvex::cli::ExitRequest>(&outcome)) {
    if (exit->status != 0 && exit->status != 2) std::abort();
    if (exit->text.empty() || exit->text.back() != '\n') std::abort();
  }
  return 0;
}
