#include "packaging/spore/beacon_genetics/derivation/lineage_deriver.hpp"

#include <utility>

namespace halvex::spore {

std::string device_lineage_pretty_json(const DeviceLineage&) { return {}; }

boost::system::result<DeviceLineage, json::ReadError> parse_device_lineage(std::string_view) {
  return json::ReadError::because("not built yet");
}

std::filesystem::path lineage_record_path(const std::filesystem::path& seed_path) {
  return seed_path;
}

LineageDeriver::LineageDeriver(std::shared_ptr<const CapabilityCaller> caller)
    : caller_(std::move(caller)) {}

boost::asio::awaitable<boost::system::result<DeviceLineage, SporeError>>
LineageDeriver::derive_device_lineage(std::string, std::string, std::string, std::string,
                                      std::optional<std::vector<std::uint8_t>>) const {
  co_return SporeError(SporeError::SystemError{"not built yet"});
}

boost::asio::awaitable<boost::system::result<Enrollment, SporeError>>
LineageDeriver::enroll_device(std::filesystem::path, std::filesystem::path, std::string,
                              std::string, std::string) const {
  co_return SporeError(SporeError::SystemError{"not built yet"});
}

boost::system::result<void, SporeError> LineageDeriver::save_lineage(const DeviceLineage&,
                                                                     const std::filesystem::path&) {
  return SporeError(SporeError::SystemError{"not built yet"});
}

boost::system::result<DeviceLineage, SporeError> LineageDeriver::load_lineage(
    const std::filesystem::path&) {
  return SporeError(SporeError::SystemError{"not built yet"});
}

}  // namespace halvex::spore
