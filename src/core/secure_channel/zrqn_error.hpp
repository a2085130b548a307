#pragma once

// The error of every zrqn operation: handshakes, their messages, the start-up guard.

#include "base/debug_form.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace halvex::core::secure_channel {

class ZrqnError {
 public:
  enum class Kind {
    RawJsonRpc,
    SecurityProviderNotFound,
    SecurityProviderError,
    VerificationFailed,
    Protocol,
    Timeout,
    ConnectionClosed,
    Io,
    InsecureGuard,
    NoFamilySeed,
    Hmac,
  };

  // Only for result<T, ZrqnError>, which asks for a default error: an empty protocol error.
  ZrqnError();

  static ZrqnError raw_json_rpc() { return ZrqnError(Kind::RawJsonRpc); }
  static ZrqnError security_provider_not_found() {
    return ZrqnError(Kind::SecurityProviderNotFound);
  }
  static ZrqnError security_provider_error(std::string text) {
    return ZrqnError(Kind::SecurityProviderError, std::move(text));
  }
  static ZrqnError verification_failed() { return ZrqnError(Kind::VerificationFailed); }
  static ZrqnError protocol(std::string text) { return ZrqnError(Kind::Protocol, std::move(text)); }
  static ZrqnError timeout() { return ZrqnError(Kind::Timeout); }
  static ZrqnError connection_closed() { return ZrqnError(Kind::ConnectionClosed); }
  static ZrqnError io(boost::system::error_code error) {
    ZrqnError out(Kind::Io);
    out.io_ = error;
    return out;
  }
  static ZrqnError insecure_guard() { return ZrqnError(Kind::InsecureGuard); }
  static ZrqnError no_family_seed() { return ZrqnError(Kind::NoFamilySeed); }
  static ZrqnError hmac() { return ZrqnError(Kind::Hmac); }

  Kind kind() const { return kind_; }
  // The text of SecurityProviderError and Protocol; empty for the other variants.
  const std::string& text() const { return text_; }
  // The I/O error of Io; empty for the other variants.
  const boost::system::error_code& io_error() const { return io_; }

  // The display text, for example "ZRQN protocol error: handshake rejected: family_verification".
  std::string message() const;
  // The variant name, with the payload in parentheses where there is one: Protocol("...").
  base::DebugForm debug_form() const;
  std::string debug() const { return debug_form().text(); }

 private:
  explicit ZrqnError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  boost::system::error_code io_;
};

// The variant's name as its debug form shows it.
std::string_view variant_name(ZrqnError::Kind kind);

// Lets result<T, ZrqnError>::value() report the message (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const ZrqnError& error,
                                             const boost::source_location& location);

}  // namespace halvex::core::secure_channel
