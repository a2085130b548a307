/*
 * Tests the two parts that read signal files from disk: the scan that lists signal graphs, and the
 * conversion of signal_tools.toml to JSON. scan_signal_graphs looks in the signals directory under
 * the path it is given, and signal_rows turns its entries into JSON rows.
 * read_signal_tools_document takes the graphs directory and reads the config directory beside it,
 * which the SignalToolsDocument fixture lays out in a temporary directory. A failed scan yields an
 * empty list, whereas a failed read yields an error with its cause.
 */
#include "handlers/signal/signal_handlers.hpp"

#include "support/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace halvex::signal_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Keeps the order of the entries, so comparing the names also checks the sorting.
std::vector<std::string> names_of(const std::vector<SignalGraphEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

TEST(ScanSignalGraphs, TakesTierFilesOnlyAndSortsThemByName) {
  test_support::TempDir dir;
  const fs::path signals = dir.path() / "signals";
  fs::create_directories(signals / "sub");
  // Seven of these are passed over: they lack the underscore, the exact lower-case ".toml" ending,
  // or one of the known tiers in lower case.
  for (const char* file :
       {"README.md", "tower.toml", "Tower_x.toml", "tower_x.TOML", "tower_x.toml.bak",
        "foo_bar.toml", ".toml", "tower_x_y.toml", "tower_a.b.toml", "tower_.toml", "tower_ab.toml",
        "tower_a_b.toml", "tower_a.toml", "node_a.toml", "meta_a.toml", "braid_z.toml"}) {
    std::ofstream(signals / file) << "";
  }
  // Would be listed if the scan went into subdirectories.
  std::ofstream(signals / "sub" / "tower_sub.toml") << "";
  // Neither a directory nor a dangling link is told apart from a file here.
  fs::create_directory(signals / "node_x.toml");
  // The link is listed as "meta.x" although it leads nowhere, so being listed does not mean that
  // the graph can be opened.
  fs::create_symlink(dir.path() / "nowhere", signals / "meta_x.toml");

  const auto entries = scan_signal_graphs(dir.path());
  // Names sort by byte value, where "." comes before "_" and "_" before the lower-case letters:
  // hence tower.a.b, tower.a_b, tower.ab.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"braid.z", "meta.a", "meta.x", "node.a",
                                                         "node.x", "tower.", "tower.a", "tower.a.b",
                                                         "tower.a_b", "tower.ab", "tower.x_y"}));
  // The stem is split at its first underscore only, so "tower_x_y" gives tier "tower" and signal
  // "x_y".
  const SignalGraphEntry x_y{"tower.x_y", "tower", "x_y", (signals / "tower_x_y.toml").string()};
  EXPECT_EQ(entries.back(), x_y);
  // Index 5 is "tower.", from the file with nothing after the underscore: the empty signal name is
  // kept.
  EXPECT_EQ(entries[5].signal, "");

  EXPECT_EQ(
      bj::serialize(signal_rows(std::vector<SignalGraphEntry>{x_y})),
      R"([{"graph":")" + x_y.graph + R"(","name":"tower.x_y","signal":"x_y","tier":"tower"}])");
}

TEST(ScanSignalGraphs, MissingOrUnreadableDirectoryListsNothing) {
  test_support::TempDir dir;
  // The signals directory does not exist yet at this point.
  EXPECT_TRUE(scan_signal_graphs(dir.path()).empty());
  // Now the name exists but is a regular file, so opening it as a directory fails, and that too
  // must give an empty list.
  std::ofstream(dir.path() / "signals") << "not a directory";
  EXPECT_TRUE(scan_signal_graphs(dir.path()).empty());
}

TEST(ScanSignalGraphs, StemThatIsNotUtf8IsSkipped) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "signals");
  // The byte 0xFF cannot occur in valid UTF-8. Its neighbour "nest_ok.toml" shows that one bad
  // name does not end the scan.
  std::ofstream(dir.path() / "signals" / "nest_\xff.toml") << "";
  std::ofstream(dir.path() / "signals" / "nest_ok.toml") << "";
  EXPECT_EQ(names_of(scan_signal_graphs(dir.path())), (std::vector<std::string>{"nest.ok"}));
}

// The graphs directory is created up front because the document is reached through it by way of
// "..", which resolves only if that directory exists.
class SignalToolsDocument : public ::testing::Test {
 protected:
  SignalToolsDocument() {
    graphs_ = dir_.path() / "graphs";
    fs::create_directories(graphs_);
  }
  // The same file that the reader finds as graphs/../config/signal_tools.toml, spelled without the
  // "..".
  fs::path location() const { return dir_.path() / "config" / "signal_tools.toml"; }
  // Opening the stream truncates the file, so each text replaces the one before it.
  void write(const std::string& text) {
    fs::create_directories(dir_.path() / "config");
    std::ofstream(location(), std::ios::binary) << text;
  }

  test_support::TempDir dir_;
  fs::path graphs_;
};

TEST_F(SignalToolsDocument, ConvertsTheWholeDocument) {
  // JSON has no NaN or infinity, so both become null. Dates and times have no JSON type either and
  // are wrapped in an object with one marker key. Keys come out sorted: "when" is first in the
  // TOML text but last in the result.
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", "{}"},
      {"# only a comment\n", "{}"},
      {"a = nan\nb = -inf\nc = 1.5\nd = 7\ne = true\nf = \"x\"\n",
       R"({"a":null,"b":null,"c":1.5E0,"d":7,"e":true,"f":"x"})"},
      {"when = 1979-05-27T07:32:00Z\nday = 1979-05-27\nat = 07:32:00.5\n",
       R"({"at":{"$__toml_private_datetime":"07:32:00.5"},)"
       R"("day":{"$__toml_private_datetime":"1979-05-27"},)"
       R"("when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})"},
      {"[[tools]]\nname = \"t\"\n[tools.args]\nk = [1, \"two\"]\n",
       R"({"tools":[{"args":{"k":[1,"two"]},"name":"t"}]})"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto document = read_signal_tools_document(graphs_);
    ASSERT_TRUE(document) << c.text << document.error().full();
    EXPECT_EQ(bj::serialize(*document), c.json) << c.text;
  }
}

TEST_F(SignalToolsDocument, FailuresNameWhatWentWrong) {
  // The path in the message keeps its ".." unresolved, so it is built the same way here instead of
  // with location().
  const std::string missing =
      "signal_tools.toml not found at " + (graphs_ / "../config/signal_tools.toml").string();
  const auto absent = read_signal_tools_document(graphs_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), missing);

  // A file that is there but cannot be read answers one text, the reading error beneath it.
  const struct {
    const char* what;
    // Puts the unreadable thing in the file's place. An ASSERT inside the lambda returns from the
    // lambda alone, so the loop still goes on to the read.
    std::function<void()> make;
    const char* cause;
  } unreadable[] = {
      {"a directory", [&] { fs::create_directories(location()); }, "Is a directory (os error 21)"},
      // A FIFO in the file's place is refused at once, not waited on.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(location().c_str(), 0600), 0); }, "not a regular file"},
      {"bytes that are not UTF-8", [&] { write("a = \"\xff\"\n"); },
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : unreadable) {
    // What the previous case left may be a directory or a FIFO. mkfifo fails on an existing path,
    // and write could not open a directory as a file.
    fs::remove_all(location());
    c.make();
    const auto read = read_signal_tools_document(graphs_);
    ASSERT_FALSE(read) << c.what;
    // message() is only the outermost text, while full() below adds the cause after it.
    EXPECT_EQ(read.error().message(), "Failed to read signal_tools.toml") << c.what;
    EXPECT_EQ(read.error().full(), std::string("Failed to read signal_tools.toml: ") + c.cause)
        << c.what;
  }
  // Clears the last unreadable file before the parse cases write their own.
  fs::remove_all(location());

  // Both texts are readable UTF-8 but invalid TOML: a key without a value, and the same table
  // defined twice.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"a = \n", "Failed to parse signal_tools.toml"},
      {"[t]\n[t]\n", "Failed to parse signal_tools.toml"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto document = read_signal_tools_document(graphs_);
    ASSERT_FALSE(document) << c.text;
    EXPECT_EQ(document.error().message(), c.message) << c.text;
    // The cause stays beneath for the log, never in the client's message.
    EXPECT_NE(document.error().full(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace halvex::signal_handlers
