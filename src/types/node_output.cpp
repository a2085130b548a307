#include "types/node_output.hpp"

#include <utility>

namespace halvex::types {
namespace {

const json::RecordShape kNodeOutputShape{"struct NodeOutput", {"name", "type"}, 2};

// The errors are the plain reader texts ("missing field `type`"), as the graph node reader that
// holds the list reports them, without a record prefix.
json::Decoded<NodeOutput> read_node_output(const boost::json::value& value) {
  auto fields = json::record_fields(value, kNodeOutputShape);
  if (!fields) return fields.error();
  // Both members are read before either is missed, so a bad `type` beside a missing `name`
  // reports the bad value.
  NodeOutput output;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* member = fields->get(i);
    if (member == nullptr) continue;
    auto text = json::get_string(*member);
    if (!text) return text.error();
    (i == 0 ? output.name : output.type) = std::move(*text);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto member = fields->required(i);
    if (!member) return member.error();
  }
  return output;
}

}  // namespace

json::Decoded<std::vector<NodeOutput>> read_node_outputs(const boost::json::value& value) {
  if (!value.is_array()) return json::invalid_type(value, "a sequence");
  std::vector<NodeOutput> outputs;
  outputs.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    auto output = read_node_output(element);
    if (!output) return output.error();
    outputs.push_back(std::move(*output));
  }
  return outputs;
}

}  // namespace halvex::types
