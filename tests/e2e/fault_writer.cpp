// A program that rewrites one of halvex's state files again and again, through the same code
// halvex writes it with, until it is killed: the execution checkpoint, a genome in the API's
// store, a device lineage (seed and record) or an ingest receipt. The kill tests end it with
// SIGKILL at arbitrary moments and check that what is left is a whole file.
//
//   fault-writer checkpoint|genome|lineage|receipt <dir>
//
// Generation g of every file carries the text "gen-<g>" and a filler that only generation g
// has (fault_writer_content.hpp), so a reader can tell a whole file from a torn or mixed one.

#include "base/encoding.hpp"
#include "e2e/fault_writer_content.hpp"
#include "graph/neural_executor/checkpoint.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "packaging/genomebin/genomebin.hpp"
#include "packaging/pseudospore/receipt.hpp"
#include "packaging/spore/beacon_genetics/derivation/lineage_deriver.hpp"
#include "servers/api/genome_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace fw = halvex::test_support::fault_writer;

namespace {

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "fault-writer: %.*s\n", static_cast<int>(what.size()), what.data());
  std::_Exit(1);
}

void write_checkpoints(const fs::path& dir) {
  auto context = halvex::neural_executor::ExecutionContext::make({{"FAMILY_ID", "fault"}});
  context.set_checkpoint_dir(dir);
  for (std::uint64_t g = 1;; ++g) {
    context.set_output(
        "node", bj::object{{"generation", fw::generation_text(g)}, {"filler", fw::filler(g)}});
    context.set_node_status("node", halvex::neural_executor::NodeStatus::running());
    if (auto saved = halvex::neural_executor::save_checkpoint(context, 0); !saved) {
      fail("checkpoint not saved");
    }
  }
}

void write_lineages(const fs::path& dir) {
  for (std::uint64_t g = 1;; ++g) {
    halvex::spore::DeviceLineage lineage;
    lineage.device_id = fw::generation_text(g);
    lineage.node_id = "node";
    lineage.family_id = "fault";
    lineage.derived_seed = halvex::base::base64_encode(fw::seed_bytes(g));
    lineage.derived_at = g;
    lineage.derivation_method = "fault-writer";
    lineage.lineage_certificate = fw::filler(g);
    if (!halvex::spore::LineageDeriver::save_lineage(lineage, dir / fw::kLineageSeedName)) {
      fail("lineage not saved");
    }
  }
}

void write_receipts(const fs::path& dir) {
  for (std::uint64_t g = 1;; ++g) {
    const bj::object result{{"execution_id", fw::generation_text(g)},
                            {"receipt", bj::object{{"signature", fw::filler(g)}}}};
    if (halvex::pseudospore::write_ingest_receipt(dir, result, "fault")) {
      fail("receipt not written");
    }
  }
}

boost::asio::awaitable<void> save_genomes(fs::path dir) {
  halvex::api::GenomeState store(dir);
  for (std::uint64_t g = 1;; ++g) {
    auto manifest = halvex::genomebin::new_manifest(fw::generation_text(g));
    manifest.description = fw::filler(g);
    auto saving = store.save(std::string(fw::kGenomeId),
                             halvex::genomebin::new_genome_bin(std::move(manifest)));
    if (!co_await std::move(saving)) fail("genome not saved");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: fault-writer checkpoint|genome|lineage|receipt <dir>");
  const std::string_view kind = argv[1];
  const fs::path dir = argv[2];
  if (kind == "checkpoint") write_checkpoints(dir);
  if (kind == "lineage") write_lineages(dir);
  if (kind == "receipt") write_receipts(dir);
  if (kind == "genome") {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, save_genomes(dir), boost::asio::detached);
    io.run();
  }
  fail("unknown kind");
}
