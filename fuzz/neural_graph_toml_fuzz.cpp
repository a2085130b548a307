// Any byte string as a neural graph TOML document: the reader refuses it with a described error
// or gives a graph whose JSON form (what "graph.get" hands out) reads back as the same graph, and
// whose TOML form (what "graph.save" stores) is written or refused with a described error and,
// when written, loads again. Only a load limit that is not a finite number has no JSON form.
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/toml_text.hpp"
#include "graph/neural_graph/encoding.hpp"
#include "graph/neural_graph/json_decoding.hpp"
#include "graph/neural_graph/parsing.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace ng = halvex::neural_graph;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

namespace {

// A load limit that JSON cannot hold is written as null, which does not read back as a number.
bool loads_are_finite(const ng::Graph& graph) {
  for (const ng::GraphNode& node : graph.nodes) {
    if (node.compute_requirements && !std::isfinite(node.compute_requirements->max_load)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto graph = ng::parse_neural_graph_toml(text);
  if (!graph) {
    if (graph.error().message().empty()) std::abort();
    return 0;
  }
  // Through the text, as a client meets it.
  auto value = halvex::json::read(halvex::json::to_text(ng::to_json_value(*graph)));
  if (!value) std::abort();
  auto again = ng::read_graph(*value);
  if (loads_are_finite(*graph) && !(again && *again == *graph)) std::abort();

  auto table = ng::to_toml_value(*graph);
  if (!table) {
    if (table.error().message().empty()) std::abort();
    return 0;
  }
  auto saved = ng::graph_document_text(std::move(*table));
  if (!saved) return 0;
  // What was saved must load again.
  if (!ng::parse_neural_graph_toml(*saved)) std::abort();
  return 0;
}
