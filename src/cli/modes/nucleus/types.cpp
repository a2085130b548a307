/*
 * Reads the `spore` value of a TOML manifest into a deploy record, renders a status record as
 * debug text and pairs started processes with their ids. Deserializing picks a table or an array
 * reader by the node's kind. Both readers share one field index, so position n means the same
 * field in either form. A failure returns an error chain in place of the record, so a half-filled
 * record never gets out.
 */
#include "cli/modes/nucleus/types.hpp"

#include "base/toml_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

namespace halvex::cli {
namespace {

// The position is the field's index: spore_field and the array form both depend on this order. A
// new name also needs a case in spore_field, a larger `set` array and another count in the length
// message.
constexpr std::array<std::string_view, 3> kSporeFields{"mode", "node_id", "graph_id"};

base::ErrorChain invalid_type(const toml::node& found, std::string_view expected) {
  return base::ErrorChain::because(
      fmt::format("invalid type: {}, expected {}", base::describe_toml_value(found), expected));
}

// Any index above 1 lands on graph_id, so callers must stay below kSporeFields.size(), as both
// loops do.
std::string* spore_field(SporeDeploySpec& deploy, std::size_t index) {
  switch (index) {
    case 0:
      return &deploy.mode;
    case 1:
      return &deploy.node_id;
    default:
      return &deploy.graph_id;
  }
}

base::Result<SporeDeploySpec> from_table(const toml::table& table) {
  // The known keys in the order they stand in the document, so that the first bad value found
  // is the one a reader of the file meets first.
  std::vector<std::pair<std::size_t, const toml::node*>> present;
  for (std::size_t index = 0; index < kSporeFields.size(); ++index) {
    if (const auto* node = table.get(kSporeFields[index])) present.emplace_back(index, node);
  }
  // Nodes with equal positions keep the order of kSporeFields, because the sort is stable.
  std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
    const auto& left = a.second->source().begin;
    const auto& right = b.second->source().begin;
    return std::tie(left.line, left.column) < std::tie(right.line, right.column);
  });
  SporeDeploySpec deploy;
  std::array<bool, 3> set{};
  for (const auto& [index, node] : present) {
    const auto* text = node->as_string();
    if (text == nullptr) return invalid_type(*node, "a string");
    *spore_field(deploy, index) = text->get();
    set[index] = true;
  }
  // Runs after the type checks, so a value of the wrong type is reported before an absent key. A
  // table holding only node_id as a string reports `mode`, the first gap in kSporeFields order.
  for (std::size_t index = 0; index < kSporeFields.size(); ++index) {
    if (!set[index]) {
      return base::ErrorChain::because(fmt::format("missing field `{}`", kSporeFields[index]));
    }
  }
  return deploy;
}

base::Result<SporeDeploySpec> from_array(const toml::array& array) {
  SporeDeploySpec deploy;
  for (std::size_t index = 0; index < kSporeFields.size(); ++index) {
    // Tested per element, so an earlier bad type wins over the length: [1] reports the type of 1,
    // while ["a"] reports length 1.
    if (index >= array.size()) {
      return base::ErrorChain::because(fmt::format(
          "invalid length {}, expected struct SporeDeploySpec with 3 elements", array.size()));
    }
    const auto* text = array.get(index)->as_string();
    if (text == nullptr) return invalid_type(*array.get(index), "a string");
    *spore_field(deploy, index) = text->get();
  }
  return deploy;
}

}  // namespace

base::DebugForm NucleusStatusSummary::debug_form() const {
  std::string names = "[";
  for (std::size_t index = 0; index < vantle_names.size(); ++index) {
    if (index > 0) names += ", ";
    names += base::debug_quoted(vantle_names[index]);
  }
  names += "]";
  return base::DebugForm::named("NucleusStatusSummary",
                                {{"count", count},
                                 {"healthy", healthy},
                                 {"vantle_names", base::DebugForm::leaf(std::move(names))}});
}

base::Result<SporeDeploySpec> SporeDeploySpec::deserialize(const toml::node& spore) {
  if (const auto* table = spore.as_table()) return from_table(*table);
  if (const auto* array = spore.as_array()) return from_array(*array);
  return invalid_type(spore, "struct SporeDeploySpec");
}

base::Result<SporeDeploySpec> read_spore_deploy_spec(const toml::table& manifest) {
  const auto* spore = manifest.get("spore");
  if (spore == nullptr) return base::ErrorChain::because("missing field `spore`");
  return SporeDeploySpec::deserialize(*spore);
}

std::vector<std::pair<std::string, std::uint32_t>> nucleus_started_pids(
    std::span<const StartedChild> started) {
  std::vector<std::pair<std::string, std::uint32_t>> pids;
  pids.reserve(started.size());
  for (const auto& child : started) {
    std::uint32_t pid = 0;
    // The id stays 0 for a null process, an exited one or a pid that is not positive; the last
    // test also keeps a negative pid from becoming a huge unsigned number in the cast.
    if (child.process != nullptr && !child.process->exit_status() && child.process->pid() > 0) {
      pid = static_cast<std::uint32_t>(child.process->pid());
    }
    pids.emplace_back(std::string(child.name), pid);
  }
  return pids;
}

}  // namespace halvex::cli
