/*
 * Builds the errors of the graph model and renders each in two ways: a display message for users
 * and a structured debug form. An IdError words itself by its subject and kind, and a GraphError
 * of an id kind holds one and delegates its message to it. Other kinds rely on the stored text,
 * with Io adding an error code and its wording. The throw_exception_from_error overloads turn
 * either error into an exception carrying the same message.
 */
#include "graph/graph_documents/errors.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace halvex::graph_documents {

using base::DebugForm;

std::string IdError::message() const {
  const bool graph = subject_ == IdSubject::kGraphId;
  if (kind_ == Kind::Empty) return graph ? "Graph ID cannot be empty" : "Node ID cannot be empty";
  return graph ? "Graph ID must be lowercase alphanumeric with hyphens/underscores: " + id_
               : "Node ID must be alphanumeric with hyphens/underscores: " + id_;
}

DebugForm IdError::debug_form() const {
  // The subject is not shown: an empty graph id and an empty node id have the same debug form.
  return kind_ == Kind::Empty ? DebugForm::unit("Empty") : DebugForm::tuple("InvalidChars", id_);
}

GraphError GraphError::io(std::string context, boost::system::error_code source,
                          std::string source_text) {
  GraphError error(Kind::Io, std::move(context));
  error.source_ = source;
  // A caller's wording wins over the code's own, but the code is kept in source_ either way.
  error.source_text_ = source_text.empty() ? source.message() : std::move(source_text);
  return error;
}

GraphError GraphError::invalid_graph_id(IdError id_error) {
  // The text stays empty; everything shown for this kind comes from the id error set next.
  GraphError error(Kind::InvalidGraphId, {});
  error.id_error_ = std::move(id_error);
  return error;
}

GraphError GraphError::invalid_node_id(IdError id_error) {
  GraphError error(Kind::InvalidNodeId, {});
  error.id_error_ = std::move(id_error);
  return error;
}

std::string GraphError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{}: {}", text_, source_text_);
    case Kind::IoMessage:
      return "IO error: " + text_;
    case Kind::Parse:
      return "Parse error: " + text_;
    case Kind::InvalidGraphId:
    case Kind::InvalidNodeId:
      // Dereferenced unchecked: the constructor taking a kind is private, and the two factories
      // for these kinds fill id_error_. No prefix is added, so an empty node id reads "Node ID
      // cannot be empty".
      return id_error_->message();
    case Kind::Validation:
      return "Validation error: " + text_;
    case Kind::CyclicDependency:
      return "Cyclic dependency: " + text_;
    case Kind::MissingDependency:
      return "Missing dependency: " + text_;
    case Kind::Execution:
      return "Execution error: " + text_;
    case Kind::CapabilityNotFound:
      return "Capability not found: " + text_;
    case Kind::NodeNotFound:
      return "Node not found: " + text_;
    case Kind::Integrity:
      return "Integrity error: " + text_;
    case Kind::Broadcast:
      return "Broadcast failed: " + text_;
  }
  return text_;
}

namespace {

std::string_view variant_name(GraphError::Kind kind) {
  using Kind = GraphError::Kind;
  switch (kind) {
    case Kind::Io:
      return "Io";
    case Kind::IoMessage:
      return "IoMessage";
    case Kind::Parse:
      return "Parse";
    case Kind::InvalidGraphId:
      return "InvalidGraphId";
    case Kind::InvalidNodeId:
      return "InvalidNodeId";
    case Kind::Validation:
      return "Validation";
    case Kind::CyclicDependency:
      return "CyclicDependency";
    case Kind::MissingDependency:
      return "MissingDependency";
    case Kind::Execution:
      return "Execution";
    case Kind::CapabilityNotFound:
      return "CapabilityNotFound";
    case Kind::NodeNotFound:
      return "NodeNotFound";
    case Kind::Integrity:
      return "Integrity";
    case Kind::Broadcast:
      return "Broadcast";
  }
  return "GraphError";
}

}  // namespace

// Io shows its context and error code by name, and an id kind nests the IdError's own form. The
// rest wrap their text, so validation("x") becomes Validation around "x".
DebugForm GraphError::debug_form() const {
  const std::string_view name = variant_name(kind_);
  switch (kind_) {
    case Kind::Io:
      // source_text_ is left out, so a replacement wording appears in message() only.
      return DebugForm::named(name, {{"context", text_}, {"source", source_}});
    case Kind::InvalidGraphId:
    case Kind::InvalidNodeId:
      return DebugForm::tuple(name, *id_error_);
    default:
      return DebugForm::tuple(name, text_);
  }
}

// Boost's result finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the error types.
void throw_exception_from_error(const IdError& error, const boost::source_location&) {
  throw std::runtime_error(error.message());
}

void throw_exception_from_error(const GraphError& error, const boost::source_location&) {
  throw std::runtime_error(error.message());
}

}  // namespace halvex::graph_documents
