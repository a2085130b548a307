// One info line of a routed call, as the capability call writes it, through the process's log
// sink; the figure that matters is the CPU time of the logging threads (the writer thread is not
// counted; BM_MakeRoutedCallLines measures its making of a call's lines). The same line through
// spdlog's own asynchronous logger, blocking when its queue is full, with a sink that formats and
// writes on spdlog's worker, is measured beside it.
#include "cli/logging_setup.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

namespace cli = halvex::cli;

constexpr std::string_view kMethod = "crypto.sign";
constexpr std::string_view kProviderMethod = "crypto.sign_ed25519";
constexpr std::string_view kEndpoint = "unix:///run/user/1000/halvex/bench-provider.sock";

void log_dispatch_line(spdlog::logger& logger) {
  logger.info("📡 Dispatch: {} → {} (kavrel={}, endpoint={})", kMethod, kProviderMethod, false,
              kEndpoint);
}

std::FILE* dev_null() {
  static std::FILE* out = std::fopen("/dev/null", "w");
  return out;
}

// Shared by the benchmark's threads, made by the first of them.
std::shared_ptr<spdlog::logger> shared_logger;

void BM_LogLineThroughSink(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto sink = cli::make_log_sink(*cli::parse_filter_strict("info"), false, dev_null());
    shared_logger = std::make_shared<spdlog::logger>("routing::capability_call", sink);
    shared_logger->set_level(spdlog::level::info);
  }
  for (auto _ : state) log_dispatch_line(*shared_logger);
  if (state.thread_index() == 0) {
    shared_logger->flush();
    shared_logger.reset();
  }
}
BENCHMARK(BM_LogLineThroughSink)->Threads(1)->Threads(8)->UseRealTime();

// Formats each line on spdlog's worker and leaves the writing of many to the stream's buffer.
class FormattingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = cli::format_log_line(
        msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), false);
    std::fwrite(line.data(), 1, line.size(), dev_null());
  }
  void flush_() override { std::fflush(dev_null()); }
};

void BM_LogLineThroughSpdlogAsync(benchmark::State& state) {
  static auto pool = std::make_shared<spdlog::details::thread_pool>(4096, 1);
  if (state.thread_index() == 0) {
    shared_logger = std::make_shared<spdlog::async_logger>("routing::capability_call",
                                                           std::make_shared<FormattingSink>(), pool,
                                                           spdlog::async_overflow_policy::block);
    shared_logger->set_level(spdlog::level::info);
  }
  for (auto _ : state) log_dispatch_line(*shared_logger);
  if (state.thread_index() == 0) shared_logger.reset();
}
BENCHMARK(BM_LogLineThroughSpdlogAsync)->Threads(1)->Threads(8)->UseRealTime();

// The four lines a routed call logs, made as the writer thread makes them, in colour as a
// terminal shows them: the writer's share of a call's log.
void BM_MakeRoutedCallLines(benchmark::State& state) {
  const std::string lines[] = {
      "method gate: unauthenticated call to protected method (permissive — allowing) "
      "method=\"capability.call\" caller_uid=None caller_pid=None origin=Loopback",
      "🔍 Discovering capability: crypto",
      "   ✅ Found in registry: crypto → ferrox",
      "📡 Dispatch: crypto.sign → crypto.sign_ed25519 (kavrel=false, endpoint=" +
          std::string(kEndpoint) + ")",
  };
  const spdlog::level::level_enum levels[] = {spdlog::level::warn, spdlog::level::info,
                                              spdlog::level::info, spdlog::level::info};
  const auto time = std::chrono::system_clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string line = cli::format_log_line(time, levels[i], lines[i], true);
      bytes += line.size();
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MakeRoutedCallLines);

}  // namespace
