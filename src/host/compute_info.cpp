#include "host/compute_info.hpp"

#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/proc_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvex::host {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string compute_gate_id_from_env() {
  if (auto gate = host::env_text("HALVEX_GATE_ID")) return std::move(*gate);
  if (auto host = host::env_text("HOSTNAME")) return std::move(*host);
  return "unknown";
}

namespace {

using internal::for_each_line;
using internal::parse_unsigned;

// The whole file as text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(content).str();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The white-space-separated field at `index` of `line`.
std::optional<std::string_view> field(std::string_view line, std::size_t index) {
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && is_ascii_space(line[at])) ++at;
    if (at == line.size()) return std::nullopt;
    std::size_t end = at;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    if (index == 0) return line.substr(at, end - at);
    --index;
    at = end;
  }
}

constexpr std::string_view kModelPrefix = "Model:";

std::optional<GpuInfo> probe_gpu(const fs::path& entry, const fs::path& root,
                                 const std::string& gate_id) {
  const auto information = read_text(entry / "information");
  if (!information) return std::nullopt;

  GpuInfo gpu;
  gpu.name = "NVIDIA GPU";
  for_each_line(*information, [&](std::string_view line) {
    if (line.starts_with(kModelPrefix)) {
      gpu.name = std::string(base::trim_unicode_white_space(line.substr(kModelPrefix.size())));
    }
  });

  const std::string device = base::utf8_lossy(entry.filename().native());
  const auto vram = read_text(root / "sys/bus/pci/devices" / device / "mem_info_vram_total");
  if (vram) {
    if (const auto bytes = parse_unsigned(base::trim_unicode_white_space(*vram))) {
      gpu.vram_mb = *bytes >> 20;
    }
  }
  gpu.gate_id = gate_id;
  return gpu;
}

}  // namespace

std::uint64_t read_ram_gb(const fs::path& root) {
  const auto text = read_text(root / "proc/meminfo");
  if (!text) return 0;
  std::optional<std::uint64_t> kilobytes;
  bool found = false;
  for_each_line(*text, [&](std::string_view line) {
    if (found || !line.starts_with("MemTotal:")) return;
    found = true;
    if (const auto figure = field(line, 1)) kilobytes = parse_unsigned(*figure);
  });
  return kilobytes ? *kilobytes >> 20 : 0;
}

std::uint64_t read_cpu_count(const fs::path& root) {
  const auto text = read_text(root / "proc/cpuinfo");
  if (!text) return 1;
  std::uint64_t count = 0;
  for_each_line(*text, [&](std::string_view line) {
    if (line.starts_with("processor")) ++count;
  });
  return count;
}

namespace {

// The first run of non-white-space characters in `text` (White_Space in the Unicode sense); none
// when there is none. `text` is valid UTF-8.
std::optional<std::string_view> first_unicode_field(std::string_view text) {
  std::size_t at = 0;
  auto white_at = [&](std::size_t pos) {
    const auto decoded = base::decode_utf8_at(text, pos);
    return std::pair{base::is_unicode_white_space(decoded.code_point), decoded.length};
  };
  while (at < text.size()) {
    const auto [white, length] = white_at(at);
    if (!white) break;
    at += length;
  }
  if (at == text.size()) return std::nullopt;
  std::size_t end = at;
  while (end < text.size()) {
    const auto [white, length] = white_at(end);
    if (white) break;
    end += length;
  }
  return text.substr(at, end - at);
}

// A decimal floating-point number and nothing else: an optional sign, digits with an optional
// point and exponent, or "inf", "infinity" and "nan" in any case. Hexadecimal forms and the
// "nan(...)" payload form are refused.
std::optional<double> parse_decimal_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (body.find_first_of("xX(") != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

double read_load_average_1m(const fs::path& root) {
  const auto text = read_text(root / "proc/loadavg");
  if (!text) return 0.0;
  const auto first = first_unicode_field(*text);
  if (!first) return 0.0;
  const auto load = parse_decimal_float(*first);
  if (!load) return 0.0;
  const std::uint64_t processors = read_cpu_count(root);
  if (processors == 0) return 0.0;
  const double share = *load / static_cast<double>(processors);
  return std::isnan(share) ? 1.0 : std::min(share, 1.0);
}

ComputeInfo probe_local_hardware(const std::string& gate_id, const fs::path& root) {
  ComputeInfo info;
  std::error_code ec;
  fs::directory_iterator entries(root / "proc/driver/nvidia/gpus", ec);
  // A directory that cannot be listed means no GPUs; an error while listing ends the list with
  // the GPUs found so far.
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (auto gpu = probe_gpu(entries->path(), root, gate_id)) info.gpus.push_back(std::move(*gpu));
  }
  info.ram_gb = read_ram_gb(root);
  info.cpu_cores = read_cpu_count(root);
  return info;
}

}  // namespace halvex::host
