#pragma once

// The one bound on the size of a reply that halvex writes, and the room its lists get.
//
// Every reply a halvex server writes (the Neural API on each of its listeners, in lines or in
// encrypted frames, and the API socket's JSON-RPC bridge) is at most kMaxReplyBytes of JSON text,
// its line end or its frame aside: 16 MiB less 64 KiB, 16,711,680 bytes. halvex's own readers
// take more than that: a reply line of kMaxResponseLineBytes (16 MiB: the Neural API client and
// so the API socket's proxy, the executor's node calls and its rollback, wendrake's probe), an
// encrypted frame of 16 MiB that holds the text with its 28 bytes of nonce and tag, an HTTP
// response of 16 MiB and 64 KiB. So whatever halvex writes, halvex reads; the writer keeps the
// rule. A reply that would be larger is answered with an error that gives its size and the
// bound, and a list written whole is cut to fit, with a marker and a count (json::ListCut).

#include <cstddef>
#include <string>

namespace halvex::core::ipc {

inline constexpr std::size_t kMaxReplyBytes = (std::size_t{16} << 20) - (std::size_t{64} << 10);

// What a reply holds beside the lists it writes whole: the envelope, the id, the members around
// the lists and their markers.
inline constexpr std::size_t kReplyRoomBytes = 4 * 1024;

// The least bound HALVEX_REPLY_BOUND_BYTES may set: every error reply of halvex's own fits it.
inline constexpr std::size_t kLeastReplyBytes = 16 * 1024;

// The bound in force, read from the environment at each call: kMaxReplyBytes, or the smaller
// whole number of bytes, kLeastReplyBytes at least, that HALVEX_REPLY_BOUND_BYTES holds; anything
// else there leaves kMaxReplyBytes. It can only lower the bound, which tests do to reach a
// listing's bound with small tables.
std::size_t reply_bound();

// What the lists of one reply may take together under `bound`: the bound less kReplyRoomBytes.
std::size_t reply_list_room(std::size_t bound);
// The same under reply_bound().
std::size_t reply_list_room();

// The error message of a reply of `size` bytes that `bound` does not let through.
std::string oversized_reply_message(std::size_t size, std::size_t bound);

}  // namespace halvex::core::ipc
