#pragma once

// The byte-level encoding of the binary RPC and its framing.
//
// Values carry no names, type markers or padding; multi-byte numbers are little-endian.
//   unsigned integers, lengths, counts, enumeration indexes: variable length, the shortest form
//     written: <= 250 one byte; <= 0xFFFF 251 + 2 bytes; <= 0xFFFFFFFF 252 + 4 bytes; else
//     253 + 8 bytes. Any of the four forms is read for any value; 254 and 255 are errors.
//   signed 64-bit: zig-zag (0, -1, 1, -2 ... -> 0, 1, 2, 3 ...), then unsigned.
//   boolean: one byte 0 or 1.  32-bit float: 4 bytes IEEE 754.
//   text: length, then UTF-8 bytes.  byte string: length, then the bytes.
//   16-byte array: the bytes alone.  optional: 0, or 1 and the value.
//   list: count, then the elements.  enumeration: the index (32-bit), then the variant's fields.
//
// A frame is a 4-byte big-endian length N (at most 8 MiB) and N message bytes.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::vantle_sdk {

using Bytes = std::vector<std::uint8_t>;

// The largest message a frame may carry, in either direction.
inline constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;

// Appends values to a message.
class WireWriter {
 public:
  void varint(std::uint64_t value);
  void zigzag(std::int64_t value);
  void boolean(bool value);
  void f32(float value);
  void text(std::string_view value);
  void byte_string(std::span<const std::uint8_t> value);
  void array16(const std::array<std::uint8_t, 16>& value);
  // The tag of an optional value; the caller writes the value after a true tag.
  void option_tag(bool present) { boolean(present); }

  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads values from one message. Every error names what was wrong; nothing is allocated from a
// length or count before it is checked against the bytes left.
class WireReader {
 public:
  explicit WireReader(std::string_view message) : message_(message) {}

  base::Result<std::uint64_t> varint();
  base::Result<std::uint32_t> u32();
  base::Result<std::int64_t> zigzag();
  base::Result<bool> boolean();
  base::Result<float> f32();
  base::Result<std::string> text();
  base::Result<Bytes> byte_string();
  base::Result<std::array<std::uint8_t, 16>> array16();
  // True when an optional value follows.
  base::Result<bool> option_tag();
  // A list's element count, refused when even elements of `min_element_bytes` each could not
  // fit in what is left of the message; so the count is safe to reserve.
  base::Result<std::size_t> count(std::size_t min_element_bytes = 1);
  // An enumeration index, refused when it is not below `variants`.
  base::Result<std::uint32_t> index(std::uint32_t variants, std::string_view what);
  // Succeeds only when the whole message has been read.
  base::Result<void> finish() const;

  std::size_t remaining() const { return message_.size() - pos_; }

 private:
  base::Result<std::string_view> take(std::size_t n, std::string_view what);

  std::string_view message_;
  std::size_t pos_ = 0;
};

// A frame's four length bytes followed by the message. Fails when the message is over the limit.
base::Result<std::string> frame_message(std::string_view message);

// Reads frames from a stream. The length is checked against the limit before anything of the
// message is buffered.
class FrameReader {
 public:
  explicit FrameReader(std::string initial = {}) : buffer_(std::move(initial)) {}

  // The next message; none when the stream ended cleanly between frames. A stream that ends
  // inside a frame, a read error, or a length over the limit is an error.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> next(
      core::ipc::IpcStream& stream);

 private:
  std::string buffer_;
};

// Writes one framed message.
boost::asio::awaitable<base::Result<void>> write_frame(core::ipc::IpcStream& stream,
                                                       std::string_view message);

}  // namespace halvex::vantle_sdk
