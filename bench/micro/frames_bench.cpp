// zrqn session frames: sealing and opening one JSON-RPC message under a session key, at the size
// of a typical request and of a large reply.
#include "core/secure_channel/session_frames.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace {

namespace channel = halvex::core::secure_channel;

// A fixed key: these runs measure the cipher, nothing here is secret.
channel::SessionKey bench_key() {
  channel::SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

void BM_EncryptFrame(benchmark::State& state) {
  const auto key = bench_key();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto frame = channel::encrypt_frame(key, plaintext);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_EncryptFrame)->Arg(256)->Arg(16 * 1024);

void BM_DecryptFrame(benchmark::State& state) {
  const auto key = bench_key();
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  const auto frame = *channel::encrypt_frame(key, plaintext);
  // decrypt_frame takes the body: the frame less its length field.
  const std::span<const std::uint8_t> body(frame.data() + channel::kFrameLengthBytes,
                                           frame.size() - channel::kFrameLengthBytes);
  for (auto _ : state) {
    auto opened = channel::decrypt_frame(key, body);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_DecryptFrame)->Arg(256)->Arg(16 * 1024);

}  // namespace
