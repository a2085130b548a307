// The genome endpoints' store: files named after ids, the in-memory map in front of them, the
// listing of the directory and the ids that must never reach the file system.

#include "servers/api/genome_store.hpp"

#include "base/log_targets.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

namespace fs = std::filesystem;
using genomebin::GenomeBin;

// Each test sets up a StoreFixture, puts genomes in through the store or straight into its
// directory, and compares what get returns, what the files hold and what the listing names. The
// fixture drives the store's coroutines on its own io_context, so a save or get has finished when
// the call returns. A genome the store already knows is answered from memory, so tests delete or
// overwrite its file afterwards to tell which source replied. The order of those steps is
// therefore part of each test.
GenomeBin store_sample(std::string name, std::string version) {
  genomebin::GenomeManifest manifest = genomebin::new_manifest(std::move(name));
  manifest.version = std::move(version);
  GenomeBin genome = genomebin::new_genome_bin(std::move(manifest));
  const std::vector<std::uint8_t> bytes(300, 7);
  EXPECT_TRUE(genomebin::add_binary(genome, genomebin::Arch::X86_64, bytes));
  return genome;
}

std::string store_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void store_write_file(const fs::path& path, const std::string& text) {
  // The temporary stream dies at the end of this statement, so the text is flushed and the file
  // closed before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

// A store over a fresh directory, with the store's own operations run to their end.
struct StoreFixture {
  // Declared first because dir and store are built from it, and so destroyed last.
  test_support::TempDir temp;
  fs::path dir = temp.path() / "genomes";
  GenomeState store{dir};
  boost::asio::io_context io;

  StoreFixture() { fs::create_directory(dir); }

  GenomeStateResult<void> save(std::string id, GenomeBin genome) {
    return test_support::run(io, store.save(std::move(id), std::move(genome)));
  }
  GenomeStateResult<GenomeBin> get(std::string id) {
    return test_support::run(io, store.get(std::move(id)));
  }
  // Sorted because the tests don't rely on the order of list_all. A failed listing is recorded as
  // a test failure and gives an empty vector.
  std::vector<std::string> listed_ids() {
    auto listed = store.list_all();
    EXPECT_TRUE(listed);
    std::vector<std::string> ids;
    if (listed) {
      for (const auto& entry : *listed) ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST(GenomeStore, SavesThePrettyTextAndAnswersFromTheMapOnceKnown) {
  StoreFixture f;
  const GenomeBin first = store_sample("a", "1.0.0");
  ASSERT_TRUE(f.save("a-1.0.0", first));
  const fs::path path = f.dir / "a-1.0.0.genome";
  EXPECT_EQ(f.store.genome_path("a-1.0.0"), path);
  EXPECT_EQ(store_file_text(path), genomebin::to_json_pretty(first).value());

  // Saving again replaces file and entry; the listing holds the id once.
  GenomeBin second = store_sample("a", "1.0.0");
  second.manifest.description = "second";
  ASSERT_TRUE(f.save("a-1.0.0", second));
  EXPECT_EQ(store_file_text(path), genomebin::to_json_pretty(second).value());
  EXPECT_EQ(f.listed_ids(), std::vector<std::string>{"a-1.0.0"});

  // With the file gone, get can only answer from memory, while the listing goes by the directory
  // and no longer names the id.
  fs::remove(path);
  auto got = f.get("a-1.0.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  EXPECT_TRUE(f.listed_ids().empty());
}

TEST(GenomeStore, LoadsFilesPutThereByHandOnceAndListsOnlyGenomeFiles) {
  StoreFixture f;
  const GenomeBin x = store_sample("x", "1.0.0");
  const std::string text = genomebin::to_json_pretty(x).value();
  // Only the last extension counts and its case matters: "a.b.genome" is id "a.b", while ".genome"
  // has no id before the suffix.
  for (const char* name : {"x.genome", "a.b.genome", ".genome", "x.GENOME", "x.genome.bak"}) {
    store_write_file(f.dir / name, text);
  }
  store_write_file(f.dir / "y.genome", "{not a genome");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((f.dir / "fifo.genome").c_str(), 0600), 0);

  test_logs::LogCapture log{std::string(base::log_targets::kApiHandlersGenomeState)};
  EXPECT_EQ(f.listed_ids(), (std::vector<std::string>{"a.b", "x"}));
  std::size_t warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.level == spdlog::level::warn) {
      ++warnings;
      EXPECT_TRUE(line.message.starts_with("Failed to load genome " + f.dir.string()))
          << line.message;
    }
  }
  EXPECT_EQ(warnings, 2u);  // y.genome and the FIFO

  auto got = f.get("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, x);
  store_write_file(f.dir / "x.genome", "changed by hand");
  EXPECT_TRUE(f.get("x"));

  // A file that exists but can't be read as a genome is a Codec error, which keeps it apart from
  // NotFound.
  for (const char* id : {"y", "fifo"}) {
    auto broken = f.get(id);
    ASSERT_FALSE(broken) << id;
    EXPECT_EQ(broken.error().kind, GenomeStateError::Kind::Codec) << id;
  }
}

TEST(GenomeStore, RefusesIdsThatAreNoSinglePathComponent) {
  StoreFixture f;
  const GenomeBin genome = store_sample("x", "1.0.0");
  // A file the bad ids would name if they were used as they are.
  store_write_file(f.temp.path() / "x.genome", genomebin::to_json_pretty(genome).value());
  // From the store's directory "../x" leads to the genome just written, so NotFound can't come
  // from a missing file. The same id gives Io on save.
  for (const char* id : {"../x", "a/b", "..", ".", "", "a\\b"}) {
    auto got = f.get(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().kind, GenomeStateError::Kind::NotFound) << id;
    auto saved = f.save(id, genome);
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().kind, GenomeStateError::Kind::Io) << id;
  }
  // Also catches ids that would stay inside the directory: "" would become ".genome" and ".."
  // would become "...genome".
  EXPECT_TRUE(fs::is_empty(f.dir));
}

TEST(GenomeStore, WithoutItsDirectoryListsNothingAndSavesNothing) {
  StoreFixture f;
  fs::remove(f.dir);
  EXPECT_TRUE(f.listed_ids().empty());
  auto got = f.get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "genome not found: a");
  auto saved = f.save("a", store_sample("a", "1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "genome codec: Failed to write: " + (f.dir / "a.genome").string());
  // A save doesn't create the missing directory.
  EXPECT_FALSE(fs::exists(f.dir));
  auto again = f.get("a");
  EXPECT_FALSE(again) << "a failed save leaves the map unchanged";
}

}  // namespace
}  // namespace halvex::api
