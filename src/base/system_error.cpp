/*
 * Builds the errors of the shared types and turns them into display text. An error stores only its
 * kind and the bare detail; the prefix is joined on when message() is called, by feeding the
 * detail to the format that message_format picks for the kind. The constructor alone decides
 * whether a context is made, so internal() goes through it and then adds just the code.
 */
#include "base/system_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::base {

ErrorContext ErrorContext::fresh() {
  ErrorContext context;
  context.error_id = Uuid::random_v4();
  context.created_at = now_utc();
  return context;
}

SystemError::SystemError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  // For every other kind the pointer stays empty and context() returns null, so a caller must test
  // it before use.
  if (kind_ == Kind::Internal) {
    context_ = std::make_shared<const ErrorContext>(ErrorContext::fresh());
  }
}

SystemError SystemError::internal(std::string_view message, std::optional<std::string_view> code) {
  SystemError error(Kind::Internal, std::string(message));
  if (code) error.code_.emplace(*code);
  return error;
}

std::string_view message_format(SystemError::Kind kind) {
  using Kind = SystemError::Kind;
  switch (kind) {
    case Kind::Configuration:
      return "Configuration error: {}";
    case Kind::InvalidInput:
      return "Invalid input: {}";
    case Kind::Discovery:
      return "Discovery error: {}";
    case Kind::Network:
      return "Network error: {}";
    case Kind::Security:
      return "Security error: {}";
    case Kind::Resource:
      return "Resource error: {}";
    case Kind::Integration:
      return "Integration error: {}";
    case Kind::Internal:
      return "Internal error: {}";
    case Kind::Timeout:
      return "Timeout error: {}";
    case Kind::Authorization:
      return "Authorization error: {}";
    case Kind::Validation:
      return "Validation error: {}";
    case Kind::ExternalService:
      return "External service error: {}";
    case Kind::Data:
      return "Data error: {}";
    case Kind::Unknown:
      return "Unknown error: {}";
  }
  // Reached only when `kind` holds a number outside the enumerators, such as one made by a cast.
  // The switch has no default, so a compiler can warn when a new kind is given no format.
  return "Unknown error: {}";
}

std::string SystemError::message() const {
  // The format is picked at run time, so fmt::runtime is needed to pass fmt's compile-time check.
  // Braces inside the detail show as they stand, since the detail is an argument and not part of
  // the format.
  return fmt::format(fmt::runtime(message_format(kind_)), detail_);
}

std::string ConnectionNotFound::message() const {
  return fmt::format("connection not found: {} \u2192 {}", from, to);
}

DebugForm ConnectionNotFound::debug_form() const {
  return DebugForm::named("ConnectionNotFound", {{"from", from}, {"to", to}});
}

}  // namespace halvex::base
