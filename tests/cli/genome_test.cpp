/*
 * Runs the genome subcommands in-process against real files in a temporary directory that the
 * fixture gives each test. Every call goes through run_genome, which hands one argument struct to
 * run_genome_command and keeps the outcome beside the text printed. What a build wrote is read
 * back with genomebin::from_file, or fed to the verify, info, list and compose commands, so within
 * a test the build has to come before the steps that use its file.
 */
#include "cli/modes/genome.hpp"

#include "packaging/genomebin/genomebin.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
using genomebin::Arch;

struct GenomeRun {
  base::Result<void> result;
  std::string printed;
};

// A template, so that the build, compose, verify, info and list structs all take this one route.
// The printed text is kept also when the command fails.
template <class Args>
GenomeRun run_genome(Args args) {
  std::ostringstream out;
  auto result = run_genome_command({std::move(args)}, out);
  return {std::move(result), out.str()};
}

std::string genome_file_text(const fs::path& path) {
  // Binary mode keeps the bytes as they were written. A file that cannot be opened reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class GenomeCommand : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) const { return dir_.path() / name; }
  void write(std::string_view name, std::string_view content) const {
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before a command reads it.
    std::ofstream(path(name)) << content;
  }
  test_support::TempDir dir_;
};

TEST_F(GenomeCommand, BuildFillsTheManifestFromItsOptions) {
  write("b1", "first binary");
  write("b2", "second binary");
  GenomeBuildArgs args;
  // The binaries are set in the opposite order to the one the manifest is expected to list. Name,
  // version and description stay unset, so the checks below see their defaults.
  args.binary_aarch64 = path("b2");
  args.binary_x86_64 = path("b1");
  args.output = path("out.genome");
  ASSERT_TRUE(run_genome(args).result);
  const auto genome = genomebin::from_file(args.output).value();
  EXPECT_EQ(genome.manifest.name, "vantle");
  EXPECT_EQ(genome.manifest.version, "1.0.0");
  EXPECT_EQ(genome.manifest.description, "");
  EXPECT_EQ(genome.manifest.architectures, (std::vector<Arch>{Arch::X86_64, Arch::Aarch64}));

  // A build without any binary succeeds and yields an empty genome that can be read back.
  GenomeBuildArgs bare;
  bare.output = path("bare.genome");
  bare.name = "bare";
  bare.description = "nothing inside";
  ASSERT_TRUE(run_genome(bare).result);
  const auto empty = genomebin::from_file(bare.output).value();
  EXPECT_TRUE(empty.binaries.empty());
  EXPECT_TRUE(empty.manifest.architectures.empty());
  EXPECT_EQ(empty.manifest.description, "nothing inside");
}

TEST_F(GenomeCommand, BuildFailuresNameWhatFailed) {
  GenomeBuildArgs missing;
  missing.binary_aarch64 = path("absent");
  missing.output = path("out.genome");
  const auto refused = run_genome(missing).result;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to add aarch64 binary");
  // The first link of the chain is the message itself, so index 1 is the cause beneath it, which
  // names the path.
  EXPECT_EQ(refused.error().chain().at(1), "Failed to read binary: " + path("absent").string());
  EXPECT_FALSE(fs::exists(missing.output));

  write("b1", "binary");
  GenomeBuildArgs nowhere;
  nowhere.binary_x86_64 = path("b1");
  nowhere.output = path("no/such/dir/out.genome");
  const auto unwritten = run_genome(nowhere).result;
  ASSERT_FALSE(unwritten);
  // Here the I/O error stands alone: a chain of one link means that no context was put on top of
  // it.
  EXPECT_EQ(unwritten.error().chain().size(), 1u);
  EXPECT_EQ(unwritten.error().io_error(), boost::system::errc::no_such_file_or_directory);
}

TEST_F(GenomeCommand, ComposeWritesASortedAtomicDocumentThatIsNoGenomeBin) {
  GenomeComposeArgs nothing{"empty", {}, path("empty.json")};
  ASSERT_TRUE(run_genome(nothing).result);
  const std::string text = genome_file_text(nothing.output);
  // The creation time differs from run to run, so the text is compared only before and after it.
  // Together the two pieces fix the key order created_at, genomes, name, type, and the missing
  // line feed at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"created_at\": \"")) << text;
  EXPECT_TRUE(
      text.ends_with("\",\n  \"genomes\": [],\n  \"name\": \"empty\",\n  \"type\": \"atomic\"\n}"))
      << text;

  GenomeBuildArgs build;
  build.output = path("one.genome");
  ASSERT_TRUE(run_genome(build).result);
  write("not.genome", "{}");
  // The first genome is good and the second is not, so the message has to name the second, and the
  // good one must not lead to a partial output.
  GenomeComposeArgs broken{"x", {path("one.genome"), path("not.genome")}, path("broken.json")};
  const auto refused = run_genome(broken).result;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to parse " + path("not.genome").string());
  EXPECT_FALSE(fs::exists(broken.output));

  // A composition is not a genomeBin: verify and info refuse it, list skips it.
  GenomeComposeArgs composed{"pair", {path("one.genome")}, path("pair.json")};
  ASSERT_TRUE(run_genome(composed).result);
  EXPECT_EQ(run_genome(GenomeVerifyArgs{path("pair.json")}).result.error().message(),
            "Failed to parse genome");
  EXPECT_EQ(run_genome(GenomeInfoArgs{path("pair.json")}).result.error().message(),
            "Failed to parse genome");
  // By now the directory also holds not.genome, empty.json and pair.json; the exact comparison
  // shows that only one.genome is listed.
  EXPECT_EQ(run_genome(GenomeListArgs{dir_.path()}).printed, "  vantle v1.0.0 ([])\n");
}

TEST_F(GenomeCommand, VerifyChecksTheBinaries) {
  write("b1", std::string(1000, 'q'));
  GenomeBuildArgs build;
  build.binary_x86_64 = path("b1");
  build.output = path("v.genome");
  ASSERT_TRUE(run_genome(build).result);
  EXPECT_TRUE(run_genome(GenomeVerifyArgs{build.output}).result);

  auto genome = genomebin::from_file(build.output).value();
  // Flipping one bit of the stored checksum leaves a document that still parses, so the refusal
  // comes from comparing checksums and not from reading the file.
  genome.binaries.at(Arch::X86_64).checksum[3] ^= 1;
  std::ofstream(build.output, std::ios::trunc) << genomebin::to_json_pretty(genome).value();
  const auto refused = run_genome(GenomeVerifyArgs{build.output}).result;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Checksum verification failed");
}

TEST_F(GenomeCommand, InfoAndListPrintTheirLines) {
  GenomeBuildArgs build;
  build.output = path("plain.genome");
  build.name = "plain";
  build.version = "2.0.0";
  ASSERT_TRUE(run_genome(build).result);
  EXPECT_EQ(run_genome(GenomeInfoArgs{build.output}).printed,
            "GenomeBin: plain\n  Version: 2.0.0\n  Description: \n  Architectures:\n");

  const fs::path absent = path("absent");
  const auto missing = run_genome(GenomeListArgs{absent});
  // A directory that does not exist is reported in the printed text and counts as success, whereas
  // a path that is a regular file, as in the last check, is a failure.
  EXPECT_TRUE(missing.result);
  EXPECT_EQ(missing.printed, "Directory not found: " + absent.string() + "\n");
  fs::create_directory(path("empty"));
  EXPECT_EQ(run_genome(GenomeListArgs{path("empty")}).printed, "");
  EXPECT_FALSE(run_genome(GenomeListArgs{build.output}).result);
}

}  // namespace
}  // namespace halvex::cli
