#include "core/serving/background_tasks.hpp"

#include "base/asio/deadline.hpp"
#include "base/asio/event_loops.hpp"
#include "base/asio/strand.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace halvex::core::serving {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerServerLifecycle);
}

// How often a waiting shutdown looks whether the tasks have ended.
constexpr std::chrono::milliseconds kTaskPollPeriod{10};

}  // namespace

StopSignal::StopSignal(asio::any_io_executor executor) : channel_(std::move(executor)) {}

void StopSignal::request_stop() { channel_.close(); }

bool StopSignal::stop_requested() const { return !channel_.is_open(); }

asio::awaitable<void> StopSignal::wait() {
  if (stop_requested()) co_return;
  // A closed channel fails every receive, pending or later, so a stop raised between the check
  // above and this receive is not missed. The outcome is the signal itself, not an error.
  auto received = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)received;
}

asio::awaitable<bool> StopSignal::sleep_for(std::chrono::steady_clock::duration period) {
  if (stop_requested()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  auto woke =
      co_await base::race_against(timer.async_wait(asio::as_tuple(asio::use_awaitable)), wait());
  if (!woke) co_return false;
  if (std::get<0>(*woke)) co_return false;
  co_return !stop_requested();
}

void BackgroundTasks::spawn(std::string name, asio::awaitable<void> task) {
  // Dealt to the runtime's loops in turn, like connections; off the runtime, on a strand of the
  // group's executor.
  spawn_on(base::next_loop_or(executor_), std::move(name), std::move(task));
}

void BackgroundTasks::spawn_on_each_loop(std::string name,
                                         const std::function<asio::awaitable<void>()>& make) {
  base::EventLoops* loops = base::installed_event_loops();
  if (loops == nullptr) {
    spawn(std::move(name), make());
    return;
  }
  for (std::size_t i = 0; i < loops->size(); ++i) {
    spawn_on(loops->at(i).get_executor(), name, make());
  }
}

void BackgroundTasks::spawn_on(asio::any_io_executor executor, std::string name,
                               asio::awaitable<void> task) {
  running_->fetch_add(1);
  asio::co_spawn(asio_support::own_strand(std::move(executor)), std::move(task),
                 [running = running_, name = std::move(name)](std::exception_ptr failure) {
                   running->fetch_sub(1);
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& error) {
                     logger()->error("{} ended: {}", name, error.what());
                   } catch (...) {
                     logger()->error("{} ended by an unknown exception", name);
                   }
                 });
}

asio::awaitable<bool> BackgroundTasks::wait_all(std::chrono::steady_clock::duration limit) const {
  // Polled: the tasks end on several threads and this wait happens once, at shutdown.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (running_->load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kTaskPollPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return running_->load() == 0;
  }
  co_return true;
}

}  // namespace halvex::core::serving
