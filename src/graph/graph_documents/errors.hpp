#pragma once

#include "base/debug_form.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>

namespace halvex::graph_documents {

// Which kind of identifier an IdError refused; it decides the wording of the message.
enum class IdSubject { kGraphId, kNodeId };

// Why a graph id or a node id was refused.
class IdError {
 public:
  enum class Kind { Empty, InvalidChars };

  // An empty graph id; result<T, IdError>::error() needs a default.
  IdError() = default;
  static IdError empty(IdSubject subject) { return IdError(subject, Kind::Empty, {}); }
  // `id` is the whole refused identifier, not the offending character.
  static IdError invalid_chars(IdSubject subject, std::string id) {
    return IdError(subject, Kind::InvalidChars, std::move(id));
  }

  IdSubject subject() const { return subject_; }
  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }

  // "Graph ID cannot be empty", "Node ID must be alphanumeric with hyphens/underscores: a b", ...
  std::string message() const;
  // Empty, or InvalidChars("a b").
  base::DebugForm debug_form() const;
  std::string debug() const { return debug_form().text(); }

  friend bool operator==(const IdError&, const IdError&) = default;

 private:
  IdError(IdSubject subject, Kind kind, std::string id)
      : subject_(subject), kind_(kind), id_(std::move(id)) {}

  IdSubject subject_ = IdSubject::kGraphId;
  Kind kind_ = Kind::Empty;
  std::string id_;
};

// The error of the graph model: loading, structural checks, event broadcast and the rest.
class GraphError {
 public:
  enum class Kind {
    Io,
    IoMessage,
    Parse,
    InvalidGraphId,
    InvalidNodeId,
    Validation,
    CyclicDependency,
    MissingDependency,
    Execution,
    CapabilityNotFound,
    NodeNotFound,
    Integrity,
    Broadcast,
  };

  // An IoMessage with no text; result<T, GraphError>::error() needs a default.
  GraphError() = default;

  // An I/O failure under a context such as "Failed to read <path>". `source_text` replaces the
  // error code's own text where the failure has a better one (bytes that are not UTF-8).
  static GraphError io(std::string context, boost::system::error_code source,
                       std::string source_text = {});
  static GraphError io_message(std::string text) { return {Kind::IoMessage, std::move(text)}; }
  static GraphError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static GraphError invalid_graph_id(IdError error);
  static GraphError invalid_node_id(IdError error);
  static GraphError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static GraphError cyclic_dependency(std::string text) {
    return {Kind::CyclicDependency, std::move(text)};
  }
  static GraphError missing_dependency(std::string text) {
    return {Kind::MissingDependency, std::move(text)};
  }
  static GraphError execution(std::string text) { return {Kind::Execution, std::move(text)}; }
  static GraphError capability_not_found(std::string text) {
    return {Kind::CapabilityNotFound, std::move(text)};
  }
  static GraphError node_not_found(std::string text) {
    return {Kind::NodeNotFound, std::move(text)};
  }
  static GraphError integrity(std::string text) { return {Kind::Integrity, std::move(text)}; }
  static GraphError broadcast(std::string text) { return {Kind::Broadcast, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The variant's text; for Io, its context.
  const std::string& text() const { return text_; }
  // The I/O error of Io; empty for the other variants.
  const boost::system::error_code& source() const { return source_; }
  // The id error of InvalidGraphId and InvalidNodeId; nullptr for the other variants.
  const IdError* id_error() const { return id_error_ ? &*id_error_ : nullptr; }

  // The display text, as "Validation error: ..." or, for Io, "<context>: <I/O error>".
  std::string message() const;
  base::DebugForm debug_form() const;
  std::string debug() const { return debug_form().text(); }

 private:
  GraphError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::IoMessage;
  std::string text_;
  boost::system::error_code source_;
  std::string source_text_;
  std::optional<IdError> id_error_;
};

// Let result<T, IdError>::value() and result<T, GraphError>::value() report the message when a
// caller insists on a value that is not there.
[[noreturn]] void throw_exception_from_error(const IdError& error,
                                             const boost::source_location& location);
[[noreturn]] void throw_exception_from_error(const GraphError& error,
                                             const boost::source_location& location);

}  // namespace halvex::graph_documents
