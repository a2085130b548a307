#include "base/file_replace.hpp"

#include "base/outside_file.hpp"
#include "base/plain_name.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {
namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A name of `length` bytes of two-byte characters (one "x" first when the length is odd), so that
// a cut may fall inside a character.
std::string name_of_length(std::size_t length) {
  std::string name = length % 2 == 1 ? "x" : "";
  while (name.size() < length) name += "\xC3\xA9";
  return name;
}

// Each atomic writer's temporary file fits beside any name that fits: every name up to the
// longest a file may have is written, a longer one is refused, and no temporary file stays.
TEST(AtomicWriters, WriteEveryNameThatFitsAndRefuseTheRest) {
  test_support::TempDir dir;
  using Writer = std::function<int(const fs::path&, std::string_view)>;
  const struct {
    std::string label;
    Writer write;
  } writers[] = {
      {"replace_file", [](const fs::path& path,
                          std::string_view bytes) { return replace_file(path, bytes).value(); }},
      {"replace_file with a mode",
       [](const fs::path& path, std::string_view bytes) {
         return replace_file(path, bytes, fs::perms::owner_read | fs::perms::owner_write).value();
       }},
      {"write_outside_file",
       [](const fs::path& path, std::string_view bytes) {
         auto written = write_outside_file(path, bytes, {0644, Links::refuse});
         return written ? 0 : written.error().io.value();
       }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.label);
    const fs::path place = dir.path() / writer.label;
    fs::create_directory(place);
    std::vector<std::string> expected;
    for (std::size_t length = 230; length <= kMaxFileNameBytes + 1; ++length) {
      SCOPED_TRACE(length);
      const std::string name = name_of_length(length);
      // Written twice: once new, once over the file the first write left.
      for (const std::string bytes : {"first", "second"}) {
        const int error = writer.write(place / name, bytes);
        if (length <= kMaxFileNameBytes) {
          EXPECT_EQ(error, 0) << std::generic_category().message(error);
          EXPECT_EQ(content_of(place / name), bytes);
        } else {
          EXPECT_EQ(error, ENAMETOOLONG);
        }
      }
      if (length <= kMaxFileNameBytes) expected.push_back(name);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(place)) {
      left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

}  // namespace
}  // namespace halvex::base
