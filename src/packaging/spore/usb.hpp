#pragma once

// The scan of removable media: every directory directly under the usual mount roots, with the
// size of its file system. What is on a device is for the caller to look at.

#include "base/debug_form.hpp"
#include "packaging/spore/spore_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::spore {

// One directory found under a mount root.
struct UsbDevice {
  std::filesystem::path mount_point;  // the mount root joined with the entry's name
  std::optional<std::string> label;   // the last component, when it is valid UTF-8
  std::uint64_t available_space = 0;  // bytes unprivileged users may still fill
  std::uint64_t total_space = 0;      // bytes of the whole file system

  // UsbDevice { mount_point: "/media/usb1", label: Some("usb1"), available_space: ..,
  // total_space: .. }
  base::DebugForm debug_form() const;
};

// Where removable media are mounted, scanned in this order.
inline constexpr std::array<std::string_view, 3> kUsbMountRoots = {"/media", "/mnt", "/run/media"};

using UsbScan = boost::system::result<std::vector<UsbDevice>, SporeError>;

// The devices under kUsbMountRoots, in scan order.
boost::asio::awaitable<UsbScan> discover_usb_devices();

// The devices directly under `roots`, in the roots' order and each root's listing order. Only
// the immediate entries count: nothing below them is looked at. A root that cannot be listed is
// passed over, an error while listing keeps the entries read until then, and an entry whose probe
// fails is dropped, so the scan itself never fails; its result type leaves room for a failure
// that callers still guard against.
boost::asio::awaitable<UsbScan> discover_usb_devices_under(
    std::vector<std::filesystem::path> roots);

// `path` as a device: it must be a directory (symbolic links followed). A file system whose size
// cannot be queried is reported with 0 available and 0 total, after a warning.
boost::asio::awaitable<boost::system::result<UsbDevice, SporeError>> probe_usb_device(
    std::filesystem::path path);

}  // namespace halvex::spore
