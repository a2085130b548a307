#pragma once

// The one error type of the spore component: lineage files, the capability client of lineage
// operations, the lineage deriver, device entropy, enrollment and the USB device scan all report
// their failures as a SporeError. Callers log its display text or put it into their own messages
// with one placeholder; the few variants that wrap another error report it as their cause.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"
#include "base/json/read.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvex::spore {

// An I/O failure: its kind, as the operating system or a library reported it, and its text.
struct IoFailure {
  boost::system::error_code kind;
  // What the failure says; when empty, the kind's own text stands in.
  std::string text;

  static IoFailure from(const boost::system::error_code& error) { return {error, {}}; }
  // A failure with a text of its own, such as "Failed to read family seed: ...".
  static IoFailure with_text(const boost::system::error_code& error, std::string text) {
    return {error, std::move(text)};
  }

  // `text`, or the kind's text: "No such file or directory (os error 2)" for an operating-system
  // error, the bare message for any other category.
  std::string message() const;
  base::DebugForm debug_form() const;
};

class SporeError {
 public:
  // "I/O error: {}"; the I/O failure is also the cause.
  struct Io {
    IoFailure error;
  };
  // "Seed file not found: {}"
  struct SeedFileNotFound {
    std::filesystem::path path;
  };
  // "Invalid seed length: expected {}, found {}"
  struct InvalidSeedLength {
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
  };
  // "Invalid path: cannot convert to UTF-8"
  struct InvalidPath {};
  // "Genetic material not found: {}"
  struct BinaryNotFound {
    std::string text;
  };
  // "Invalid configuration: {}"
  struct InvalidConfig {
    std::string text;
  };
  // "USB device not found: {}"
  struct DeviceNotFound {
    std::filesystem::path path;
  };
  // "Insufficient space on device: required {} bytes, available {} bytes"
  struct InsufficientSpace {
    std::uint64_t required = 0;
    std::uint64_t available = 0;
  };
  // "Failed to mount device: {}"
  struct MountError {
    std::string text;
  };
  // "Spore verification failed: {}"
  struct VerificationFailed {
    std::string text;
  };
  // "Serialization error: {}" with the JSON reader's or writer's error, which is the cause.
  struct Serialization {
    json::ReadError error;
  };
  // "TOML deserialization error: {}" with the TOML reader's description, which is the cause.
  struct TomlDe {
    std::string description;
  };
  // "TOML serialization error: {}" with the TOML writer's description, which is the cause.
  struct TomlSer {
    std::string description;
  };
  // The general error's outermost message alone; the whole chain is the cause.
  struct General {
    base::ErrorChain error;
  };
  // "Validation failed: {}"
  struct ValidationFailed {
    std::string text;
  };
  // "Serialization error: {}" with a finished text and no cause (unlike Serialization).
  struct SerializationError {
    std::string text;
  };
  // "Deserialization error: {}"
  struct DeserializationError {
    std::string text;
  };
  // "System error: {}"
  struct SystemError {
    std::string text;
  };
  // "capability call failed: {}"
  struct CapabilityCall {
    std::string text;
  };
  // "I/O error: {}" like Io, but without a cause.
  struct IoError {
    IoFailure error;
  };

  using Variant =
      std::variant<Io, SeedFileNotFound, InvalidSeedLength, InvalidPath, BinaryNotFound,
                   InvalidConfig, DeviceNotFound, InsufficientSpace, MountError, VerificationFailed,
                   Serialization, TomlDe, TomlSer, General, ValidationFailed, SerializationError,
                   DeserializationError, SystemError, CapabilityCall, IoError>;

  // An Io failure without a kind; result<T, SporeError>::error() needs a default.
  SporeError() = default;
  // Each variant is built straight from its payload: SporeError(SporeError::InvalidPath{}).
  template <class Payload>
  requires std::is_constructible_v<Variant, Payload&&> &&
      (!std::same_as<std::remove_cvref_t<Payload>, SporeError>)SporeError(Payload&& payload)
      : detail_(std::forward<Payload>(payload)) {}

  const Variant& detail() const { return detail_; }

  // The display text, exactly as the variant's form says, nothing before or after it.
  std::string message() const;
  // The wrapped error of Io, Serialization, TomlDe, TomlSer and General; none for the others.
  std::optional<base::ErrorChain> cause() const;
  // The variant's name with its payload: InvalidPath, MountError("x"),
  // InsufficientSpace { required: 512, available: 0 }.
  base::DebugForm debug_form() const;
  std::string debug() const { return debug_form().text(); }

 private:
  Variant detail_;
};

// Lets result<T, SporeError>::value() report the display text when a caller insists on a value
// (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const SporeError& error,
                                             const boost::source_location& location);

}  // namespace halvex::spore
