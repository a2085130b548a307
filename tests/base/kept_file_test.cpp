// The writer and the reader of a file halvex keeps for itself agree on one cap: nothing larger is
// written, the file is read back whole, and one that cannot be read back is set aside beside
// itself with a warning instead of being replaced unseen.

#include "base/kept_file.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvex::base {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `dir` other than `kept`, which set_aside gave them.
std::vector<fs::path> set_aside_in(const fs::path& dir, const fs::path& kept) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(kept.filename().string() + ".unreadable-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(KeptFile, NothingPastTheCapIsWrittenAndWhatIsWrittenReadsBackWhole) {
  test_support::TempDir dir;
  const KeptFile file{dir.file("kept.json"), 8, "Kept file"};
  test_logs::LogCapture log("kept");
  auto logger = module_logger("kept");
  EXPECT_EQ(read_kept_file(file, *logger), std::nullopt) << "no file yet, and no word";
  EXPECT_TRUE(log.lines().empty());

  EXPECT_FALSE(write_kept_file(file, "12345678"));
  EXPECT_EQ(write_kept_file(file, "123456789"), std::errc::file_too_large);
  EXPECT_EQ(read_kept_file(file, *logger), "12345678") << "the last file stays";
  EXPECT_TRUE(log.lines().empty());
}

TEST(KeptFile, OneThatCannotBeReadBackIsSetAsideWithAWarning) {
  test_support::TempDir dir;
  const KeptFile file{dir.file("kept.json"), 8, "Kept file"};
  test_logs::LogCapture log("kept");
  auto logger = module_logger("kept");
  struct Case {
    const char* name;
    void (*plant)(const fs::path&);
    const char* reason;
  };
  const Case cases[] = {
      {"too large", [](const fs::path& at) { std::ofstream(at) << "123456789"; },
       "larger than 8 bytes"},
      {"a FIFO", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }, "not a regular file"},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    c.plant(file.path);
    EXPECT_EQ(read_kept_file(file, *logger), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.path)));
    const auto aside = set_aside_in(dir.path(), file.path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "Kept file at " + file.path.string() +
                                                 " cannot be read back (" + c.reason +
                                                 "): set aside as " + aside.front().string()),
              1u)
        << (log.lines().empty() ? "" : log.lines().front().message);
    fs::remove_all(aside.front());
  }

  // What parses as nothing the reader knows is set aside by the reader's caller the same way.
  std::ofstream(file.path) << "[{";
  ASSERT_EQ(read_kept_file(file, *logger), "[{");
  set_aside_kept_file(file, "it does not parse", *logger);
  const auto aside = set_aside_in(dir.path(), file.path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside.front()), "[{");
}

}  // namespace
}  // namespace halvex::base
