#include "servers/api/genome_store.hpp"

#include "base/asio/blocking.hpp"
#include "base/file_replace.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "servers/api/state.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using genomebin::GenomeBin;

std::shared_ptr<spdlog::logger> genome_store_logger() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeState);
}

GenomeStateError codec(const base::ErrorChain& error) {
  return {GenomeStateError::Kind::Codec, error.message()};
}

}  // namespace

base::Result<GenomeBin> load_genome_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && !fs::is_regular_file(status)) {
    return base::ErrorChain::because("not a regular file")
        .context(fmt::format("Failed to read: {}", path.string()));
  }
  return genomebin::from_file(path);
}

std::string GenomeStateError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("genome storage I/O: {}", detail);
    case Kind::NotFound:
      return fmt::format("genome not found: {}", detail);
    case Kind::Codec:
      break;
  }
  return fmt::format("genome codec: {}", detail);
}

fs::path GenomeState::genome_path(std::string_view id) const {
  return storage_dir_ / fmt::format("{}.genome", id);
}

asio::awaitable<GenomeStateResult<void>> GenomeState::save(std::string id, GenomeBin genome) {
  if (!base::is_plain_name(id)) {
    co_return GenomeStateError{GenomeStateError::Kind::Io,
                               fmt::format("genome id is not a single path component: {}", id)};
  }
  const fs::path path = genome_path(id);
  // The file is replaced in one step, so a reader never meets half a genome.
  auto write = [&]() -> std::optional<GenomeStateError> {
    auto text = genomebin::to_json_pretty(genome);
    if (!text) return codec(text.error());
    if (const std::error_code ec = base::replace_file(path, *text)) {
      return GenomeStateError{GenomeStateError::Kind::Codec,
                              fmt::format("Failed to write: {}", path.string())};
    }
    return std::nullopt;
  };
  auto writing = base::on_blocking_pool(write);  // g++12 temps
  if (auto failed = co_await std::move(writing)) co_return std::move(*failed);

  genomes_.write([&](auto& genomes) {
    genomes.insert_or_assign(id, genome);
    genome_store_logger()->info("Saved genome to: {}", path.string());
  });
  co_return GenomeStateResult<void>{};
}

asio::awaitable<GenomeStateResult<GenomeBin>> GenomeState::get(std::string id) {
  const GenomeStateError not_found{GenomeStateError::Kind::NotFound, id};
  if (!base::is_plain_name(id)) co_return not_found;
  std::optional<GenomeBin> cached = genomes_.read([&](const auto& genomes) {
    const auto found = genomes.find(id);
    return found == genomes.end() ? std::nullopt : std::optional<GenomeBin>(found->second);
  });
  if (cached) co_return std::move(*cached);

  const fs::path path = genome_path(id);
  auto load = [&]() -> std::optional<base::Result<GenomeBin>> {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return std::nullopt;
    return load_genome_file(path);
  };
  auto loading = base::on_blocking_pool(load);  // g++12 temps
  std::optional<base::Result<GenomeBin>> loaded = co_await std::move(loading);
  if (!loaded) co_return not_found;
  if (!*loaded) co_return codec(loaded->error());

  GenomeBin genome = std::move(**loaded);
  genomes_.write([&](auto& genomes) { genomes.insert_or_assign(id, genome); });
  co_return genome;
}

GenomeStateResult<std::vector<std::pair<std::string, GenomeBin>>> GenomeState::list_all() const {
  std::vector<std::pair<std::string, GenomeBin>> listed;
  std::error_code ec;
  (void)fs::status(storage_dir_, ec);
  if (ec) return listed;
  fs::directory_iterator entries(storage_dir_, ec);
  if (ec) return GenomeStateError{GenomeStateError::Kind::Io, ec.message()};
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path path = storage_dir_ / entries->path().filename();
    if (path.extension() != ".genome") continue;
    std::string id = path.stem().string();
    if (!base::is_valid_utf8(id)) continue;
    auto genome = load_genome_file(path);
    if (!genome) {
      genome_store_logger()->warn("Failed to load genome {}: {}", path.string(),
                                  genome.error().message());
      continue;
    }
    listed.emplace_back(std::move(id), std::move(*genome));
  }
  return listed;
}

GenomeState& genome_state() {
  static GenomeState state(genome_storage_dir());
  return state;
}

}  // namespace halvex::api
