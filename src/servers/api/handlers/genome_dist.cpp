#include "servers/api/handlers/genome_dist.hpp"

#include "base/asio/blocking.hpp"
#include "base/file_replace.hpp"
#include "base/json/decode.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "servers/api/file_body.hpp"
#include "servers/api/genome_dist_tree.hpp"
#include "servers/api/json_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// What a blocking step answers when the pool lost its task.
constexpr std::string_view kLostTask = "background task failed";
constexpr std::uint64_t kMegabyte = 1048576;

std::shared_ptr<spdlog::logger> manifest_log() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeDistManifest);
}

std::shared_ptr<spdlog::logger> distribution_log() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeDistDistribution);
}

std::error_code last_error() { return {errno, std::system_category()}; }

// The outcome of a step run on the blocking pool: its value, or none when the pool lost the task
// (it threw or was cancelled), with `error` holding the text that failure is reported with.
template <class T>
struct Step {
  std::optional<T> value;
  std::string error;
};

// Runs a file-system step on the blocking pool and waits for it.
template <class Work>
asio::awaitable<Step<std::invoke_result_t<Work&>>> blocking_step(Work work) {
  Step<std::invoke_result_t<Work&>> step;
  try {
    auto running = base::on_blocking_pool(std::move(work));  // g++12 temps
    step.value.emplace(co_await std::move(running));
  } catch (const std::exception&) {
    step.error = kLostTask;
  }
  co_return step;
}

// The path exists, symbolic links followed; any failure counts as absent.
bool dist_entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

// A header value holds no control byte but tab (bytes from 0x80 up are fine).
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

DistErrorReply binary_not_found(std::string_view vantle, std::string_view version,
                                std::string_view arch) {
  return {404, fmt::format("Binary not found: {}/{}/{}", vantle, version, arch),
          "BINARY_NOT_FOUND"};
}

// Copies `source` over the file `name` in the open directory `directory` with its permission
// bits, through a temporary file beside it that is flushed and renamed over it: a reader of the
// device sees the old file or the new one, never a part. Neither the temporary nor the
// destination is followed through a symbolic link: a link at the name is replaced, and the file
// it points at is left alone. Answers the bytes copied.
std::pair<std::uint64_t, std::error_code> copy_replacing(const fs::path& source, int directory,
                                                         const std::string& name) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return {0, last_error()};
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return {0, last_error()};
  const std::string temporary = base::temporary_name_beside(name);
  const mode_t mode = status.st_mode & 07777;
  base::UniqueFd out(::openat(directory, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return {0, last_error()};
  const auto fail = [&](std::error_code error) {
    out.reset();
    ::unlinkat(directory, temporary.c_str(), 0);
    return std::pair<std::uint64_t, std::error_code>{0, error};
  };
  // The source's bits exactly, as a copy keeps them.
  if (::fchmod(out.get(), mode) != 0) return fail(last_error());
  std::uint64_t copied = 0;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w =
          ::write(out.get(), buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      written += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fsync(out.get()) != 0) return fail(last_error());
  if (::close(out.release()) != 0) {
    const std::error_code error = last_error();
    ::unlinkat(directory, temporary.c_str(), 0);
    return {0, error};
  }
  if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlinkat(directory, temporary.c_str(), 0);
    return {0, error};
  }
  return {copied, {}};
}

// The part of an architecture before its first hyphen: x86_64-linux-musl is x86_64.
std::string_view short_arch(std::string_view arch) { return arch.substr(0, arch.find('-')); }

// A directory on the device, open, or why it is not.
struct DeviceDirectory {
  base::UniqueFd fd;
  std::string error;
  bool refused_link = false;  // `error` names a symbolic link at the directory's place
};

bool is_link_at(int parent, const std::string& name) {
  struct stat status {};
  return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

// The directory `name` in `parent`, made when missing and opened without following a symbolic
// link at its name: whatever is written below it stays on the device. A link there is refused
// with `path`, the directory as it is shown.
DeviceDirectory open_device_directory(int parent, const std::string& name, const fs::path& path) {
  DeviceDirectory directory;
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
    directory.error = last_error().message();
    return directory;
  }
  directory.fd = base::UniqueFd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.fd.get() >= 0) return directory;
  const std::error_code error = last_error();
  directory.refused_link = is_link_at(parent, name);
  directory.error = directory.refused_link ? fmt::format("{} is a symbolic link", path.string())
                                           : error.message();
  return directory;
}

// TARGET and TARGET/vantles made and open, before anything is written; or why not.
struct DeviceTarget {
  base::UniqueFd target;
  base::UniqueFd vantles;
  std::string error;          // empty when both are open
  bool refused_link = false;  // `error` names a symbolic link on the device
};

// The target is the client's to name, so the path to it is followed as given, its missing parts
// made. Below it nothing is followed: a symbolic link at TARGET/vantles, or at the directory of
// an architecture about to be written (one whose name stays a single component), is refused with
// its path.
DeviceTarget prepare_device(const fs::path& target, const std::vector<std::string>& architectures) {
  DeviceTarget device;
  const fs::path vantles = target / "vantles";
  std::error_code made;
  fs::create_directories(target, made);
  if (made) {
    device.error = made.message();
    return device;
  }
  device.target = base::UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (device.target.get() < 0) {
    device.error = last_error().message();
    return device;
  }
  DeviceDirectory opened = open_device_directory(device.target.get(), "vantles", vantles);
  if (!opened.error.empty()) {
    device.refused_link = opened.refused_link;
    device.error = std::move(opened.error);
    return device;
  }
  device.vantles = std::move(opened.fd);
  for (const std::string& arch : architectures) {
    if (arch.find_first_of("/\\") != std::string::npos) continue;
    const std::string name(short_arch(arch));
    if (!name.empty() && is_link_at(device.vantles.get(), name)) {
      device.refused_link = true;
      device.error = fmt::format("{} is a symbolic link", (vantles / name).string());
      return device;
    }
  }
  return device;
}

// The copy into the open directory, or the text of why it failed (`unopened` when the directory
// could not be opened).
asio::awaitable<std::pair<std::uint64_t, std::string>> copy_on_pool(fs::path source, int directory,
                                                                    std::string name,
                                                                    std::string unopened = {}) {
  if (directory < 0) co_return std::pair<std::uint64_t, std::string>{0, std::move(unopened)};
  auto copying = blocking_step([&] { return copy_replacing(source, directory, name); });
  auto step = co_await std::move(copying);
  if (!step.value) co_return std::pair<std::uint64_t, std::string>{0, step.error};
  if (step.value->second) co_return std::pair{std::uint64_t{0}, step.value->second.message()};
  co_return std::pair{step.value->first, std::string()};
}

struct ArchUpdateStats {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::vector<std::string> vantles;
};

struct UpdateLiveSporeRequest {
  std::string target_path;
  std::optional<std::vector<std::string>> architectures;
};

const json::RecordShape kUpdateRequestShape{
    "struct UpdateLiveSporeRequest", {"target_path", "architectures"}, 2};

json::Decoded<UpdateLiveSporeRequest> read_update_request(const json::Document& document) {
  if (auto unique = refuse_repeated_members(document, "", kUpdateRequestShape); !unique) {
    return unique.error();
  }
  auto fields = json::record_fields(document.value, kUpdateRequestShape);
  if (!fields) return fields.error();
  UpdateLiveSporeRequest request;
  // Members are read in the order they are declared, then a missing one is reported.
  std::optional<std::string> target;
  if (const auto* value = fields->get(0)) {
    auto text = json::get_string(*value);
    if (!text) return text.error();
    target = std::move(*text);
  }
  if (const auto* value = fields->optional(1)) {
    auto list = json::get_string_list(*value);
    if (!list) return list.error();
    request.architectures = std::move(*list);
  }
  if (!target) return json::missing_field("target_path");
  request.target_path = std::move(*target);
  return request;
}

void write_arch_stats(std::string& out, const ArchUpdateStats& stats) {
  out.append(R"({"count":)");
  json::write_uint(out, stats.count);
  out.append(R"(,"size":)");
  json::write_uint(out, stats.size);
  out.append(R"(,"vantles":[)");
  for (std::size_t i = 0; i < stats.vantles.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(out, stats.vantles[i]);
  }
  out.append("]}");
}

}  // namespace

asio::awaitable<HttpResponse> dist_manifest_handler(RouteCall call) {
  manifest_log()->info("📦 Genome distribution manifest requested");
  const auto root = resolve_genomebin_root();
  if (!root) {
    manifest_log()->error("genomeBin path not found");
    co_return error_reply_into_response(distribution_not_configured());
  }
  auto loading = load_dist_manifest(*root);  // g++12 temps
  auto manifest = co_await std::move(loading);
  if (!manifest) co_return error_reply_into_response(manifest.error());
  std::string body;
  write_dist_manifest(body, *manifest);
  co_return HttpResponse::json(200, std::move(body));
}

asio::awaitable<HttpResponse> dist_latest_version_handler(RouteCall call) {
  const std::string& vantle = call.params.at(0);
  manifest_log()->info("📦 Getting latest version for: {}", vantle);
  const auto root = resolve_genomebin_root();
  if (!root) {
    manifest_log()->error("genomeBin path not found");
    co_return error_reply_into_response(distribution_not_configured());
  }
  auto loading = load_dist_manifest(*root);  // g++12 temps
  auto manifest = co_await std::move(loading);
  if (!manifest) co_return error_reply_into_response(manifest.error());
  const auto found = manifest->vantles.find(vantle);
  if (found == manifest->vantles.end()) {
    co_return error_reply_into_response(vantle_not_found(vantle));
  }
  // Members in ascending order of their names.
  std::string body = R"({"architectures":[)";
  const auto& architectures = found->second.architectures;
  for (std::size_t i = 0; i < architectures.size(); ++i) {
    if (i > 0) body.push_back(',');
    json::write_string(body, architectures[i]);
  }
  body.append(R"(],"latest":)");
  json::write_string(body, found->second.latest);
  body.append(R"(,"vantle":)");
  json::write_string(body, vantle);
  body.push_back('}');
  co_return HttpResponse::json(200, std::move(body));
}

asio::awaitable<HttpResponse> dist_checksum_handler(RouteCall call) {
  const std::string& vantle = call.params.at(0);
  const std::string& version = call.params.at(1);
  const std::string& arch = call.params.at(2);
  manifest_log()->info("📦 Getting checksum for: {}/{}/{}", vantle, version, arch);
  const auto root = resolve_genomebin_root();
  if (!root) {
    manifest_log()->error("genomeBin path not found");
    co_return error_reply_into_response(distribution_not_configured());
  }
  auto reading = read_dist_text(*root / "checksums.toml");  // g++12 temps
  auto text = co_await std::move(reading);
  if (!text) {
    manifest_log()->error("Failed to read checksums: {}", text.error());
    co_return error_reply_into_response({500, "Failed to read checksums", "CHECKSUMS_READ_ERROR"});
  }
  auto found = find_checksum(*text, vantle, version, arch);
  if (!found) {
    manifest_log()->error("Failed to parse checksums: {}", found.error());
    co_return error_reply_into_response(
        {500, "Failed to parse checksums", "CHECKSUMS_PARSE_ERROR"});
  }
  if (!*found) {
    manifest_log()->warn("Checksum not found for: {}/{}/{}", vantle, version, arch);
    co_return error_reply_into_response(
        {404, fmt::format("Checksum not found: {}/{}/{}", vantle, version, arch),
         "CHECKSUM_NOT_FOUND"});
  }
  std::string body = R"({"vantle":)";
  json::write_string(body, vantle);
  body.append(R"(,"version":)");
  json::write_string(body, version);
  body.append(R"(,"arch":)");
  json::write_string(body, arch);
  body.append(R"(,"sha256":)");
  json::write_string(body, (*found)->sha256);
  body.append(R"(,"size":)");
  json::write_uint(body, (*found)->size);
  body.push_back('}');
  co_return HttpResponse::json(200, std::move(body));
}

asio::awaitable<HttpResponse> download_vantle_binary(RouteCall call) {
  const std::string& vantle = call.params.at(0);
  const std::string& version = call.params.at(1);
  const std::string& arch = call.params.at(2);
  distribution_log()->info("📥 Download request: {}/{}/{}", vantle, version, arch);

  // The parameters become path components: one that could leave the tree is refused before any
  // file is looked at.
  if (!base::is_plain_name(vantle) || !base::is_plain_name(version) || !base::is_plain_name(arch)) {
    co_return error_reply_into_response(binary_not_found(vantle, version, arch));
  }
  const auto root = resolve_genomebin_root();
  if (!root) co_return error_reply_into_response(distribution_not_configured());

  std::string resolved = version;
  if (version == "latest") {
    auto loading = load_dist_manifest(*root);  // g++12 temps
    auto manifest = co_await std::move(loading);
    if (!manifest) co_return error_reply_into_response(manifest.error());
    const auto found = manifest->vantles.find(vantle);
    if (found == manifest->vantles.end()) {
      co_return error_reply_into_response(vantle_not_found(vantle));
    }
    resolved = found->second.latest;
    // The manifest's text is a path component too.
    if (!base::is_plain_name(resolved)) {
      co_return error_reply_into_response(binary_not_found(vantle, resolved, arch));
    }
  }

  const std::string download_name = fmt::format("{}-{}", vantle, arch);
  const fs::path binary = *root / "vantles" / vantle / fmt::format("v{}", resolved) / download_name;
  if (!dist_entry_exists(binary)) {
    distribution_log()->warn("Binary not found: {}", binary.string());
    co_return error_reply_into_response(binary_not_found(vantle, resolved, arch));
  }

  auto sizing = blocking_step([&]() -> std::pair<std::uint64_t, std::error_code> {
    struct stat status {};
    if (::stat(binary.c_str(), &status) != 0) return {0, last_error()};
    return {static_cast<std::uint64_t>(status.st_size), {}};
  });
  auto size = co_await std::move(sizing);
  if (!size.value || size.value->second) {
    distribution_log()->error("Failed to get file metadata: {}",
                              size.value ? size.value->second.message() : size.error);
    co_return error_reply_into_response({500, "Failed to access binary", "FILE_ACCESS_ERROR"});
  }
  const std::uint64_t length = size.value->first;

  auto opening = blocking_step([&]() -> std::pair<int, std::error_code> {
    const int fd = ::open(binary.c_str(), O_RDONLY | O_CLOEXEC);
    return {fd, fd < 0 ? last_error() : std::error_code()};
  });
  auto opened = co_await std::move(opening);
  if (!opened.value || opened.value->second) {
    distribution_log()->error("Failed to open binary: {}",
                              opened.value ? opened.value->second.message() : opened.error);
    co_return error_reply_into_response({500, "Failed to open binary", "FILE_OPEN_ERROR"});
  }
  auto body = std::make_shared<FileChunkStream>(base::UniqueFd(opened.value->first),
                                                "Failed to read binary");
  distribution_log()->info("📤 Serving binary: {} ({} bytes)", download_name, length);

  HttpResponse response;
  response.status = 200;
  response.headers = {
      {"content-type", "application/octet-stream"},
      {"content-disposition", fmt::format("attachment; filename=\"{}\"", download_name)},
      {"content-length", std::to_string(length)},
      {"x-vantle-name", vantle},
      {"x-vantle-version", resolved},
      {"x-vantle-arch", arch},
  };
  for (const HttpHeader& header : response.headers) {
    if (!valid_header_value(header.value)) {
      body.reset();  // closes the file
      distribution_log()->error("Failed to build response: {}",
                                fmt::format("invalid value of header {}", header.name));
      co_return error_reply_into_response(
          {500, "Failed to build response", "RESPONSE_BUILD_ERROR"});
    }
  }
  response.stream = std::move(body);
  co_return response;
}

asio::awaitable<HttpResponse> update_livespore(RouteCall call) {
  std::function<json::Decoded<UpdateLiveSporeRequest>(const json::Document&)> decode =
      &read_update_request;
  auto read = read_json_body<UpdateLiveSporeRequest>(call.request, decode);
  if (!read) co_return std::move(read).error();
  const UpdateLiveSporeRequest request = std::move(*read);
  const auto log = distribution_log();

  log->info("🔄 Updating LiveSpore at: {}", request.target_path);
  const auto root = resolve_genomebin_root();
  if (!root) co_return error_reply_into_response(distribution_not_configured());

  const fs::path target(request.target_path);
  const fs::path target_vantles = target / "vantles";
  const std::vector<std::string> architectures = request.architectures.value_or(
      std::vector<std::string>{"x86_64-linux-musl", "aarch64-linux-musl"});
  auto preparing = blocking_step([&] { return prepare_device(target, architectures); });
  auto prepared = co_await std::move(preparing);
  if (!prepared.value || !prepared.value->error.empty()) {
    const std::string& error = prepared.value ? prepared.value->error : prepared.error;
    log->error("Failed to create target directory: {}", error);
    // A refused link is named, so that whoever made the device can see what to remove.
    co_return error_reply_into_response(
        {500,
         prepared.value && prepared.value->refused_link
             ? fmt::format("Failed to create target directory: {}", error)
             : std::string("Failed to create target directory"),
         "DIR_CREATE_ERROR"});
  }
  const DeviceTarget device = std::move(*prepared.value);

  auto loading = load_dist_manifest(*root);  // g++12 temps
  auto manifest = co_await std::move(loading);
  if (!manifest) co_return error_reply_into_response(manifest.error());

  std::uint64_t binaries_copied = 0;
  std::uint64_t total_size = 0;
  std::map<std::string, ArchUpdateStats> by_arch;

  for (const std::string& arch : architectures) {
    const std::string short_name(short_arch(arch));
    // The architecture names a directory on the device and a part of a file name in the tree.
    if (arch.find_first_of("/\\") != std::string::npos || !base::is_plain_name(short_name)) {
      continue;
    }
    const fs::path arch_directory = target_vantles / short_name;
    // A directory that cannot be made shows as the failures of the copies into it.
    const int vantles_fd = device.vantles.get();
    auto making = blocking_step(
        [&] { return open_device_directory(vantles_fd, short_name, arch_directory); });
    auto made = co_await std::move(making);
    const DeviceDirectory arch_dir =
        made.value ? std::move(*made.value) : DeviceDirectory{base::UniqueFd(), made.error, false};

    ArchUpdateStats stats;
    for (const auto& [name, entry] : manifest->vantles) {
      // The manifest's key and version become path components in the tree and on the device; one
      // that could leave either is passed over like a binary that is not there.
      if (!base::is_plain_name(name) || !base::is_plain_name(entry.latest)) continue;
      const std::string download_name = fmt::format("{}-{}", name, arch);
      const fs::path source =
          *root / "vantles" / name / fmt::format("v{}", entry.latest) / download_name;
      if (!dist_entry_exists(source)) continue;
      const fs::path destination = arch_directory / name;
      auto copying = copy_on_pool(source, arch_dir.fd.get(), name, arch_dir.error);  // g++12 temps
      auto [bytes, error] = co_await std::move(copying);
      if (!error.empty()) {
        log->warn("  ⚠️ Failed to copy {}: {}", download_name, error);
        continue;
      }
      log->info("  ✅ Copied: {} -> {} ({} bytes)", download_name, destination.string(), bytes);
      ++binaries_copied;
      total_size += bytes;
      ++stats.count;
      stats.size += bytes;
      stats.vantles.push_back(name);
    }
    by_arch.insert_or_assign(short_name, std::move(stats));
  }

  for (std::string_view index : {"manifest.toml", "checksums.toml"}) {
    const fs::path source = *root / index;
    if (!dist_entry_exists(source)) continue;
    auto copying = copy_on_pool(source, device.target.get(), std::string(index));  // g++12 temps
    (void)co_await std::move(copying);
  }

  log->info("🎉 LiveSpore updated: {} binaries, {} bytes", binaries_copied, total_size);
  std::string body = R"({"success":true,"binaries_copied":)";
  json::write_uint(body, binaries_copied);
  body.append(R"(,"total_size":)");
  json::write_uint(body, total_size);
  body.append(R"(,"by_arch":{)");
  bool first = true;
  for (const auto& [short_name, stats] : by_arch) {
    if (!std::exchange(first, false)) body.push_back(',');
    json::write_string(body, short_name);
    body.push_back(':');
    write_arch_stats(body, stats);
  }
  body.append(R"(},"message":)");
  json::write_string(body, fmt::format("Updated LiveSpore with {} binaries ({} MB)",
                                       binaries_copied, total_size / kMegabyte));
  body.push_back('}');
  co_return HttpResponse::json(200, std::move(body));
}

}  // namespace halvex::api
