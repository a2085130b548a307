/*
 * Lists each mount root and probes its entries one at a time, each awaited before the next, so the
 * devices come out in scan order. A probe first checks that the path is a directory and then asks
 * for the size of its file system. The scan drops the probe's errors without logging them, so
 * calling probe_usb_device directly is the way to learn why an entry is missing.
 */
#include "packaging/spore/usb.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "packaging/spore/async_fs.hpp"

#include <utility>

namespace halvex::spore {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> usb_logger() {
  return base::module_logger(base::log_targets::kSporeUsb);
}

// An invalid name costs the device only its label; it is still reported under its mount point.
std::optional<std::string> utf8_last_component(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

base::DebugForm UsbDevice::debug_form() const {
  return base::DebugForm::named("UsbDevice", {{"mount_point", mount_point},
                                              {"label", label},
                                              {"available_space", available_space},
                                              {"total_space", total_space}});
}

asio::awaitable<UsbScan> discover_usb_devices() {
  // Makes owned paths from the constant views, since the scan takes its roots by value and keeps
  // them across suspensions.
  std::vector<std::filesystem::path> roots(kUsbMountRoots.begin(), kUsbMountRoots.end());
  auto scanning = discover_usb_devices_under(std::move(roots));  // g++12 temps
  co_return co_await std::move(scanning);
}

asio::awaitable<UsbScan> discover_usb_devices_under(std::vector<std::filesystem::path> roots) {
  const auto log = usb_logger();
  log->info("Discovering USB devices");
  std::vector<UsbDevice> devices;
  for (const std::filesystem::path& root : roots) {
    auto listing_call = list_directory(root);  // g++12 temps
    FsResult<DirectoryListing> listing = co_await std::move(listing_call);
    if (!listing) continue;
    for (const std::string& name : listing->names) {
      // "/media" and "usb1" give "/media/usb1". Plain files are probed too and fall out there as
      // DeviceNotFound.
      auto probing = probe_usb_device(root / name);  // g++12 temps
      boost::system::result<UsbDevice, SporeError> device = co_await std::move(probing);
      if (!device) continue;
      log->debug("Found USB device: {}", device->debug_form().text());
      devices.push_back(std::move(*device));
    }
  }
  log->info("Discovered {} USB device(s)", devices.size());
  co_return devices;
}

asio::awaitable<boost::system::result<UsbDevice, SporeError>> probe_usb_device(
    std::filesystem::path path) {
  auto reading = read_metadata(path);  // g++12 temps
  FsResult<EntryKind> kind = co_await std::move(reading);
  // A path whose metadata cannot be read gives Io, which has a cause; one that exists but is no
  // directory gives DeviceNotFound, which has none.
  if (!kind) co_return SporeError(SporeError::Io{kind.error()});
  if (*kind != EntryKind::Directory) co_return SporeError(SporeError::DeviceNotFound{path});

  UsbDevice device;
  auto querying = query_space(path);  // g++12 temps
  FsResult<FileSystemSpace> space = co_await std::move(querying);
  // A failed query leaves both sizes at their initial 0, so a total of 0 can mean unknown.
  if (space) {
    device.available_space = space->available;
    device.total_space = space->total;
  } else {
    usb_logger()->warn("statvfs failed for {}, reporting zero free space",
                       base::utf8_lossy(path.native()));
  }
  // Must come before the move below, which leaves `path` without a dependable value.
  device.label = utf8_last_component(path);
  device.mount_point = std::move(path);
  co_return device;
}

}  // namespace halvex::spore
