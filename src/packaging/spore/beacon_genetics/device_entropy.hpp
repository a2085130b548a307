#pragma once

// Entropy of the device at the moment of the call: 32 bytes hashed from the wall clock, the
// process id and the calling thread, with no random-number facility and no file, so that it
// works on a fresh device before anything else is set up. The hash is SipHash-1-3 under a zero
// key: cheap, well mixed and the same on every machine, which is all this input needs (it is
// mixed with a derived key by the security vantle, never used as a key on its own).

#include "packaging/spore/spore_error.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace halvex::spore {

inline constexpr std::size_t kDeviceEntropyBytes = 32;

// The 32 bytes, immutable and shared: copies share the bytes and nobody changes them.
class DeviceEntropy {
 public:
  explicit DeviceEntropy(const std::array<std::uint8_t, kDeviceEntropyBytes>& bytes);

  std::span<const std::uint8_t> bytes() const { return *bytes_; }
  std::size_t size() const { return bytes_->size(); }

 private:
  std::shared_ptr<const std::array<std::uint8_t, kDeviceEntropyBytes>> bytes_;
};

// The entropy of now, this process and the calling thread. Fails only when the wall clock reads
// before 1970: SystemError "System time error: {}".
boost::system::result<DeviceEntropy, SporeError> generate_device_entropy();

// The same from given readings, so that the bytes can be pinned: the wall-clock time, the
// process id and the thread's number within the process.
boost::system::result<DeviceEntropy, SporeError> generate_device_entropy(
    std::chrono::system_clock::time_point now, std::uint32_t process_id, std::uint64_t thread_id);

// The calling thread's number: given on a thread's first use, counting from 1, never reused
// within the process.
std::uint64_t current_thread_number();

}  // namespace halvex::spore
