/*
 * Turns typed values into message bytes and back, and carries those messages over a stream as
 * length-prefixed frames. The writer appends to one growing string, while the reader moves a
 * position forward through a view, with take() as the one place that checks the bounds and
 * advances. The bytes carry no types, so a message must be read with calls that mirror the order
 * in which it was written. Numbers inside a message are little-endian, but the frame length is
 * big-endian. A frame reader keeps surplus bytes between calls, so one reader must serve its
 * stream throughout.
 */
#include "vantle_sdk/wire.hpp"

#include "base/unicode_text.hpp"

#include <boost/asio/buffer.hpp>

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace halvex::vantle_sdk {
namespace {

using base::ErrorChain;

// Tags that announce how many bytes of integer follow. Values up to 250 stand for themselves in a
// single byte, so a first byte is never ambiguous.
constexpr std::uint8_t kTwoBytes = 251;
constexpr std::uint8_t kFourBytes = 252;
constexpr std::uint8_t kEightBytes = 253;
constexpr std::size_t kReadChunk = 64 * 1024;

void append_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// Takes at most 8 bytes, since a ninth would shift by 64, which is undefined. The cast through
// uint8_t keeps a byte such as 0xFF from being sign-extended over the higher bits.
std::uint64_t read_le(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i])) << (8 * i);
  }
  return value;
}

}  // namespace

// ---- writer -------------------------------------------------------------------------------

void WireWriter::varint(std::uint64_t value) {
  // Picks the shortest form: 250 is the single byte 250, 251 becomes 251, 251, 0, and 300 (0x012C)
  // becomes 251, 0x2C, 0x01.
  if (value <= 250) {
    bytes_.push_back(static_cast<char>(value));
  } else if (value <= 0xFFFF) {
    bytes_.push_back(static_cast<char>(kTwoBytes));
    append_le(bytes_, value, 2);
  } else if (value <= 0xFFFFFFFF) {
    bytes_.push_back(static_cast<char>(kFourBytes));
    append_le(bytes_, value, 4);
  } else {
    bytes_.push_back(static_cast<char>(kEightBytes));
    append_le(bytes_, value, 8);
  }
}

void WireWriter::zigzag(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  // Shifting as unsigned avoids signed overflow, and flipping all bits of a negative value leaves
  // its sign in the lowest bit. For -2 the shift gives 0xFF...FC and the flip gives 3, so small
  // negatives stay one byte long.
  varint((bits << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
}

void WireWriter::boolean(bool value) { bytes_.push_back(value ? '\x01' : '\x00'); }

void WireWriter::f32(float value) { append_le(bytes_, std::bit_cast<std::uint32_t>(value), 4); }

void WireWriter::text(std::string_view value) {
  varint(value.size());
  bytes_.append(value);
}

void WireWriter::byte_string(std::span<const std::uint8_t> value) {
  varint(value.size());
  bytes_.append(reinterpret_cast<const char*>(value.data()), value.size());
}

void WireWriter::array16(const std::array<std::uint8_t, 16>& value) {
  bytes_.append(reinterpret_cast<const char*>(value.data()), value.size());
}

// ---- reader -------------------------------------------------------------------------------

base::Result<std::string_view> WireReader::take(std::size_t n, std::string_view what) {
  // Compares with what is left instead of adding n to the position, so a huge n cannot wrap
  // around. On failure the position stays put. The view returned points into the caller's message
  // and lives no longer than it does.
  if (n > remaining()) {
    return ErrorChain::because(
        fmt::format("{} needs {} bytes but the message has {} left", what, n, remaining()));
  }
  std::string_view out = message_.substr(pos_, n);
  pos_ += n;
  return out;
}

base::Result<std::uint64_t> WireReader::varint() {
  auto tag = take(1, "an integer");
  if (!tag) return tag.error();
  const auto first = static_cast<std::uint8_t>((*tag)[0]);
  std::size_t width = 0;
  switch (first) {
    case kTwoBytes:
      width = 2;
      break;
    case kFourBytes:
      width = 4;
      break;
    case kEightBytes:
      width = 8;
      break;
    case 254:
    case 255:
      return ErrorChain::because(fmt::format("invalid integer tag byte {}", first));
    default:
      return std::uint64_t{first};
  }
  auto body = take(width, "an integer");
  if (!body) return body.error();
  return read_le(*body);
}

base::Result<std::uint32_t> WireReader::u32() {
  auto value = varint();
  if (!value) return value.error();
  // Checked on the decoded value, not on the width, so a small number sent in the 8-byte form is
  // still accepted.
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return ErrorChain::because(fmt::format("value {} does not fit in 32 bits", *value));
  }
  return static_cast<std::uint32_t>(*value);
}

base::Result<std::int64_t> WireReader::zigzag() {
  auto value = varint();
  if (!value) return value.error();
  // Undoes the writer's mapping: 3 has magnitude 1 and its low bit set, and 1 with all bits
  // flipped is -2.
  const std::uint64_t magnitude = *value >> 1;
  const std::uint64_t sign = (*value & 1) ? ~std::uint64_t{0} : 0;
  return static_cast<std::int64_t>(magnitude ^ sign);
}

base::Result<bool> WireReader::boolean() {
  auto byte = take(1, "a boolean");
  if (!byte) return byte.error();
  const auto value = static_cast<std::uint8_t>((*byte)[0]);
  if (value > 1) return ErrorChain::because(fmt::format("invalid boolean byte {}", value));
  return value == 1;
}

base::Result<float> WireReader::f32() {
  auto bytes = take(4, "a float");
  if (!bytes) return bytes.error();
  return std::bit_cast<float>(static_cast<std::uint32_t>(read_le(*bytes)));
}

base::Result<std::string> WireReader::text() {
  auto length = varint();
  if (!length) return length.error();
  // Compared while still 64 bits wide, before the cast to size_t, which could cut a large length
  // down to a plausible one where size_t is narrower.
  if (*length > remaining()) {
    return ErrorChain::because(
        fmt::format("text of {} bytes exceeds the {} bytes left", *length, remaining()));
  }
  auto bytes = take(static_cast<std::size_t>(*length), "a text");
  if (!bytes) return bytes.error();
  if (!base::is_valid_utf8(*bytes)) return ErrorChain::because("text is not valid UTF-8");
  return std::string(*bytes);
}

base::Result<Bytes> WireReader::byte_string() {
  auto length = varint();
  if (!length) return length.error();
  if (*length > remaining()) {
    return ErrorChain::because(
        fmt::format("byte string of {} bytes exceeds the {} bytes left", *length, remaining()));
  }
  auto bytes = take(static_cast<std::size_t>(*length), "a byte string");
  if (!bytes) return bytes.error();
  return Bytes(bytes->begin(), bytes->end());
}

base::Result<std::array<std::uint8_t, 16>> WireReader::array16() {
  auto bytes = take(16, "a 16-byte array");
  if (!bytes) return bytes.error();
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

base::Result<bool> WireReader::option_tag() {
  auto byte = take(1, "an option tag");
  if (!byte) return byte.error();
  const auto value = static_cast<std::uint8_t>((*byte)[0]);
  if (value > 1) return ErrorChain::because(fmt::format("invalid option tag {}", value));
  return value == 1;
}

base::Result<std::size_t> WireReader::count(std::size_t min_element_bytes) {
  auto n = varint();
  if (!n) return n.error();
  // Dividing avoids the overflow that multiplying the count by the element size could cause. With
  // 10 bytes left and elements of at least 4, two fit and a count of 3 is refused. A minimum of 0
  // is treated as 1, which also prevents division by zero.
  const std::uint64_t fits = remaining() / (min_element_bytes == 0 ? 1 : min_element_bytes);
  if (*n > fits) {
    return ErrorChain::because(
        fmt::format("list of {} elements cannot fit in the {} bytes left", *n, remaining()));
  }
  return static_cast<std::size_t>(*n);
}

base::Result<std::uint32_t> WireReader::index(std::uint32_t variants, std::string_view what) {
  auto value = u32();
  if (!value) return value.error();
  if (*value >= variants) {
    return ErrorChain::because(fmt::format(
        "variant index {} is beyond the last of {} ({} variants)", *value, what, variants));
  }
  return *value;
}

base::Result<void> WireReader::finish() const {
  if (remaining() != 0) {
    return ErrorChain::because(fmt::format("{} bytes left over after the message", remaining()));
  }
  return {};
}

// ---- framing ------------------------------------------------------------------------------

base::Result<std::string> frame_message(std::string_view message) {
  // This limit also guarantees that the size fits the 32-bit length below without truncation.
  if (message.size() > kMaxFrameBytes) {
    return ErrorChain::because(fmt::format("message of {} bytes exceeds the frame limit of {}",
                                           message.size(), kMaxFrameBytes));
  }
  std::string out;
  out.reserve(4 + message.size());
  const auto n = static_cast<std::uint32_t>(message.size());
  // Most significant byte first: a message of 300 bytes starts with 0, 0, 1, 0x2C.
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(message);
  return out;
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> FrameReader::next(
    core::ipc::IpcStream& stream) {
  std::optional<std::size_t> length;
  for (;;) {
    // Frames already buffered are served before the stream is read again. The length bytes stay in
    // the buffer until the whole frame is taken, so the check at the top sees them afresh on each
    // call.
    if (!length && buffer_.size() >= 4) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data());
      const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                              (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
      if (n > kMaxFrameBytes) {
        co_return ErrorChain::because(
            fmt::format("frame length {} exceeds the limit of {}", n, kMaxFrameBytes));
      }
      length = n;
    }
    if (length && buffer_.size() >= 4 + *length) {
      std::string message = buffer_.substr(4, *length);
      // Drops just this frame and keeps what follows. With 10 bytes held and a length of 2, 6 are
      // erased and 4 remain for the next call. A length of 0 yields an empty message, which
      // differs from the empty optional that marks the end.
      buffer_.erase(0, 4 + *length);
      co_return std::optional<std::string>(std::move(message));
    }
    // Never read past the end of the frame being assembled by more than one chunk.
    const std::size_t held = buffer_.size();
    // The buffer grows first so that the read lands directly behind the held bytes, then shrinks
    // to what arrived. On an error it returns to its former size, so no filler bytes are taken for
    // data.
    buffer_.resize(held + kReadChunk);
    auto got = co_await stream.read_some(boost::asio::buffer(buffer_.data() + held, kReadChunk));
    buffer_.resize(held + (got ? *got : 0));
    if (!got) co_return ErrorChain::from_io(got.error());
    if (*got == 0) {
      // End of stream is clean only with nothing held; even a partial length counts as a broken
      // frame.
      if (buffer_.empty()) co_return std::optional<std::string>();
      co_return ErrorChain::because("stream ended inside a frame");
    }
  }
}

boost::asio::awaitable<base::Result<void>> write_frame(core::ipc::IpcStream& stream,
                                                       std::string_view message) {
  auto framed = frame_message(message);
  if (!framed) co_return framed.error();
  // The buffer only refers to the framed string, which must therefore stay alive in this coroutine
  // until the write completes.
  const std::array<boost::asio::const_buffer, 1> buffers{boost::asio::buffer(*framed)};
  auto outcome = co_await stream.write_all(buffers);
  if (outcome.error) co_return ErrorChain::from_io(outcome.error);
  co_return base::Result<void>{};
}

}  // namespace halvex::vantle_sdk
