// The binary RPC codec: a signing request and its reply, encoded and decoded as whole messages.
#include "vantle_sdk/messages.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

namespace sdk = halvex::vantle_sdk;

// Holds a 256-byte payload, so encoding and decoding it copies a body well beyond the fixed
// fields.
sdk::BinaryClientMessage<sdk::SecurityRpc::Call> sign_request() {
  sdk::BinaryRequest<sdk::SecurityRpc::Call> request;
  request.context.deadline = {5, 0};
  request.id = 42;
  request.call = sdk::SignCall{sdk::Bytes(256, 0x5A)};
  return request;
}

// Carries the same id, 42, as the request, and fills the outcome with a reply rather than an
// error; the signature is 64 bytes.
sdk::BinaryResponse<sdk::SecurityRpc::Reply> sign_response() {
  sdk::SignReply reply;
  reply.success = true;
  reply.signature = sdk::Bytes(64, 0xA5);
  return {42, sdk::SecurityRpc::Reply(reply)};
}

void BM_EncodeSignRequest(benchmark::State& state) {
  // Built once, before the loop, so the timing covers the encoding and the release of its result,
  // not the making of the message.
  const auto message = sign_request();
  for (auto _ : state) {
    auto bytes = sdk::encode_client_message<sdk::SecurityRpc>(message);
    // Nothing else reads the bytes; without this the compiler could drop the encoding being timed.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeSignRequest);

void BM_DecodeSignRequest(benchmark::State& state) {
  // Encoded for the same service that the loop decodes with, since the service type selects which
  // calls the decoder accepts.
  const auto bytes = sdk::encode_client_message<sdk::SecurityRpc>(sign_request());
  for (auto _ : state) {
    auto message = sdk::decode_client_message<sdk::SecurityRpc>(bytes);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_DecodeSignRequest);

void BM_EncodeSignReply(benchmark::State& state) {
  const auto response = sign_response();
  for (auto _ : state) {
    auto bytes = sdk::encode_response<sdk::SecurityRpc>(response);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeSignReply);

void BM_DecodeSignReply(benchmark::State& state) {
  // One encoded reply serves every iteration, so the encoder's cost stays out of the decoding
  // figure.
  const auto bytes = sdk::encode_response<sdk::SecurityRpc>(sign_response());
  for (auto _ : state) {
    auto response = sdk::decode_response<sdk::SecurityRpc>(bytes);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_DecodeSignReply);

}  // namespace
