/*
 * Converts an agent state between its enum value and its word, in plain text and in JSON. One word
 * table serves both directions, so what as_str and json_put_agent_state write is what
 * agent_state_from_str and read_agent_state accept. The JSON reader also takes an object with one
 * member and hands failures back as decode errors.
 */
#include "types/agent_state.hpp"

#include <array>

namespace halvex::types {
namespace {

// Indexed by the enum's value, so the order must follow AgentState: Split is 2 and kWords[2] is
// "Split".
constexpr std::array<std::string_view, 4> kWords = {"Active", "Melded", "Split", "Inactive"};

json::ReadError unknown_state(std::string_view word) {
  return json::unknown_variant(word, {kWords[0], kWords[1], kWords[2], kWords[3]});
}

}  // namespace

std::string_view as_str(AgentState state) { return kWords[static_cast<std::size_t>(state)]; }

std::optional<AgentState> agent_state_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == text) return static_cast<AgentState>(i);
  }
  return std::nullopt;
}

json::Decoded<AgentState> read_agent_state(const boost::json::value& value,
                                           const json::RepeatedMembers* repeats) {
  if (value.is_string()) {
    const std::string_view word = value.get_string();
    if (auto state = agent_state_from_str(word)) return *state;
    return unknown_state(word);
  }
  if (value.is_object()) {
    auto only = json::single_member(value, repeats);
    if (!only) return only.error();
    const auto& member = **only;
    const auto state = agent_state_from_str(member.key());
    if (!state) return unknown_state(member.key());
    // {"Split": null} reads as Split, while {"Split": 1} is refused here, after the word itself
    // has been accepted.
    if (!member.value().is_null()) return json::invalid_type(member.value(), "unit variant");
    return *state;
  }
  return json::invalid_type(value, "string or map");
}

void json_put_agent_state(boost::json::object& object, AgentState state) {
  object["state"] = as_str(state);
}

}  // namespace halvex::types
