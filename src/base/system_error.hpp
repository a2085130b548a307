#pragma once

#include "base/debug_form.hpp"
#include "base/utc_time.hpp"
#include "base/uuid.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {

// Diagnostic context attached to an internal error when it is made. Only the identifier and the
// creation time are filled in; the other members keep their initial values, since nothing in
// halvex annotates an error after it is built.
struct ErrorContext {
  Uuid error_id;       // fresh for every error
  UtcTime created_at;  // when the error was made

  std::vector<std::string> breadcrumbs;
  std::vector<std::string> tags;
  std::vector<std::string> related_error_ids;
  std::map<std::string, std::string> metadata;
  std::optional<std::string> operation;
  std::optional<std::string> component;
  std::uint32_t retry_count = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t occurrence_count = 0;
  bool recoverable = false;
  bool reported = false;
  std::uint64_t retry_delay_ms = 1000;
  double backoff_jitter = 0.5;
  std::uint8_t severity = 2;
  std::uint8_t max_retries = 10;

  // A context with a freshly drawn identifier and the current UTC time.
  static ErrorContext fresh();
};

// The general error of the shared types: a kind and a detail message. It is only ever shown
// through its display text, the kind's prefix followed by the detail.
class SystemError {
 public:
  enum class Kind {
    Configuration,
    InvalidInput,
    Discovery,
    Network,
    Security,
    Resource,
    Integration,
    Internal,
    Timeout,
    Authorization,
    Validation,
    ExternalService,
    Data,
    Unknown,
  };

  // An error of any kind; an Internal one gets a fresh context and no code, as internal() makes.
  SystemError(Kind kind, std::string detail);

  // An internal error with an optional machine-readable code and a fresh context.
  static SystemError internal(std::string_view message,
                              std::optional<std::string_view> code = std::nullopt);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display text: "Timeout error: ..." and so on.
  std::string message() const;

  // Only internal errors carry these; the code and the context never show in the message.
  const std::optional<std::string>& code() const { return code_; }
  const ErrorContext* context() const { return context_.get(); }

 private:
  Kind kind_;
  std::string detail_;
  std::optional<std::string> code_;
  // Shared so that copies of an error stay the same error; the context is never changed.
  std::shared_ptr<const ErrorContext> context_;
};

// The display prefix of each kind, placeholder included: "Resource error: {}".
std::string_view message_format(SystemError::Kind kind);

// No living-graph connection is known from one vantle to another.
struct ConnectionNotFound {
  std::string from;
  std::string to;

  // "connection not found: a → b"
  std::string message() const;
  DebugForm debug_form() const;
  std::string debug() const { return debug_form().text(); }
};

}  // namespace halvex::base
