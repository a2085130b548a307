// The USB scan over mount roots made in a temporary directory.

#include "packaging/spore/usb.hpp"

#include "base/log_targets.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::spore {
namespace {

namespace fs = std::filesystem;
using test_logs::LogCapture;

// Runs one scan to its end on an event loop of its own, so the tests stay plain functions and
// choose the roots themselves instead of depending on what is mounted.
UsbScan scan_roots(std::vector<fs::path> roots) {
  boost::asio::io_context io;
  return test_support::run(io, discover_usb_devices_under(std::move(roots)));
}

using test_env::touch;

// Four devices are expected: "linked" and "usb1" from the first root, "usb1" and the non-UTF-8
// name from the second. The file, the dangling link and the two unusable roots add nothing and do
// not fail the scan.
TEST(UsbScan, ListsDirectoriesDirectlyUnderEachRootInRootOrder) {
  test_support::TempDir temp;
  const fs::path first = temp.path() / "media";
  const fs::path second = temp.path() / "run-media";
  const fs::path elsewhere = temp.path() / "elsewhere";
  // Creating "deeper" also creates "usb1" above it. It must not be listed itself, as it lies two
  // levels below the root.
  for (const fs::path& dir : {first, second, elsewhere, first / "usb1" / "deeper"})
    fs::create_directories(dir);
  touch(first / "notes.txt");                                 // a file is no device
  fs::create_directory_symlink(elsewhere, first / "linked");  // links are followed
  // The target is never created, so following this link finds no directory.
  fs::create_symlink(temp.path() / "gone", first / "dangling");
  fs::create_directory(second / "usb1");                   // the same name again
  fs::create_directory(second / std::string("\xff\xfe"));  // a name that is not UTF-8
  touch(temp.path() / "not-a-root");

  LogCapture logs(std::string(base::log_targets::kSporeUsb));
  const UsbScan scan =
      scan_roots({first, temp.path() / "missing", temp.path() / "not-a-root", second});
  ASSERT_TRUE(scan);
  // This must stop the test on a mismatch, because the indexes 0 to 3 below need four entries.
  ASSERT_EQ(scan->size(), 4u);

  // Listing order within a root is the file system's; the roots keep theirs.
  std::vector<fs::path> from_first{(*scan)[0].mount_point, (*scan)[1].mount_point};
  std::vector<fs::path> from_second{(*scan)[2].mount_point, (*scan)[3].mount_point};
  // Each root's pair is sorted by itself, which drops the listing order within a root but still
  // catches devices of the two roots being mixed.
  std::sort(from_first.begin(), from_first.end());
  std::sort(from_second.begin(), from_second.end());
  EXPECT_EQ(from_first, (std::vector<fs::path>{first / "linked", first / "usb1"}));
  EXPECT_EQ(from_second,
            (std::vector<fs::path>{second / "usb1", second / std::string("\xff\xfe")}));

  for (const UsbDevice& device : *scan) {
    // The native form keeps the raw bytes, so the name that is not UTF-8 can be compared without
    // conversion.
    const std::string name = device.mount_point.filename().native();
    if (name == "\xff\xfe") {
      EXPECT_EQ(device.label, std::nullopt);
    } else {
      EXPECT_EQ(device.label, name);
    }
    // The sizes come from the file system that holds the temporary directory, so just their
    // relation can be checked, not exact figures.
    EXPECT_GT(device.total_space, 0u);
    EXPECT_LE(device.available_space, device.total_space);
  }

  EXPECT_EQ(logs.messages().front(), "Discovering USB devices");
  EXPECT_EQ(logs.messages().back(), "Discovered 4 USB device(s)");
  // The text ends at the opening quote of the path, so one count covers four different devices.
  EXPECT_EQ(logs.count(spdlog::level::debug, "Found USB device: UsbDevice { mount_point: \""), 4u);
}

// Roots that do not exist give a successful, empty scan, not an error.
TEST(UsbScan, NoReadableRootGivesNoDevices) {
  test_support::TempDir temp;
  LogCapture logs(std::string(base::log_targets::kSporeUsb));
  const UsbScan scan = scan_roots({temp.path() / "a", temp.path() / "b"});
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->empty());
  EXPECT_TRUE(logs.has(spdlog::level::info, "Discovered 0 USB device(s)"));
}

// The probe is stricter than the scan: a missing path, which the scan passes over, is an error
// here.
TEST(UsbProbe, RefusesWhatIsNoDirectory) {
  test_support::TempDir temp;
  touch(temp.path() / "file");
  boost::asio::io_context io;
  auto missing = test_support::run(io, probe_usb_device(temp.path() / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(test_support::run(io, probe_usb_device(temp.path() / "file")));

  auto device = test_support::run(io, probe_usb_device(temp.path()));
  ASSERT_TRUE(device);
  // The expected sizes are taken from the probed device, since free space may change between two
  // readings.
  EXPECT_EQ(device->debug_form().text(),
            fmt::format("UsbDevice {{ mount_point: \"{}\", label: Some(\"{}\"), "
                        "available_space: {}, total_space: {} }}",
                        temp.path().string(), temp.path().filename().string(),
                        device->available_space, device->total_space));
}

}  // namespace
}  // namespace halvex::spore
