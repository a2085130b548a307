// SIGKILL while halvex's code replaces a state file (the execution checkpoint, a genome of the
// API's store, a device lineage, an ingest receipt): the fault writer rewrites the file through
// that code without pause, and is killed at a different moment each cycle. Whatever the moment,
// what is left is one whole generation of the file, never a torn or mixed one.

#include "e2e/fault_harness.hpp"
#include "e2e/fault_writer_content.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace halvex::test_support::faults {
namespace {

namespace fw = fault_writer;

std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `text` is one whole JSON document whose `generation_at` names generation g and whose
// `filler_at` holds exactly that generation's filler. Empty when whole; else what is wrong.
std::string check_json_generation(const std::string& text, std::string_view generation_at,
                                  std::string_view filler_at) {
  boost::system::error_code ec;
  const bj::value document = bj::parse(text, ec);
  if (ec) return "not JSON (" + std::to_string(text.size()) + " bytes): " + ec.message();
  const auto* generation = document.find_pointer(generation_at, ec);
  const auto* filler = document.find_pointer(filler_at, ec);
  if (generation == nullptr || !generation->is_string() || filler == nullptr ||
      !filler->is_string()) {
    return "members missing";
  }
  const auto g = fw::generation_of(generation->get_string());
  if (!g) return "no generation";
  if (filler->get_string() != fw::filler(*g)) return "filler of another generation";
  return {};
}

// The value of the first `key = "…"` line of a TOML text, none when there is none.
std::optional<std::string> toml_string_value(const std::string& text, std::string_view key) {
  const std::string opening = "\n" + std::string(key) + " = \"";
  const auto start = text.find(opening);
  if (start == std::string::npos) return std::nullopt;
  const auto from = start + opening.size();
  const auto end = text.find("\"\n", from);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(from, end - from);
}

bool owner_only(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600;
}

std::string check_checkpoint(const fs::path& dir) {
  const auto path = dir / "execution_state.json";
  const auto text = file_text(path);
  if (!text) return "no checkpoint";
  if (!owner_only(path)) return "checkpoint readable by others";
  return check_json_generation(*text, "/outputs/node/generation", "/outputs/node/filler");
}

std::string check_genome(const fs::path& dir) {
  const auto text = file_text(dir / (std::string(fw::kGenomeId) + ".genome"));
  if (!text) return "no genome";
  return check_json_generation(*text, "/manifest/name", "/manifest/description");
}

std::string check_lineage(const fs::path& dir) {
  // The seed and the record are each replaced whole; a kill between the two may leave a newer
  // seed beside an older record, as the two files are written one after the other.
  const auto seed_path = dir / fw::kLineageSeedName;
  const auto record_path = dir / ".lineage.json";
  const auto seed = file_text(seed_path);
  if (!seed) return "no seed";
  if (seed->size() != 32) return "seed of " + std::to_string(seed->size()) + " bytes";
  if (*seed != fw::seed_bytes(static_cast<unsigned char>((*seed)[0]) * 223 % 256)) {
    return "seed of no generation";
  }
  if (!owner_only(seed_path)) return "seed readable by others";
  const auto record = file_text(record_path);
  if (!record) return {};  // killed between the first seed and the first record
  if (!owner_only(record_path)) return "record readable by others";
  return check_json_generation(*record, "/device_id", "/lineage_certificate");
}

std::string check_receipt(const fs::path& dir) {
  const auto text = file_text(dir / "receipts" / "nucleus_ingest.toml");
  if (!text) return "no receipt";
  const auto id = toml_string_value(*text, "execution_id");
  const auto signature = toml_string_value(*text, "signature");
  if (!id || !signature) return "receipt without its values";
  const auto g = fw::generation_of(*id);
  if (!g) return "no generation";
  if (*signature != fw::filler(*g)) return "signature of another generation";
  if (text->find("\ntimestamp = ") == std::string::npos || text->back() != '\n') {
    return "receipt cut short";
  }
  return {};
}

struct KillCase {
  const char* kind;
  // The file whose appearance shows that the writer is at work.
  const char* first_file;
  std::function<std::string(const fs::path&)> check;
};

TEST(FaultKillWrites, EveryStateFileIsWholeAfterAKillAtAnyMoment) {
  constexpr int kCycles = 12;
  const KillCase cases[] = {
      {"checkpoint", "execution_state.json", check_checkpoint},
      {"genome", "fault.genome", check_genome},
      {"lineage", ".lineage.json", check_lineage},
      {"receipt", "receipts/nucleus_ingest.toml", check_receipt},
  };
  const std::string writer = built_executable("tests/fault-writer").value().string();
  std::mt19937 random(20261218);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.kind);
    TempDir dir;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      auto process = ChildProcess::spawn({writer, each.kind, dir.path().string()}).value();
      ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / each.first_file); },
                             deadline_in(kPatience)))
          << "the writer wrote nothing";
      // From the very first write to several whole rewrites later.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40 * cycle)(random)));
      process.send_signal(SIGKILL);
      const auto ended = process.wait_for_exit(kPatience);
      ASSERT_TRUE(ended.has_value());
      ASSERT_EQ(ended->signal, SIGKILL) << "the writer stopped by itself: exit " << ended->code;
      EXPECT_EQ(each.check(dir.path()), "");
    }
  }
}

}  // namespace
}  // namespace halvex::test_support::faults
