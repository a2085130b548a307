/*
 * Sets up what others may leave at a path, such as FIFOs, links, directories and oversized files,
 * and checks how reading, streaming, opening for writing and whole-file writing answer it. A
 * refusal comes back as an error with an io code and a reason, and the tables expect either an
 * errno value or 0 with a fixed reason or some text. After refused writes the tests also look
 * behind the links, where nothing may have changed. The last test covers names alone, without
 * touching the disk.
 */
#include "base/outside_file.hpp"
#include "base/plain_name.hpp"
#include "base/toml_text.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the next call can read the text
  // back. An existing file is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

// googletest builds a new fixture object for each test, so each gets its own dir_ and names used
// in one cannot meet those of another.
class OutsideFileTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  fs::path at(const char* name) const { return dir_.path() / name; }
};

// Every kind of file that someone else can leave where a file is expected is refused at once
// with its reason; none of them blocks or fills memory.
TEST_F(OutsideFileTest, RefusesWhatIsNotASmallRegularFile) {
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a plain
  // read of either would never finish.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero"));
  fs::create_directory(at("dir"));
  fs::create_symlink(at("missing"), at("dangling"));
  write(at("big"), std::string(101, 'x'));
  write(at("target"), "fine");
  fs::create_symlink(at("target"), at("link"));

  const struct {
    const char* name;
    OutsideFile rules;
    std::string reason;
    int errno_value;
  } cases[] = {
      {"fifo", {}, "not a regular file", 0},
      {"zero", {}, "not a regular file", 0},
      {"dir", {}, "", EISDIR},
      {"dangling", {}, "", ENOENT},
      {"missing", {}, "", ENOENT},
      {"big", {100, Links::follow}, "larger than 100 bytes", 0},
      {"link", {kOutsideFileCap, Links::refuse}, "", ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_outside_file(at(c.name), c.rules);
    ASSERT_FALSE(read);
    // With an errno value the wording only has to be there; with 0 the reason is fixed text and is
    // compared in full.
    if (c.errno_value != 0) {
      EXPECT_EQ(read.error().io.value(), c.errno_value);
      EXPECT_FALSE(read.error().reason.empty());
    } else {
      EXPECT_EQ(read.error().reason, c.reason);
    }
  }
}

TEST_F(OutsideFileTest, ReadsARegularFileUpToItsCapAndFollowsLinksWhenAsked) {
  write(at("exact"), std::string(100, 'y'));
  write(at("target"), "fine");
  fs::create_symlink(at("target"), at("link"));
  // The cap is inclusive: 100 bytes pass here, while 101 are refused in the test before.
  auto exact = read_outside_file(at("exact"), {100, Links::refuse});
  ASSERT_TRUE(exact) << exact.error().reason;
  EXPECT_EQ(*exact, std::string(100, 'y'));
  auto linked = read_outside_file(at("link"));
  ASSERT_TRUE(linked) << linked.error().reason;
  EXPECT_EQ(*linked, "fine");
}

// Streamed, a file is refused as a whole read refuses it, but no size bounds it.
TEST_F(OutsideFileTest, StreamsARegularFileOfAnySizeAndRefusesTheRest) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("dir"));
  write(at("target"), "fine");
  fs::create_symlink(at("target"), at("link"));
  const std::size_t size = kOutsideFileCap + 40000;
  write(at("big"), "");
  // Extending the empty file fills it with zero bytes, which takes it 40000 bytes past the cap
  // without building a large string in memory.
  fs::resize_file(at("big"), size);

  std::size_t seen = 0;
  bool all_zero = true;
  auto streamed = stream_outside_file(at("big"), Links::refuse, [&](std::string_view piece) {
    seen += piece.size();
    all_zero = all_zero && piece.find_first_not_of('\0') == std::string_view::npos;
  });
  ASSERT_TRUE(streamed) << streamed.error().reason;
  EXPECT_EQ(seen, size);
  EXPECT_TRUE(all_zero);

  std::string linked;
  ASSERT_TRUE(stream_outside_file(at("link"), Links::follow,
                                  [&](std::string_view piece) { linked.append(piece); }));
  EXPECT_EQ(linked, "fine");

  const struct {
    const char* name;
    Links links;
    std::string reason;
    int errno_value;
  } refused[] = {
      {"fifo", Links::follow, "not a regular file", 0},
      {"dir", Links::follow, "", EISDIR},
      {"missing", Links::follow, "", ENOENT},
      {"link", Links::refuse, "", ELOOP},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Shows that the refusal comes before a single piece is handed over, so a caller has no
    // partial content to undo.
    bool taken = false;
    auto read = stream_outside_file(at(c.name), c.links, [&](std::string_view) { taken = true; });
    ASSERT_FALSE(read);
    EXPECT_FALSE(taken);
    if (c.errno_value != 0) {
      EXPECT_EQ(read.error().io.value(), c.errno_value);
    } else {
      EXPECT_EQ(read.error().reason, c.reason);
    }
  }
}

// A file that grows while it is streamed is not followed past the size it had when opened.
TEST_F(OutsideFileTest, AStreamedFileThatGrowsMeanwhileIsRefused) {
  write(at("growing"), std::string(100000, 'g'));
  bool grown = false;
  auto read = stream_outside_file(at("growing"), Links::refuse, [&](std::string_view) {
    // The callback appends 100000 bytes on its first call only, while the stream is still under
    // way. The file then holds twice the size it had when opened.
    if (!grown) std::ofstream(at("growing"), std::ios::app) << std::string(100000, 'h');
    grown = true;
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, "changed while it was read");
}

// A failed read is returned as its reason in angle brackets, so a comparison with the expected
// text fails and shows why.
std::string content_of(const fs::path& path) {
  auto read = read_outside_file(path);
  return read ? *read : "<" + read.error().reason + ">";
}

// What someone else can put at the name of a file halvex writes: nothing blocks, nothing is
// written or truncated through a link, and only a regular file is taken.
TEST_F(OutsideFileTest, OpensForWritingOnlyARegularFileAtItsOwnName) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(at("read-fifo").c_str(), 0600), 0);
  // A FIFO that someone holds open for reading opens; it is still no file.
  const UniqueFd reader(::open(at("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  write(at("victim"), "keep");
  fs::create_symlink(at("victim"), at("link"));
  fs::create_symlink("/dev/null", at("null-link"));
  fs::create_directory(at("dir"));
  fs::create_directory(at("real-logs"));
  fs::create_directory_symlink(at("real-logs"), at("logs"));

  // Opening a FIFO for writing without waiting fails with ENXIO when nobody reads it. With a
  // reader the open succeeds, so read-fifo has to be refused by its file type, and its code is 0.
  const struct {
    const char* name;
    OutsideWrite rules;
    std::string reason;
    int errno_value;
  } cases[] = {
      {"fifo", {}, "not a regular file", ENXIO},
      {"read-fifo", {}, "not a regular file", 0},
      {"link", {}, "", ELOOP},
      {"null-link", {}, "", ELOOP},
      {"dir", {}, "", EISDIR},
      {"logs/out.log", {0666, Links::refuse}, "", ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_outside_file_for_writing(at(c.name), c.rules);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().io.value(), c.errno_value);
    if (c.reason.empty()) {
      EXPECT_FALSE(opened.error().reason.empty());
    } else {
      EXPECT_EQ(opened.error().reason, c.reason);
    }
  }
  // Opening through the link with truncation would have emptied victim even if nothing was
  // written, so its text is the proof. The empty directory shows the same for a link among the
  // parent directories.
  EXPECT_EQ(content_of(at("victim")), "keep");
  EXPECT_TRUE(fs::is_empty(at("real-logs")));
}

TEST_F(OutsideFileTest, WritingCreatesOrTruncatesAndFollowsADirectoryLinkWhenAsked) {
  write(at("old"), "an older and much longer text");
  fs::create_directory(at("real-logs"));
  fs::create_directory_symlink(at("real-logs"), at("logs"));
  // The old text is longer than what is written, so finding exactly "new" shows truncation and not
  // just overwriting. The second name does not exist yet, and the third has a directory link on
  // its way, which Links::follow allows.
  for (const char* name : {"old", "new", "logs/out.log"}) {
    SCOPED_TRACE(name);
    auto opened = open_outside_file_for_writing(at(name), {0600, Links::follow});
    ASSERT_TRUE(opened) << opened.error().reason;
    ASSERT_EQ(::write(opened->get(), "new", 3), 3);
    // Blocking once open, as a child's standard stream expects it.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec keeps the descriptor from passing by accident into a program started later.
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(content_of(at(name)), "new");
  }
  EXPECT_EQ(fs::status(at("new")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(content_of(at("real-logs") / "out.log"), "new");
}

// A whole file written where others may have put something: refused as the open for writing
// refuses it, and otherwise replaced in one step, so that a hard link someone made to the old
// file keeps what it had and nothing is left half-written or beside it.
TEST_F(OutsideFileTest, WritingAWholeFileReplacesItOrRefusesWhatIsAtItsName) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  write(at("victim"), "keep");
  fs::create_symlink(at("victim"), at("link"));
  fs::create_directory(at("dir"));
  fs::create_directory(at("real-logs"));
  fs::create_directory_symlink(at("real-logs"), at("logs"));
  // Two codes differ from those of the open for writing: a FIFO without a reader gives 0 instead
  // of ENXIO, and a directory gives 0 instead of EISDIR. Links still give ELOOP.
  const struct {
    const char* name;
    OutsideWrite rules;
    int errno_value;
  } refused[] = {
      {"fifo", {}, 0},
      {"link", {}, ELOOP},
      {"dir", {}, 0},
      {"logs/out.log", {0666, Links::refuse}, ELOOP},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto written = write_outside_file(at(c.name), "new", c.rules);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().io.value(), c.errno_value);
    EXPECT_FALSE(written.error().reason.empty());
  }
  EXPECT_EQ(content_of(at("victim")), "keep");
  EXPECT_TRUE(fs::is_empty(at("real-logs")));

  // Both are now names of one file. Writing in place through hard would change victim as well;
  // putting a new file at that name leaves victim as it was.
  fs::create_hard_link(at("victim"), at("hard"));
  for (const char* name : {"hard", "fresh"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write_outside_file(at(name), "the new text", {0600, Links::refuse}));
    EXPECT_EQ(content_of(at(name)), "the new text");
    EXPECT_EQ(fs::status(at(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(content_of(at("victim")), "keep");
  // The complete listing would show a temporary file left behind. It is sorted because directory
  // iteration has no set order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "fifo", "fresh", "hard", "link", "logs",
                                             "real-logs", "victim"}));
}

TEST_F(OutsideFileTest, ConfigurationFilesAreReadAsOutsideFiles) {
  ASSERT_EQ(::mkfifo(at("fifo.toml").c_str(), 0600), 0);
  auto read = read_utf8_file(at("fifo.toml").string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "not a regular file");
}

TEST(PlainName, RefusesNamesThatLeaveTheirDirectoryOrHoldControlCharacters) {
  // The explicit length of 3 keeps the zero byte, where a string built from the literal alone
  // would end after the a.
  const std::vector<std::string> refused = {"",      ".",
                                            "..",    "../../../ESCAPED",
                                            "a/b",   "/abs",
                                            "a\\b",  std::string("a\0b", 3),
                                            "./a5",  "x\n",
                                            "\tx",   "x\x1b[1m",
                                            "x\x7f", std::string(256, 'n')};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_plain_name(name));
    auto problem = plain_name_problem("vantle_name", name);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("vantle_name"), std::string::npos);
  }
  // A name as long as a file name may be is plain; one byte more and it names no file.
  EXPECT_EQ(*plain_name_problem("vantle_name", std::string(256, 'n')),
            "Invalid vantle_name \"" + std::string(256, 'n') +
                "\": not a plain name (longer than the 255 bytes a file name may hold)");
  // Three dots are an ordinary name although one or two are not, and é is accepted as bytes
  // outside ASCII. The last name has 255 bytes, one fewer than the refused one.
  for (const std::string& name : std::vector<std::string>{"ferrox", "a.b", "...", "ferrox-1_2",
                                                          "véga", std::string(255, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_plain_name(name));
    EXPECT_FALSE(plain_name_problem("vantle_name", name));
  }
}

}  // namespace
}  // namespace halvex::base
