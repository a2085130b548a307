/*
 * Answers a request for the mounted LiveSpore devices by scanning for USB devices, inspecting each
 * in turn and writing the JSON text by hand. The handler passes the scan's outcome to
 * livespores_reply, which awaits one inspect_livespore per device and then fills in the count and
 * the time. LiveSporesReply::to_json then passes each device to serialize_livespore_device, which
 * leaves three of the values to small field writers. A lookup that fails on a device turns into
 * false, an empty list or null, so one unreadable device does not spoil the reply.
 */
#include "servers/api/handlers/livespores.hpp"

#include "base/ascii_case.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/utc_time.hpp"
#include "packaging/spore/async_fs.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

namespace halvex::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kFamilySeed = ".family.seed";
constexpr std::string_view kVantlesDirectory = "verovorIre";
constexpr std::string_view kTowerConfig = "tower.toml";
// Manifests, checksums and genomeBins sit beside the binaries in verovorIre; they are no vantles.
constexpr std::array<std::string_view, 3> kNonVantleExtensions = {"toml", "json", "genome"};

std::shared_ptr<spdlog::logger> livespores_logger() {
  return base::module_logger(base::log_targets::kApiHandlersLivespores);
}

// A verovorIre entry that may be a vantle binary by its name: UTF-8, not hidden, and without an
// extension (the text after the last "." that is not the first character) of a non-vantle file.
bool may_name_vantle(std::string_view name) {
  // Hidden names leave here, so ".json" is refused for its leading dot and not for an extension.
  if (!base::is_valid_utf8(name) || name.starts_with('.')) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return true;
  // Only the text after the last dot counts, in either case: "alpha.TOML" gives "TOML" and is
  // refused, while "alpha.toml.bak" gives "bak" and stays. A name ending in a dot has an empty
  // extension and stays too.
  const std::string_view extension = name.substr(dot + 1);
  for (std::string_view refused : kNonVantleExtensions) {
    if (base::equals_ignoring_ascii_case(extension, refused)) return false;
  }
  return true;
}

// Whether the metadata of `path` can be read, symbolic links followed; any kind of entry counts.
asio::awaitable<bool> metadata_readable(std::filesystem::path path) {
  // The awaitable gets a name before it is awaited, so that the co_await expression itself holds
  // no temporaries of the call. The same two steps recur at the other awaits here; keep them when
  // editing.
  auto reading = spore::read_metadata(std::move(path));  // g++12 temps
  spore::FsResult<spore::EntryKind> kind = co_await std::move(reading);
  // The error is dropped: a missing entry and one that may not be read both come out as false.
  co_return kind.has_value();
}

// The regular files of `directory` that may name vantles, in listing order. A directory that
// cannot be opened gives none; an error while listing ends the list.
asio::awaitable<std::vector<std::string>> vantle_binaries(std::filesystem::path directory) {
  std::vector<std::string> vantles;
  auto listing_call = spore::list_directory(directory);  // g++12 temps
  spore::FsResult<spore::DirectoryListing> listing = co_await std::move(listing_call);
  if (!listing) co_return vantles;
  for (std::string& name : listing->names) {
    if (!may_name_vantle(name)) continue;
    // The entry itself, not what a symbolic link points to: a link is no binary of the device.
    auto reading = spore::read_link_metadata(directory / name);  // g++12 temps
    spore::FsResult<spore::EntryKind> kind = co_await std::move(reading);
    // An entry whose metadata cannot be read is skipped and the loop goes on. The name can be
    // moved out because its path was built above and the listing is not used again.
    if (kind && *kind == spore::EntryKind::RegularFile) vantles.push_back(std::move(name));
  }
  co_return vantles;
}

}  // namespace

void write_utilization_percent_field(std::string& out, double percent) {
  json::write_double(out, percent);
}

void write_has_genetic_seed_field(std::string& out, bool has_seed) {
  out += has_seed ? "true" : "false";
}

void write_vantles_field(std::string& out, const std::vector<std::string>& vantles) {
  out += '[';
  for (std::size_t i = 0; i < vantles.size(); ++i) {
    // The comma goes before each name but the first, so an empty list becomes "[]".
    if (i > 0) out += ',';
    json::write_string(out, vantles[i]);
  }
  out += ']';
}

// The commas and member names are part of the literals, so a member added or moved here must bring
// its own comma. Free text goes through json::write_string, which does the quoting.
void serialize_livespore_device(std::string& out, const LiveSporeDevice& device) {
  out += "{\"id\":";
  json::write_string(out, device.id);
  out += ",\"mount_point\":";
  json::write_string(out, device.mount_point);
  out += ",\"label\":";
  if (device.label) {
    json::write_string(out, *device.label);
  } else {
    out += "null";
  }
  out += ",\"available_space\":";
  json::write_uint(out, device.available_space);
  out += ",\"total_space\":";
  json::write_uint(out, device.total_space);
  out += ",\"utilization_percent\":";
  write_utilization_percent_field(out, device.utilization_percent);
  out += ",\"has_genetic_seed\":";
  write_has_genetic_seed_field(out, device.has_genetic_seed);
  out += ",\"genetic_preview\":null,\"vantles\":";
  write_vantles_field(out, device.vantles);
  out += ",\"spore_type\":";
  if (!device.spore_type) {
    out += "null";
  } else {
    // Whatever is not Live is written as "cold", so a third SporeType would need its own case
    // here.
    out += *device.spore_type == SporeType::Live ? "\"live\"" : "\"cold\"";
  }
  out += '}';
}

double utilization_percent(std::uint64_t available_space, std::uint64_t total_space) {
  // Without this check an empty file system would divide 0.0 by 0.0 and give a NaN.
  if (total_space == 0) return 0.0;
  // The subtraction is unsigned and would wrap to a huge number if more were available than total.
  // With 25 of 100 available, 75 are used and the result is 75.0; with 120 of 100 available it is
  // 0.0.
  const std::uint64_t used = available_space > total_space ? 0 : total_space - available_space;
  return static_cast<double>(used) / static_cast<double>(total_space) * 100.0;
}

asio::awaitable<LiveSporeDevice> inspect_livespore(spore::UsbDevice device) {
  // This refers into the coroutine's own parameter, so device.mount_point must not be moved from
  // while the lookups below still use it. Only the label is moved out, near the end.
  const std::filesystem::path& mount = device.mount_point;
  LiveSporeDevice inspected;
  inspected.mount_point = base::utf8_lossy(mount.native());

  auto seed_lookup = metadata_readable(mount / kFamilySeed);  // g++12 temps
  inspected.has_genetic_seed = co_await std::move(seed_lookup);

  const std::filesystem::path vantles_directory = mount / kVantlesDirectory;
  auto directory_lookup = metadata_readable(vantles_directory);  // g++12 temps
  const bool has_vantles_directory = co_await std::move(directory_lookup);
  if (has_vantles_directory) {
    auto listing = vantle_binaries(vantles_directory);  // g++12 temps
    inspected.vantles = co_await std::move(listing);
  }

  auto tower_lookup = metadata_readable(mount / kTowerConfig);  // g++12 temps
  const bool has_tower_config = co_await std::move(tower_lookup);
  // The tower configuration outranks the seed: a device with both is Live, one with the seed alone
  // is Cold, and one with neither keeps a null type, even if it holds vantles.
  if (has_tower_config) {
    inspected.spore_type = SporeType::Live;
  } else if (inspected.has_genetic_seed) {
    inspected.spore_type = SporeType::Cold;
  }

  // For a mount at "/media/usb0" the id is "usb0". Unlike the mount point, a name that is not
  // UTF-8 is replaced as a whole and not byte by byte.
  const std::string last = mount.filename().native();
  inspected.id = base::is_valid_utf8(last) ? last : "unknown";
  inspected.label = std::move(device.label);
  inspected.available_space = device.available_space;
  inspected.total_space = device.total_space;
  inspected.utilization_percent = utilization_percent(device.available_space, device.total_space);
  co_return inspected;
}

// The count is written from its own member and not from the list's size, so whoever fills the
// reply must set both.
std::string LiveSporesReply::to_json() const {
  std::string out = "{\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ',';
    serialize_livespore_device(out, devices[i]);
  }
  out += "],\"count\":";
  json::write_uint(out, count);
  out += ",\"discovered_at\":";
  json::write_string(out, discovered_at);
  out += '}';
  return out;
}

asio::awaitable<LiveSporesReply> livespores_reply(spore::UsbScan scan) {
  const auto log = livespores_logger();
  std::vector<spore::UsbDevice> found;
  // A failed scan leaves the list empty, so the client sees a count of 0 and only the log tells
  // the failure apart from no devices.
  if (scan) {
    found = std::move(*scan);
  } else {
    log->error("Failed to discover USB devices: {}", scan.error().message());
  }
  LiveSporesReply reply;
  reply.devices.reserve(found.size());
  for (spore::UsbDevice& device : found) {
    // Each device is awaited before the next one starts, which keeps the scan's order and makes
    // the request take as long as all inspections together.
    auto inspecting = inspect_livespore(std::move(device));  // g++12 temps
    LiveSporeDevice inspected = co_await std::move(inspecting);
    reply.devices.push_back(std::move(inspected));
  }
  log->info("Discovered {} LiveSpore device(s)", reply.devices.size());
  reply.count = reply.devices.size();
  reply.discovered_at = base::to_rfc3339_offset(base::now_utc());
  co_return reply;
}

// The parameter has no name because nothing of the request affects the answer.
asio::awaitable<HttpResponse> livespores_handler(RouteCall) {
  livespores_logger()->info("Discovering LiveSpore USB devices");
  auto scanning = spore::discover_usb_devices();  // g++12 temps
  spore::UsbScan scan = co_await std::move(scanning);
  auto replying = livespores_reply(std::move(scan));  // g++12 temps
  const LiveSporesReply reply = co_await std::move(replying);
  co_return HttpResponse::json(200, reply.to_json());
}

}  // namespace halvex::api
