/*
 * Settles how large a reply may be and how much of it lists may fill, and words the error for a
 * larger one.
 */
#include "core/ipc/reply_bound.hpp"

#include "core/ipc/connection.hpp"
#include "host/env_settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace halvex::core::ipc {

static_assert(kMaxReplyBytes < kMaxResponseLineBytes,
              "a reply the servers write must be a line the readers take");
static_assert(kLeastReplyBytes > kReplyRoomBytes && kLeastReplyBytes <= kMaxReplyBytes);

std::size_t reply_bound() {
  const std::optional<std::string> text = host::env_text("HALVEX_REPLY_BOUND_BYTES");
  if (!text) return kMaxReplyBytes;
  std::uint64_t bytes = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, bytes);
  // The number must fill the whole text: "20000k" stops short of `end`.
  if (text->empty() || error != std::errc() || stop != end) return kMaxReplyBytes;
  // Out of range is ignored, not clamped: 8000 gives 16711680, not 16384.
  if (bytes < kLeastReplyBytes || bytes > kMaxReplyBytes) return kMaxReplyBytes;
  return static_cast<std::size_t>(bytes);
}

std::size_t reply_list_room(std::size_t bound) {
  // Unsigned, so a bound under 4096 would wrap to a huge room; the least that reply_bound()
  // returns leaves 16384 - 4096 = 12288.
  return bound > kReplyRoomBytes ? bound - kReplyRoomBytes : 0;
}

std::size_t reply_list_room() { return reply_list_room(reply_bound()); }

std::string oversized_reply_message(std::size_t size, std::size_t bound) {
  return fmt::format("Reply too large: {} bytes, past the bound of {} bytes", size, bound);
}

}  // namespace halvex::core::ipc
