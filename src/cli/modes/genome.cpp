/*
 * Carries out the five genome commands, each handed over as one alternative of a variant that
 * run_genome_command unpacks. Building and composing gather everything in memory first, turn it
 * into JSON text, and only then let write_output open the destination. Verifying and showing
 * information share load, which reads and parses one file, while listing leaves the directory scan
 * to the genomebin library. Failures travel back as error chains. Results meant for the user go to
 * the stream passed in, progress goes to the log.
 */
#include "cli/modes/genome.hpp"

#include "base/debug_form.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "packaging/genomebin/genomebin.hpp"
#include "packaging/genomebin/verify.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <ostream>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::cli {
namespace {

using genomebin::Arch;
using genomebin::GenomeBin;

std::shared_ptr<spdlog::logger> genome_log() {
  return base::module_logger(base::log_targets::kGenomeCommands);
}

// Takes the number as an argument instead of reading errno here, so a caller can save it before a
// cleanup call overwrites it.
base::ErrorChain os_error(int error_number) {
  return base::ErrorChain::from_io(
      boost::system::error_code(error_number, boost::system::system_category()));
}

// Creates or truncates `path` (0666 less the umask; the parent must exist) and writes `content`.
base::Result<void> write_output(const std::filesystem::path& path, std::string_view content) {
  // O_TRUNC drops the old content at this point, so callers must have finished reading their
  // inputs and serializing before they get here. An input that is also the output has then already
  // been read.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  // One write may take only part of the bytes, so the loop goes on with the rest: of 10000 bytes
  // with 4096 accepted, 5904 stay in the view. Empty content skips the loop and leaves an empty
  // file.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself and hide the reason the write failed.
      const int error_number = errno;
      ::close(fd);
      return os_error(error_number);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides whether the
  // output counts as written.
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

// "[X86_64, Aarch64]": the architectures' labels in brackets.
std::string label_list(const std::vector<Arch>& arches) {
  std::string out = "[";
  for (std::size_t i = 0; i < arches.size(); ++i) {
    // The separator goes before each label but the first; an empty vector gives "[]".
    if (i) out.append(", ");
    out.append(genomebin::label(arches[i]));
  }
  out.push_back(']');
  return out;
}

// The file read and parsed as verify and info do it.
base::Result<GenomeBin> load(const std::filesystem::path& path) {
  auto content = genomebin::read_file(path);
  // A read error is passed on as it is; only a parse error gets the added context.
  if (!content) return std::move(content.error());
  auto genome = genomebin::from_bytes(*content);
  if (!genome) return std::move(genome.error()).context("Failed to parse genome");
  return genome;
}

// Fills a new genome from the options and writes it as JSON. The output is opened last, so a
// binary that cannot be added leaves an existing output file as it was.
base::Result<void> build(const GenomeBuildArgs& args) {
  const auto log = genome_log();
  log->info("🧬 Building genomeBin: {}", base::debug_quoted(args.output.native()));
  genomebin::GenomeManifest manifest = genomebin::new_manifest(args.name.value_or("vantle"));
  manifest.version = args.version;
  manifest.description = args.description.value_or("");
  GenomeBin genome = genomebin::new_genome_bin(std::move(manifest));
  // x86_64 first whatever the order of the options.
  const struct {
    // Refers to the options in args instead of copying them, which holds because args outlives the
    // loop.
    const std::optional<std::filesystem::path>& path;
    Arch arch;
  } inputs[] = {{args.binary_x86_64, Arch::X86_64}, {args.binary_aarch64, Arch::Aarch64}};
  for (const auto& input : inputs) {
    // Each binary is optional; with neither given, the genome goes on to serialization with none
    // added.
    if (!input.path) continue;
    const std::string_view wire = genomebin::wire_name(input.arch);
    if (auto added = genomebin::add_binary_file(genome, input.arch, *input.path); !added) {
      return std::move(added.error()).context(fmt::format("Failed to add {} binary", wire));
    }
    log->info("   Added {} binary: {}", wire, base::path_text(*input.path));
  }
  auto text = genomebin::to_json_pretty(genome);
  if (!text) return std::move(text.error()).context("Failed to serialize genome");
  if (auto written = write_output(args.output, *text); !written) return written;
  log->info("✅ GenomeBin created: {}", base::path_text(args.output));
  return {};
}

// Loads the genomes in the order given and stops at the first that fails, before the output is
// touched. The order is kept in the list handed to the document.
base::Result<void> compose(const GenomeComposeArgs& args) {
  const auto log = genome_log();
  log->info("🧬 Composing atomic genomeBin: {}", args.name);
  std::vector<GenomeBin> genomes;
  for (const auto& path : args.genomes) {
    auto content = genomebin::read_file(path);
    if (!content) return std::move(content.error());
    auto genome = genomebin::from_json_slice(*content);
    if (!genome) {
      // This parser's error carries a plain message, so it is wrapped as a JSON error, and the
      // path is added to tell which of several inputs was at fault.
      return base::ErrorChain::from_json(genome.error().message)
          .context(fmt::format("Failed to parse {}", base::path_text(path)));
    }
    genomes.push_back(std::move(*genome));
    log->info("   Loaded: {}", base::path_text(path));
  }
  boost::json::object document;
  document["created_at"] = genomebin::created_at_text(base::now_utc());
  document["genomes"] = genomebin::list_to_json_value(genomes);
  document["name"] = args.name;
  document["type"] = "atomic";
  // Keys are sorted on writing, so the order of the assignments above has no effect on the text.
  const std::string text = json::to_pretty_text(document, /*sorted_keys=*/true);
  if (auto written = write_output(args.output, text); !written) return written;
  log->info("✅ Atomic composed: {}", base::path_text(args.output));
  return {};
}

base::Result<void> verify(const GenomeVerifyArgs& args) {
  const auto log = genome_log();
  log->info("🔍 Verifying genomeBin: {}", base::path_text(args.path));
  auto genome = load(args.path);
  if (!genome) return std::move(genome.error());
  log->info("   Name: {}", genome->manifest.name);
  log->info("   Version: {}", genome->manifest.version);
  log->info("   Architectures: {}", label_list(genome->manifest.architectures));
  // Beyond parsing, every binary must decode to its checksum and size.
  auto valid = genomebin::verify_all_valid(*genome);
  // Two layers of result: an error here means the check itself gave no answer, while false below
  // means it ran and a binary did not match.
  if (!valid) return std::move(valid.error());
  if (!*valid) return base::ErrorChain::because("Checksum verification failed");
  log->info("✅ GenomeBin valid");
  return {};
}

// Loads first and prints afterwards, so a file that fails to load puts nothing on the stream.
base::Result<void> info(const GenomeInfoArgs& args, std::ostream& out) {
  auto genome = load(args.path);
  if (!genome) return std::move(genome.error());
  const genomebin::GenomeManifest& manifest = genome->manifest;
  out << "GenomeBin: " << manifest.name << '\n'
      << "  Version: " << manifest.version << '\n'
      << "  Description: " << manifest.description << '\n'
      << "  Architectures:\n";
  for (Arch arch : manifest.architectures) out << "    - " << genomebin::label(arch) << '\n';
  out.flush();
  return {};
}

// Prints one line per genome found. An entry named demo of version 1.2 without architectures shows
// as "demo v1.2 ([])", indented by two spaces.
base::Result<void> list(const GenomeListArgs& args, std::ostream& out) {
  genome_log()->info("📋 Listing genomeBins in: {}", base::path_text(args.directory));
  auto entries = genomebin::list_genome_bins(args.directory);
  if (!entries) return std::move(entries.error());
  for (const auto& entry : *entries) {
    std::string labels;
    for (const auto& label : entry.architectures) {
      if (!labels.empty()) labels.append(", ");
      labels.append(base::debug_quoted(label));
    }
    out << fmt::format("  {} v{} ([{}])\n", entry.name, entry.version, labels);
  }
  // An empty listing does not tell an empty directory from an absent one, so the path is examined
  // again. The notice is output, not an error: the command still succeeds.
  if (entries->empty()) {
    std::error_code ec;
    (void)std::filesystem::status(args.directory, ec);
    if (ec) out << "Directory not found: " << base::path_text(args.directory) << '\n';
  }
  out.flush();
  return {};
}

}  // namespace

// Picks the handler at compile time from the type the variant holds. A type added to the variant
// needs a branch of its own here, since the lambda has no return after the last one. Only info and
// list are given the stream; the other three report through the log.
base::Result<void> run_genome_command(GenomeCommands command, std::ostream& out) {
  return std::visit(
      [&out](const auto& args) -> base::Result<void> {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, GenomeBuildArgs>) return build(args);
        if constexpr (std::is_same_v<Args, GenomeComposeArgs>) return compose(args);
        if constexpr (std::is_same_v<Args, GenomeVerifyArgs>) return verify(args);
        if constexpr (std::is_same_v<Args, GenomeInfoArgs>) return info(args, out);
        if constexpr (std::is_same_v<Args, GenomeListArgs>) return list(args, out);
      },
      command.value);
}

}  // namespace halvex::cli
