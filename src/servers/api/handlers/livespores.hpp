#pragma once

// GET /api/v1/livespores: the LiveSpore devices mounted under /media, /mnt and /run/media. Every
// directory the USB scan finds is listed; the LiveSpore markers on it (a family seed, a
// verovorIre directory of vantle binaries, a tower.toml) only fill its fields. The seed file is
// never opened: the reply says that it exists, never anything of what it holds.

#include "packaging/spore/usb.hpp"
#include "servers/api/route_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvex::api {

enum class SporeType { Live, Cold };

// One element of the reply's "devices", written with its members in this order; absent values
// are written as null, never left out.
struct LiveSporeDevice {
  std::string id;           // last component of the mount point, "unknown" when not UTF-8
  std::string mount_point;  // bytes that are not UTF-8 shown as U+FFFD
  std::optional<std::string> label;
  std::uint64_t available_space = 0;
  std::uint64_t total_space = 0;
  double utilization_percent = 0.0;
  bool has_genetic_seed = false;
  // "genetic_preview" is always null and therefore has no member here.
  std::vector<std::string> vantles;  // regular files of verovorIre, in listing order
  std::optional<SporeType> spore_type;
};

// Appends the device's object to `out`.
void serialize_livespore_device(std::string& out, const LiveSporeDevice& device);
// The values of three members as serialize_livespore_device writes them: the utilization as the
// shortest round-trip number with a fractional part (null only when not finite), the seed flag,
// the vantle names as an array of strings.
void write_utilization_percent_field(std::string& out, double percent);
void write_has_genetic_seed_field(std::string& out, bool has_seed);
void write_vantles_field(std::string& out, const std::vector<std::string>& vantles);

// The used share of a file system in percent; 0.0 for an empty one, and never negative when a
// file system reports more available than total.
double utilization_percent(std::uint64_t available_space, std::uint64_t total_space);

// The device with its LiveSpore markers looked up, each file-system call on the blocking pool, one
// after another: the seed's metadata, the verovorIre listing and each entry's own metadata, then
// tower.toml's metadata.
boost::asio::awaitable<LiveSporeDevice> inspect_livespore(spore::UsbDevice device);

// {"devices","count","discovered_at"} in this order.
struct LiveSporesReply {
  std::vector<LiveSporeDevice> devices;
  std::uint64_t count = 0;
  std::string discovered_at;  // RFC 3339, UTC, ending "+00:00"

  std::string to_json() const;
};

// The reply for the outcome of a USB scan: a failed scan is logged and answered as no devices;
// each device is inspected in scan order; the time is taken once the devices are inspected.
boost::asio::awaitable<LiveSporesReply> livespores_reply(spore::UsbScan scan);

// Scans the fixed mount roots anew on every request; always 200.
boost::asio::awaitable<HttpResponse> livespores_handler(RouteCall call);

}  // namespace halvex::api
