// The JSON work on the capability-call hot path: read one request line, write one reply.
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <benchmark/benchmark.h>

namespace {

constexpr std::string_view kRequest =
    R"({"jsonrpc":"2.0","method":"capability.call","params":{"capability":"crypto","operation":)"
    R"("sign","args":{"message":"aGVsbG8gd29ybGQ=","key_id":"family-key","weights":[0.25,1.0,3.5]}},"id":42})";

void BM_ReadRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto value = halvex::json::read(kRequest);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ReadRequest);

void BM_WriteReply(benchmark::State& state) {
  const auto value = *halvex::json::read(kRequest);
  for (auto _ : state) {
    auto text = halvex::json::to_text(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteReply);

}  // namespace
