#include "host/trusted_graph_signers.hpp"

#include "base/encoding.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/unique_fd.hpp"
#include "host/env_settings.hpp"
#include "host/system_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnvVariable = "HALVEX_TRUSTED_GRAPH_SIGNERS";
constexpr const char* kFileName = "trusted_graph_signers";
// Far more than any real list of signers; a larger file is no list of keys.
constexpr std::size_t kMaxFileSize = 64 * 1024;

std::shared_ptr<spdlog::logger> trusted_graph_signers_logger() {
  return base::module_logger(base::log_targets::kHostTrustedGraphSigners);
}

std::optional<GraphSignerKey> key_from_hex(std::string_view text) {
  GraphSignerKey key{};
  if (!base::hex_decode_exact(text, key)) return std::nullopt;
  return key;
}

void add_once(std::vector<GraphSignerKey>& keys, const GraphSignerKey& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// Adds the key an entry holds, or warns about `where` it stands. The entry's text is never
// logged: someone may have pasted a private key where a public one belongs.
void add_entry(std::vector<GraphSignerKey>& keys, std::string_view entry,
               const std::string& where) {
  if (auto key = key_from_hex(entry)) {
    add_once(keys, *key);
    return;
  }
  trusted_graph_signers_logger()->warn(
      "Skipping {}: not an Ed25519 public key of 64 hexadecimal digits", where);
}

void add_env_keys(std::vector<GraphSignerKey>& keys) {
  const auto value = env_text(kEnvVariable);
  if (!value) return;
  constexpr std::string_view kSeparators = ", \t\r\n\v\f";
  std::string_view rest = *value;
  std::size_t position = 0;
  while (true) {
    const std::size_t begin = rest.find_first_not_of(kSeparators);
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(kSeparators), rest.size());
    ++position;
    add_entry(keys, rest.substr(0, end), fmt::format("entry {} of {}", position, kEnvVariable));
    rest.remove_prefix(end);
  }
}

// The file's text, or none when it is absent or must not be trusted (with a warning then).
std::optional<std::string> read_signers_file(const fs::path& path) {
  const auto log = trusted_graph_signers_logger();
  // O_NONBLOCK: a FIFO put in the file's place must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      log->warn("Ignoring {}: {}", base::path_text(path),
                std::error_code(error, std::generic_category()).message());
    }
    return std::nullopt;
  }
  const base::UniqueFd closer(fd);

  // The checks look at the file that was opened, so it cannot be swapped after them.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    log->warn("Ignoring {}: {}", base::path_text(path),
              std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    log->warn("Ignoring {}: not a regular file", base::path_text(path));
    return std::nullopt;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log->warn("Ignoring {}: group or others can write to it", base::path_text(path));
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxFileSize) {
    log->warn("Ignoring {}: larger than {} bytes", base::path_text(path), kMaxFileSize);
    return std::nullopt;
  }

  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxFileSize) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      log->warn("Ignoring {}: {}", base::path_text(path),
                std::error_code(errno, std::generic_category()).message());
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // The file grew past the bound while it was read.
  log->warn("Ignoring {}: larger than {} bytes", base::path_text(path), kMaxFileSize);
  return std::nullopt;
}

void add_file_keys(std::vector<GraphSignerKey>& keys) {
  const auto config_dir = resolve_config_dir();
  if (!config_dir) return;
  const fs::path path = *config_dir / kFileName;
  const auto text = read_signers_file(path);
  if (!text) return;
  std::string_view rest = *text;
  std::size_t line_number = 0;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    ++line_number;
    const std::string_view entry = base::trim_unicode_white_space(line);
    if (entry.empty() || entry.front() == '#') continue;
    add_entry(keys, entry, fmt::format("line {} of {}", line_number, base::path_text(path)));
  }
}

}  // namespace

std::vector<GraphSignerKey> trusted_graph_signer_keys() {
  std::vector<GraphSignerKey> keys;
  add_env_keys(keys);
  add_file_keys(keys);
  return keys;
}

}  // namespace halvex::host
