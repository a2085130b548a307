/*
 * Turns an error's kind and payload into text: the display message, the debug form, and the
 * exception thrown when a failed result's value is asked for. The kind decides which payload is
 * read, the text or the I/O error code. A new kind needs a case in both the naming and the message
 * switch, and one in the debug switch if it carries a payload.
 */
#include "core/secure_channel/zrqn_error.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace halvex::core::secure_channel {

// With no text set, message() gives the protocol prefix with nothing after the colon.
ZrqnError::ZrqnError() : kind_(Kind::Protocol) {}

void throw_exception_from_error(const ZrqnError& error, const boost::source_location&) {
  // Only the message survives the throw: a catcher can't get back the kind or the I/O error code,
  // and the location is dropped.
  throw std::runtime_error(error.message());
}

std::string_view variant_name(ZrqnError::Kind kind) {
  switch (kind) {
    case ZrqnError::Kind::RawJsonRpc:
      return "RawJsonRpc";
    case ZrqnError::Kind::SecurityProviderNotFound:
      return "SecurityProviderNotFound";
    case ZrqnError::Kind::SecurityProviderError:
      return "SecurityProviderError";
    case ZrqnError::Kind::VerificationFailed:
      return "VerificationFailed";
    case ZrqnError::Kind::Protocol:
      return "Protocol";
    case ZrqnError::Kind::Timeout:
      return "Timeout";
    case ZrqnError::Kind::ConnectionClosed:
      return "ConnectionClosed";
    case ZrqnError::Kind::Io:
      return "Io";
    case ZrqnError::Kind::InsecureGuard:
      return "InsecureGuard";
    case ZrqnError::Kind::NoFamilySeed:
      return "NoFamilySeed";
    case ZrqnError::Kind::Hmac:
      return "Hmac";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Unknown";
}

std::string ZrqnError::message() const {
  switch (kind_) {
    case Kind::RawJsonRpc:
      return "client sent raw JSON-RPC (no ZRQN handshake)";
    case Kind::SecurityProviderNotFound:
      return "security provider socket not found for ZRQN delegation";
    case Kind::SecurityProviderError:
      return fmt::format("ZRQN security provider error: {}", text_);
    case Kind::VerificationFailed:
      return "ZRQN family verification failed";
    case Kind::Protocol:
      return fmt::format("ZRQN protocol error: {}", text_);
    case Kind::Timeout:
      return "ZRQN handshake timed out";
    case Kind::ConnectionClosed:
      return "client disconnected during ZRQN handshake";
    case Kind::Io:
      return fmt::format("ZRQN I/O error: {}", io_.message());
    case Kind::InsecureGuard:
      return "FAMILY_ID and HALVEX_INSECURE=1 cannot coexist — production mode requires ZRQN "
             "authentication";
    case Kind::NoFamilySeed:
      return "FAMILY_SEED not available — cannot perform ZRQN consumer handshake";
    case Kind::Hmac:
      return "HMAC computation failed";
  }
  return {};
}

base::DebugForm ZrqnError::debug_form() const {
  // The view points at a string literal, so it outlives this error.
  const auto name = variant_name(kind_);
  switch (kind_) {
    case Kind::SecurityProviderError:
    case Kind::Protocol:
      return base::DebugForm::tuple(name, text_);
    case Kind::Io:
      return base::DebugForm::tuple(name, io_);
    // A kind that falls through to here shows its bare name, so a payload added to it would stay
    // hidden.
    default:
      return base::DebugForm::unit(name);
  }
}

}  // namespace halvex::core::secure_channel
