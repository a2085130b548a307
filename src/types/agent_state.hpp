#pragma once

#include "base/json/decode.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvex::types {

// Where a routing agent stands in its life. Its words are the variant names, capitalised.
enum class AgentState : std::uint8_t { Active, Melded, Split, Inactive };

std::string_view as_str(AgentState state);

// The exact word, byte for byte: no trimming, no case folding.
std::optional<AgentState> agent_state_from_str(std::string_view text);

// Reads a state from JSON: its word as a string, or an object whose single member is named
// after the word and holds null. With `repeats`, the members that the JSON text gave more than
// once, an object that named its member twice is refused as one of two members is.
json::Decoded<AgentState> read_agent_state(const boost::json::value& value,
                                           const json::RepeatedMembers* repeats = nullptr);

// Puts the member "state" holding the state's word into `object`, replacing one already there.
void json_put_agent_state(boost::json::object& object, AgentState state);

}  // namespace halvex::types
