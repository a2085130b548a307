/*
 * Reads small system text files whole and takes them apart without locale or stream rules. Text
 * from read_text_file is split into lines and fields, and the number parsers accept a field only
 * when all of it is a number. scan_meminfo_kb joins these steps for one file format. The field
 * functions return views into the caller's text, which must outlive them.
 */
#include "host/internal/proc_text.hpp"

#include "base/unicode_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/errc.hpp>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace halvex::host::internal {

namespace {

boost::system::error_code last_os_error() { return {errno, boost::system::system_category()}; }

}  // namespace

boost::system::result<std::string> read_text_file(const std::filesystem::path& path) {
  // Plain descriptors rather than a stream: the caller reports the operating system's own error
  // text, which a stream does not keep.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The error is taken before close, which may overwrite errno.
      const auto error = last_os_error();
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Checked once on the whole text, because a multi-byte character can straddle two 8192-byte
  // reads.
  if (!base::is_valid_utf8(text)) {
    return boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence);
  }
  return text;
}

// start is npos between fields and otherwise the offset where the open field began. For "a  b" the
// field "a" closes at offset 1, "b" opens at 3 and is added after the loop, as no space follows
// it.
std::vector<std::string_view> unicode_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = base::decode_utf8_at(text, at);
    const bool space = decoded.valid && base::is_unicode_white_space(decoded.code_point);
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += decoded.length;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only one sign is dropped: "++5" leaves "+5", which from_chars refuses, as it does "-5" for an
  // unsigned type.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that is no digit, so "12kB" parses as 12 with ptr at
  // the "k" and is refused here.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

MeminfoKb scan_meminfo_kb(std::string_view text, UnparsedFigure unparsed) {
  MeminfoKb figures;
  for_each_line(text, [&](std::string_view line) {
    std::uint64_t* figure = nullptr;
    if (line.starts_with("MemTotal:")) {
      figure = &figures.total;
    } else if (line.starts_with("MemAvailable:")) {
      figure = &figures.available;
    } else {
      return;
    }
    // The key is field 0: "MemTotal:  16384 kB" gives "16384" as fields[1]. A line with the key
    // alone leaves the figure as it was, even under kZero.
    const auto fields = unicode_fields(line);
    if (fields.size() < 2) return;
    if (const auto value = parse_unsigned(fields[1])) {
      *figure = *value;
    } else if (unparsed == UnparsedFigure::kZero) {
      *figure = 0;
    }
  });
  return figures;
}

std::optional<double> parse_decimal_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this test "+-5" would pass as -5 and "--5" as
  // 5.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (body.find_first_of("xX(") != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace halvex::host::internal
