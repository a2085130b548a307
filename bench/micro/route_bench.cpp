// Finding the route of a method name in the Neural API method table: a name the table holds, the
// capability call every forwarded request uses, and a "domain.operation" name it does not hold
// (the semantic fallback pays for the miss).
#include "servers/neural_api_server/dispatch/method_table.hpp"
#include "servers/neural_api_server/dispatch/server_routes.hpp"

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

void BM_LookupMethodRoute(benchmark::State& state) {
  const std::string method = "capability.call";
  for (auto _ : state) {
    auto route = halvex::neural_api_server::lookup_method_route(method);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_LookupMethodRoute);

}  // namespace
