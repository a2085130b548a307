// Building the reply to a forwarded capability call: the provider's result wrapped as a JSON-RPC
// success, turned into the reply value and written as the line the connection sends.
#include "base/json/read.hpp"
#include "base/json/relay.hpp"
#include "base/json/write.hpp"
#include "servers/neural_api_server/dispatch/dispatch_types.hpp"

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

constexpr std::string_view kProviderResult =
    R"({"algorithm":"ed25519","signature":"c2lnbmF0dXJlLWJ5dGVzLWZvci10aGUtYmVuY2gtcHJvdmlkZXIt)"
    R"(MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=","public_key":"YmVuY2gtcHJvdmlkZXItcHVibGlj)"
    R"(LWtleS0wMTIzNDU2Nzg5YQ=="})";

void BM_BuildReplyLine(benchmark::State& state) {
  namespace server = halvex::neural_api_server;
  const auto result = *halvex::json::read(kProviderResult);
  for (auto _ : state) {
    auto outcome = server::success_response(result, boost::json::value(42));
    auto reply = server::outcome_to_response(std::move(outcome));
    std::string line;
    reply.write_sorted(line);
    line.push_back('\n');
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_BuildReplyLine);

// From the provider's result as it came to the reply line: read whole into a document (0), or
// copied as its sorted text (1).
void BM_AnswerToReplyLine(benchmark::State& state) {
  namespace server = halvex::neural_api_server;
  namespace json = halvex::json;
  const bool relayed = state.range(0) == 1;
  for (auto _ : state) {
    json::Relayed result =
        relayed ? json::Relayed::from_sorted_text(*json::sorted_text_of(kProviderResult))
                : json::Relayed(*json::read(kProviderResult));
    auto outcome =
        server::capability_call_reply({std::move(result), std::nullopt}, boost::json::value(42));
    auto reply = server::outcome_to_response(std::move(outcome));
    std::string line;
    reply.write_sorted(line);
    line.push_back('\n');
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_AnswerToReplyLine)->Arg(0)->Arg(1);

void BM_ErrorReply(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = halvex::neural_api_server::error_response(-32601, "Method not found",
                                                           boost::json::value(42));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ErrorReply);

}  // namespace
