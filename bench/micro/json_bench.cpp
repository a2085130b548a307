// The JSON work on the capability-call hot path: read one request line, write one reply.
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <benchmark/benchmark.h>

#include <string>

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

// The same request read as a JSON-RPC message is, keeping the id's number text, without and
// with the list of repeated members, both in the one pass.
void BM_ReadRequestAsMessage(benchmark::State& state) {
  const halvex::json::ReadOptions options{.duplicates = state.range(0) != 0
                                                            ? halvex::json::Duplicates::kRecord
                                                            : halvex::json::Duplicates::kKeepLast,
                                          .number_texts_of = "id"};
  for (auto _ : state) {
    auto document = halvex::json::read_document(kRequest, options);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ReadRequestAsMessage)->ArgName("listing")->Arg(0)->Arg(1);

// A request whose params repeat a member, which the read lists with its place.
constexpr std::string_view kRepeatingRequest =
    R"({"jsonrpc":"2.0","method":"agent.create","params":{"name":"a","config":{"x":1,"y":2},)"
    R"("name":"b"},"id":42})";

void BM_ReadRequestWithARepeat(benchmark::State& state) {
  const halvex::json::ReadOptions options{.duplicates = halvex::json::Duplicates::kRecord,
                                          .number_texts_of = "id"};
  for (auto _ : state) {
    auto document = halvex::json::read_document(kRepeatingRequest, options);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_ReadRequestWithARepeat);

// An object of many members, each way of reading it.
std::string wide_object() {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text.push_back(',');
    text += "\"member_" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text.push_back('}');
  return text;
}

void BM_ReadWideObject(benchmark::State& state) {
  const std::string text = wide_object();
  const halvex::json::ReadOptions options{.duplicates = state.range(0) != 0
                                                            ? halvex::json::Duplicates::kRecord
                                                            : halvex::json::Duplicates::kKeepLast};
  for (auto _ : state) {
    auto document = halvex::json::read_document(text, options);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWideObject)->ArgName("listing")->Arg(0)->Arg(1);

void BM_WriteReply(benchmark::State& state) {
  const auto value = *halvex::json::read(kRequest);
  for (auto _ : state) {
    auto text = halvex::json::to_text(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteReply);

}  // namespace
