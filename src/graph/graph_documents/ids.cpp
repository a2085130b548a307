#include "graph/graph_documents/ids.hpp"

#include <algorithm>

namespace halvex::graph_documents {

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_separator(char c) { return c == '_' || c == '-'; }

// Ids are checked byte by byte: every allowed character is ASCII, so any byte of a multi-byte
// UTF-8 character is refused just as the character itself would be. Ids are never trimmed or
// folded.
template <class Allowed>
boost::system::result<std::string, IdError> check(std::string_view text, IdSubject subject,
                                                  Allowed allowed) {
  if (text.empty()) return IdError::empty(subject);
  if (!std::all_of(text.begin(), text.end(), allowed)) {
    return IdError::invalid_chars(subject, std::string(text));
  }
  return std::string(text);
}

}  // namespace

boost::system::result<GraphId, IdError> GraphId::parse(std::string_view text) {
  auto id = check(text, IdSubject::kGraphId,
                  [](char c) { return is_lower_or_digit(c) || is_separator(c); });
  if (!id) return id.error();
  return GraphId(std::move(*id));
}

boost::system::result<NodeId, IdError> NodeId::parse(std::string_view text) {
  auto id = check(text, IdSubject::kNodeId,
                  [](char c) { return is_lower_or_digit(c) || is_upper(c) || is_separator(c); });
  if (!id) return id.error();
  return NodeId(std::move(*id));
}

}  // namespace halvex::graph_documents
