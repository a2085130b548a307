#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvex::test_support {

// A fresh private directory (mode 0700) for one test, removed with everything in it at the end.
// Its path is short enough for Unix socket names inside it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory, as text.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace halvex::test_support
