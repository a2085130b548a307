#pragma once

#include "graph/graph_documents/errors.hpp"

#include <boost/system/result.hpp>

#include <compare>
#include <string>
#include <string_view>

namespace halvex::graph_documents {

// The id of a deployment graph: lower-case ASCII letters, digits, '_' and '-', never empty.
class GraphId {
 public:
  static boost::system::result<GraphId, IdError> parse(std::string_view text);

  const std::string& str() const { return id_; }

  friend bool operator==(const GraphId&, const GraphId&) = default;
  friend auto operator<=>(const GraphId&, const GraphId&) = default;

 private:
  explicit GraphId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// The id of a node of a deployment graph: ASCII letters of either case, digits, '_' and '-',
// never empty.
class NodeId {
 public:
  static boost::system::result<NodeId, IdError> parse(std::string_view text);

  const std::string& str() const { return id_; }

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend auto operator<=>(const NodeId&, const NodeId&) = default;

 private:
  explicit NodeId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

}  // namespace halvex::graph_documents
