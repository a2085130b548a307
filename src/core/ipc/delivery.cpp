/*
 * Reads the undelivered mark off an error chain, for an IpcError through its ConnectionFailed
 * source.
 */
#include "core/ipc/delivery.hpp"

#include <variant>

namespace halvex::core::ipc {

bool failed_before_delivery(const base::ErrorChain& error) { return error.is_undelivered(); }

bool failed_before_delivery(const IpcError& error) {
  const auto* failed = std::get_if<IpcError::ConnectionFailed>(&error.detail);
  // Null for any other alternative, so test before dereferencing.
  return failed != nullptr && failed_before_delivery(failed->source);
}

}  // namespace halvex::core::ipc
