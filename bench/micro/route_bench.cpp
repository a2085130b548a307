// Finding the route of a method name in the Neural API route table: a name the table holds, the
// capability call every forwarded request uses, and a "domain.operation" name it does not hold
// (the semantic fallback pays for the miss).
#include "servers/neural_api_server/dispatch/route_table.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_RouteForMethod(benchmark::State& state, std::string method) {
  for (auto _ : state) {
    auto route = halvex::neural_api_server::route_for_method(method);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK_CAPTURE(BM_RouteForMethod, capability_call, std::string("capability.call"));
BENCHMARK_CAPTURE(BM_RouteForMethod, health, std::string("health"));
BENCHMARK_CAPTURE(BM_RouteForMethod, semantic_miss, std::string("crypto.sign"));

}  // namespace
