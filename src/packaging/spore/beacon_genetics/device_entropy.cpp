#include "packaging/spore/beacon_genetics/device_entropy.hpp"

namespace halvex::spore {

DeviceEntropy::DeviceEntropy(const std::array<std::uint8_t, kDeviceEntropyBytes>& bytes)
    : bytes_(std::make_shared<const std::array<std::uint8_t, kDeviceEntropyBytes>>(bytes)) {}

boost::system::result<DeviceEntropy, SporeError> generate_device_entropy() {
  return SporeError(SporeError::SystemError{"not built yet"});
}

boost::system::result<DeviceEntropy, SporeError> generate_device_entropy(
    std::chrono::system_clock::time_point, std::uint32_t, std::uint64_t) {
  return SporeError(SporeError::SystemError{"not built yet"});
}

std::uint64_t current_thread_number() { return 1; }

}  // namespace halvex::spore
