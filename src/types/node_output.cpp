#include "types/node_output.hpp"

#include "types/record_members.hpp"

namespace halvex::types {
namespace {

const json::RecordShape kNodeOutputShape{"struct NodeOutput", {"name", "type"}, 2};

json::Decoded<NodeOutput> read_node_output(const boost::json::value& value) {
  auto members = RecordMembers::of(value, kNodeOutputShape, "NodeOutput");
  if (!members) return members.error();
  auto name = members->text(0);
  if (!name) return name.error();
  auto type = members->text(1);
  if (!type) return type.error();
  return NodeOutput{std::move(*name), std::move(*type)};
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
