// Any byte string as an encrypted zrqn frame under a fixed key: the header's length is checked
// against the cap, and opening the body fails cleanly unless it really was sealed under that
// key. Sealing the same bytes and opening them again gives them back; a frame with one bit
// changed is refused.
#include "core/secure_channel/session_frames.hpp"
#include "core/secure_channel/zrqn_constants.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

namespace zrqn = halvex::core::secure_channel;

// A key for this test only: it protects nothing.
constexpr zrqn::SessionKey kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  if (size >= zrqn::kFrameLengthBytes) {
    const auto header = bytes.first<zrqn::kFrameLengthBytes>();
    auto length = zrqn::frame_body_length(header);
    if (length && *length > zrqn::kMaxFrameBodyBytes) std::abort();
  }

  // Garbage does not open; a body that does open was sealed under the key, so its plaintext is
  // exactly the body less the nonce and the tag.
  if (auto opened = zrqn::decrypt_frame(kKey, bytes)) {
    if (opened->size() + zrqn::kFrameOverheadBytes != size) std::abort();
  }

  auto sealed = zrqn::encrypt_frame(kKey, bytes);
  if (!sealed) std::abort();
  if (sealed->size() != zrqn::kFrameLengthBytes + zrqn::kFrameOverheadBytes + size) std::abort();
  std::span<const std::uint8_t> sealed_bytes(*sealed);
  auto length = zrqn::frame_body_length(sealed_bytes.first<zrqn::kFrameLengthBytes>());
  if (!length || *length != sealed->size() - zrqn::kFrameLengthBytes) std::abort();
  const auto body = sealed_bytes.subspan(zrqn::kFrameLengthBytes);
  auto opened = zrqn::decrypt_frame(kKey, body);
  if (!opened || !std::equal(opened->begin(), opened->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }

  std::vector<std::uint8_t> tampered(body.begin(), body.end());
  tampered[size % tampered.size()] ^= 0x01;
  if (zrqn::decrypt_frame(kKey, tampered)) std::abort();
  return 0;
}
