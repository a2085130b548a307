#include "servers/neural_api_server/dispatch/method_list.hpp"

#include "servers/neural_api_server/dispatch/route_table.hpp"

#include <fmt/format.h>

#include <map>
#include <string_view>

namespace halvex::neural_api_server {

namespace {

// The group of names without a dot; a family of that name would share it, which none does.
constexpr std::string_view kOtherFamily = "other";

std::string_view family_of(std::string_view name) {
  const auto dot = name.find('.');
  return dot == std::string_view::npos ? kOtherFamily : name.substr(0, dot);
}

}  // namespace

std::string method_list_markdown() {
  // Sorted by family, then by name.
  std::map<std::string_view, std::map<std::string_view, const MethodEntry*>> families;
  for (const auto& entry : route_names()) {
    families[family_of(entry.name)][entry.name] = &entry;
  }

  std::string page =
      "# Neural API methods\n"
      "\n"
      "Every method name the Neural API server knows, grouped by family (the part of the name\n"
      "before its first \".\"; names without a dot are under \"other\"), with what it does.\n"
      "Names that share a description are aliases of one operation; each line ends with the\n"
      "source file, under `src/`, of the code that does the method's work.\n"
      "\n"
      "Generated from the server's route table by `scripts/methods`; do not edit by hand.\n";
  page += fmt::format("The server knows {} methods.\n", route_names().size());

  auto write_family = [&](std::string_view family) {
    const auto found = families.find(family);
    if (found == families.end()) return;
    page += fmt::format("\n## {}\n\n", family);
    for (const auto& [name, entry] : found->second) {
      page += fmt::format("- `{}` — {} (`{}`)\n", name, entry->summary, entry->handler_file);
    }
  };
  // The dotless names come last: they are a remainder, not a family.
  for (const auto& [family, names] : families) {
    if (family != kOtherFamily) write_family(family);
  }
  write_family(kOtherFamily);
  return page;
}

}  // namespace halvex::neural_api_server
