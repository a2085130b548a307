#include "cli/entry.hpp"

#include "base/asio/event_loops.hpp"
#include "base/asio/loop_balancer.hpp"
#include "core/secure_channel/zrqn_config.hpp"

#include "cli/command_tree.hpp"
#include "cli/dispatch.hpp"
#include "cli/logging_setup.hpp"
#include "cli/start_up.hpp"
#include "host/env_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

// Descriptors 0, 1 and 2 must be open before anything else opens a file, or a socket could land
// on one of them and receive what is meant for standard output. A closed one is put on /dev/null.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hint = std::thread::hardware_concurrency();
  return hint > 0 ? hint : 1;
}

// Parse, logging, descriptor limit, guard and posture, in this order, on the main thread before
// the dispatcher can start any task; then the dispatcher, awaited until its mode completes.
std::variant<base::Result<void>, ExitRequest> start_up_and_dispatch(base::EventLoops& runtime,
                                                                    int argc, char** argv) {
  auto parsed = parse_cli(argc, argv);
  if (auto* request = std::get_if<ExitRequest>(&parsed)) return std::move(*request);
  Cli cli = std::move(std::get<Cli>(parsed));

  init_logging(cli.log_level, cli.verbose);
  raise_fd_limit();
  if (auto guard = core::secure_channel::check_insecure_guard(); !guard) {
    return base::Result<void>(base::ErrorChain::because(guard.error().message()));
  }
  core::secure_channel::log_zrqn_posture();

  std::promise<base::Result<void>> done;
  auto outcome = done.get_future();
  // The mode's own task starts on the first loop; what it spawns is dealt to the loops in turn.
  asio::co_spawn(runtime.at(0), async_main(std::move(cli)),
                 [&done](std::exception_ptr fault, base::Result<void> result) {
                   if (fault) {
                     done.set_exception(fault);
                   } else {
                     done.set_value(std::move(result));
                   }
                 });
  // A fault that escaped the mode is rethrown here and ends the process.
  return outcome.get();
}

}  // namespace

boost::system::result<unsigned, std::string> worker_thread_count(
    const std::optional<std::string>& variable) {
  if (!variable) return available_processors();
  const std::string& text = *variable;
  unsigned long long value = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long long>(c - '0');
    if (value > 4096) {
      valid = false;
      break;
    }
  }
  if (!valid || value == 0) {
    return fmt::format("{} must be a positive integer of at most 4096, got `{}`",
                       kWorkerThreadsVariable, text);
  }
  return static_cast<unsigned>(value);
}

std::string print_error(const base::ErrorChain& error) {
  const auto& chain = error.chain();
  if (chain.empty()) return {};
  std::string out = chain.front();
  if (chain.size() == 1) return out;
  out.append("\n\nCaused by:");
  const bool numbered = chain.size() > 2;
  const std::string continuation(numbered ? 7 : 4, ' ');
  for (std::size_t i = 1; i < chain.size(); ++i) {
    std::string_view cause = chain[i];
    const std::size_t first_break = cause.find('\n');
    out.append(numbered ? fmt::format("\n{:>5}: ", i - 1) : std::string("\n    "));
    out.append(cause.substr(0, first_break));
    if (first_break == std::string_view::npos) continue;
    std::string_view rest = cause.substr(first_break + 1);
    for (;;) {
      const std::size_t next = rest.find('\n');
      out.append("\n").append(continuation).append(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  return out;
}

int run(int argc, char** argv) {
  ensure_standard_descriptors();
  // A peer that goes away turns a write into an EPIPE error for the writer to handle instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto threads = worker_thread_count(host::env_text(kWorkerThreadsVariable));
  if (!threads) {
    std::fprintf(stderr, "%s\n", threads.error().c_str());
    std::abort();
  }

  std::variant<base::Result<void>, ExitRequest> outcome = base::Result<void>();
  {
    // Tasks still pending when the mode ends are cancelled: their frames are destroyed with the
    // loops, after every loop has stopped.
    base::EventLoops runtime(*threads);
    const base::LoopBalancer balancer(runtime);
    outcome = start_up_and_dispatch(runtime, argc, argv);
  }
  // Every log line is written before what follows on the outputs and before the process ends.
  stop_logging();

  int status = 0;
  if (auto* request = std::get_if<ExitRequest>(&outcome)) {
    status = emit_exit_request(*request);
  } else if (auto& result = std::get<base::Result<void>>(outcome); !result) {
    const std::string text = fmt::format("Error: {}\n", print_error(result.error()));
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace halvex::cli
