// The texts of the model-cache command: size texts, the list table and the resolve report.

#include "cli/modes/model_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::cli {
namespace {

// Builds an entry whose ids and paths derive from the arguments, with fixed text elsewhere so
// expected lines can be spelled out. Each listed file carries the whole size, so size_bytes is not
// the sum of the files: two files at 1572864 bytes still belong to an entry of 1572864.
types::ModelEntry entry_of(std::string id, std::uint64_t size, std::size_t files) {
  types::ModelEntry entry;
  entry.model_id = std::move(id);
  // Reads entry.model_id because id has already been moved from.
  entry.local_path = "/models/" + entry.model_id;
  entry.size_bytes = size;
  entry.source = "local:/models";
  entry.cached_at = "2026-01-02T03:04:05.123456789+00:00";
  entry.gate_id = "gate-a";
  entry.format = "safetensors";
  for (std::size_t i = 0; i < files; ++i) {
    entry.files.push_back({"f" + std::to_string(i), size, std::nullopt});
  }
  return entry;
}

TEST(ModelCacheModeText, SizesHaveOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* mb;
    const char* gb;
  };
  // Units are binary: 1572864 / 1048576 gives 1.5 MB, while the same bytes are about 0.0015 GB and
  // print as 0.0 GB. The ull suffix keeps 1073741824 * 3 from overflowing int, and multiplying
  // before dividing by 2 keeps the half that 3 / 2 would drop.
  const Case cases[] = {
      {0, "0.0 MB", "0.0 GB"},
      {1572864, "1.5 MB", "0.0 GB"},
      {524288, "0.5 MB", "0.0 GB"},
      {1073741824ull * 3 / 2, "1536.0 MB", "1.5 GB"},
      {1073741824ull * 1000, "1024000.0 MB", "1000.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mb_text(c.bytes), c.mb) << c.bytes;
    EXPECT_EQ(gb_text(c.bytes), c.gb) << c.bytes;
  }
}

TEST(ModelCacheModeText, ListColumnsArePaddedNeverCut) {
  const auto small = entry_of("org/m", 1048576, 1);
  const auto half = entry_of("org/half", 524288, 0);
  // At 45 characters this id overruns its column, so the row keeps the id whole and shifts the
  // later columns right.
  const auto wide = entry_of(std::string(45, 'w'), 0, 0);
  // A non-ASCII id is padded by characters, not bytes.
  const auto accented = entry_of("org/modèle", 0, 0);
  const std::vector<std::string> expected{
      "  MODEL                                        FORMAT          SIZE  PATH",
      "  " + std::string(90, '-'),
      "  org/m                                    safetensors     1.0 MB  /models/org/m",
      "  org/half                                 safetensors     0.5 MB  /models/org/half",
      "  " + std::string(45, 'w') + " safetensors     0.0 MB  /models/" + std::string(45, 'w'),
      "  org/modèle                               safetensors     0.0 MB  /models/org/modèle",
  };
  // The table takes pointers, so the entries are named locals that outlive the call.
  EXPECT_EQ(model_table_lines({&small, &half, &wide, &accented}), expected);

  // A format shorter than its column is padded on the left, which safetensors is too long to show.
  // Index 2 is the first entry row, after the header and the dashed rule.
  auto plain = entry_of("a", 0, 0);
  plain.format = "gguf";
  EXPECT_EQ(model_table_lines({&plain})[2],
            "  a                                              gguf     0.0 MB  /models/a");
}

TEST(ModelCacheModeText, ResolveReportPerLocation) {
  using Lines = std::vector<std::string>;
  // The report must show 1.5 MB from size_bytes; adding up the two files would give 3.0 MB.
  const auto with_files = entry_of("org/m", 1572864, 2);
  // With no files the "Files:" line is left out rather than printed as 0.
  const auto empty_dir = entry_of("org/e", 0, 0);
  struct Case {
    const char* name;
    model_cache::ModelLocation location;
    Lines expected;
  };
  const Case cases[] = {
      {"local",
       model_cache::LocalModel{with_files},
       {"  FOUND (local cache)", "    Path:   /models/org/m", "    Size:   1.5 MB",
        "    Format: safetensors", "    Cached: 2026-01-02T03:04:05.123456789+00:00",
        "    Gate:   gate-a", "    Files:  2"}},
      {"local without files",
       model_cache::LocalModel{empty_dir},
       {"  FOUND (local cache)", "    Path:   /models/org/e", "    Size:   0.0 MB",
        "    Format: safetensors", "    Cached: 2026-01-02T03:04:05.123456789+00:00",
        "    Gate:   gate-a"}},
      {"remote",
       model_cache::RemoteModel{with_files},
       {"  FOUND (remote gate)", "    Gate:   gate-a", "    Size:   1.5 MB",
        "    Transfer needed: Use mesh discovery to fetch from gate-a"}},
      {"not found",
       model_cache::ModelNotFound{},
       {"  NOT FOUND in local cache or mesh.", "", "  To cache this model:",
        "    1. Download: python3 -c \"from transformers import AutoModel; "
        "AutoModel.from_pretrained('x/y')\"",
        "    2. Register: halvex model-cache import-hf"}},
  };
  for (const auto& c : cases) {
    // The requested id x/y differs from the entries' ids on purpose: found reports take their path
    // from the entry, and only the not-found report prints x/y, inside the download command.
    EXPECT_EQ(model_location_lines("x/y", c.location), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace halvex::cli
