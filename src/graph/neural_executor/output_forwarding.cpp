#include "graph/neural_executor/output_forwarding.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <array>
#include <chrono>
#include <utility>

namespace halvex::neural_executor {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// Runs `task` until it ends, or until `stop` is raised when there is one.
asio::awaitable<void> until_stopped(asio::awaitable<void> task, StopSignalPtr stop) {
  if (!stop) {
    co_await std::move(task);
    co_return;
  }
  auto rival = stop->wait();
  co_await base::race_against(std::move(task), std::move(rival));  // g++12 temps
}

// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside a
// UTF-8 sequence, so that a long line cut into pieces keeps every piece readable.
std::size_t piece_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // Step back over at most three continuation bytes to the start of the cut sequence.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return cut == 0 ? limit : cut;
}

struct LineLogger {
  std::shared_ptr<spdlog::logger> logger;
  spdlog::level::level_enum level;
  const std::string& name;
  bool logging = true;

  // Logs one line or piece; a text that is not UTF-8 ends the logging for good.
  void log(std::string_view text) {
    if (!logging) return;
    if (!base::is_valid_utf8(text)) {
      logging = false;
      return;
    }
    logger->log(level, "[{}] {}", name, text);
  }
};

asio::awaitable<void> forward_lines(asio::posix::stream_descriptor& pipe, LineLogger& out) {
  std::array<char, kReadBufferBytes> chunk;
  std::string pending;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the end of the stream, or a read error
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (;;) {
      const auto newline = pending.find('\n', start);
      if (newline == std::string::npos) break;
      std::string_view line(pending.data() + start, newline - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A complete line still longer than a piece goes out in pieces as well.
      while (line.size() > kMaxForwardedLineBytes) {
        const std::size_t cut = piece_length(line, kMaxForwardedLineBytes);
        out.log(line.substr(0, cut));
        line.remove_prefix(cut);
      }
      out.log(line);
      start = newline + 1;
    }
    pending.erase(0, start);
    // Cut only once more than a piece is held, so the byte after the cut shows whether the cut
    // falls inside a character.
    while (pending.size() > kMaxForwardedLineBytes) {
      const std::size_t cut = piece_length(pending, kMaxForwardedLineBytes);
      out.log(std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
  }
  if (!pending.empty()) out.log(pending);
}

}  // namespace

asio::awaitable<void> forward_output_lines(host::UniqueFd fd, std::string vantle_name,
                                           std::string_view log_target,
                                           spdlog::level::level_enum level, StopSignalPtr stop) {
  if (!fd.valid()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::posix::stream_descriptor pipe(executor);
  pipe.assign(fd.release(), ec);
  if (ec) co_return;
  LineLogger out{base::module_logger(log_target), level, vantle_name};
  auto task = forward_lines(pipe, out);
  co_await until_stopped(std::move(task), std::move(stop));  // g++12 temps
}

asio::awaitable<base::Result<host::ExitStatus>> await_child_exit(host::ChildProcess& child) {
  const auto executor = co_await asio::this_coro::executor;
  if (child.exit_descriptor() >= 0) {
    // The process descriptor turns readable when the child ends; the descriptor stays the
    // handle's, so the wait works on a duplicate.
    const int duplicate = ::fcntl(child.exit_descriptor(), F_DUPFD_CLOEXEC, 0);
    if (duplicate >= 0) {
      asio::posix::stream_descriptor exit_fd(executor, duplicate);
      boost::system::error_code ec;
      co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return base::ErrorChain::from_io(ec);
      co_return child.wait();
    }
  }
  // Without a process descriptor: look again every 100 ms.
  asio::steady_timer timer(executor);
  for (;;) {
    auto reaped = child.try_reap();
    if (!reaped) co_return std::move(reaped.error());
    if (*reaped) co_return **reaped;
    timer.expires_after(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::ErrorChain::from_io(ec);
  }
}

asio::awaitable<void> watch_vantle_exit(host::ChildProcess child, std::string vantle_name,
                                        StopSignalPtr stop, ReapedHook on_reaped) {
  auto watch = [](host::ChildProcess& child, const std::string& name,
                  const ReapedHook& on_reaped) -> asio::awaitable<void> {
    const auto log = base::module_logger(base::log_targets::kExecutorVantleSpawner);
    auto status = co_await await_child_exit(child);
    if (!status) {
      log->debug("[{}] wait failed: {}", name, status.error().full());
    } else if (!status->success()) {
      log->warn("[{}] exited with {}", name, status->describe());
    }
    if (on_reaped && child.exit_status()) on_reaped();
  };
  auto task = watch(child, vantle_name, on_reaped);
  co_await until_stopped(std::move(task), std::move(stop));  // g++12 temps
}

void spawn_vantle_process(asio::any_io_executor executor, host::ChildProcess child,
                          std::string vantle_name, StopSignalPtr stop, ReapedHook on_reaped) {
  using base::log_targets::kExecutorVantleSpawner;
  if (child.has_stdout()) {
    asio::co_spawn(executor,
                   forward_output_lines(child.take_stdout(), vantle_name, kExecutorVantleSpawner,
                                        spdlog::level::info, stop),
                   asio::detached);
  }
  if (child.has_stderr()) {
    asio::co_spawn(executor,
                   forward_output_lines(child.take_stderr(), vantle_name, kExecutorVantleSpawner,
                                        spdlog::level::warn, stop),
                   asio::detached);
  }
  asio::co_spawn(executor,
                 watch_vantle_exit(std::move(child), std::move(vantle_name), std::move(stop),
                                   std::move(on_reaped)),
                 asio::detached);
}

}  // namespace halvex::neural_executor
