#pragma once

// A Neural API server serving in this process on a thread of its own, until the test stops it
// (or, built `signalled`, until SIGINT or SIGTERM); or any other serving task run the same way.

#include "core/serving/background_tasks.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "servers/neural_api_server/serve/server_lifecycle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace halvex::test_support {

// Bounds every wait of the serving tests so that a fault shows as a failure, not a hang.
inline constexpr std::chrono::seconds kPatience{60};

// A server serving on a thread of its own until the test stops it.
class RunningServer {
 public:
  // What serves: given the stop signal the test will raise, the serving task.
  using ServeTask = std::function<boost::asio::awaitable<base::Result<void>>(
      std::shared_ptr<core::serving::StopSignal>)>;

  explicit RunningServer(neural_api_server::ServerHandle server, bool signalled = false)
      : server_(server) {
    start([server = std::move(server), signalled](std::shared_ptr<core::serving::StopSignal> stop) {
      return signalled ? neural_api_server::serve_until_signalled(server)
                       : neural_api_server::serve(server, std::move(stop));
    });
  }
  // Any other serving task: a server the task builds itself, say.
  explicit RunningServer(const ServeTask& serve_task) { start(serve_task); }
  ~RunningServer() {
    stop_->request_stop();
    if (thread_.joinable()) thread_.join();
  }

  void stop() { stop_->request_stop(); }

  // The outcome of serve; empty when it did not end within the patience.
  std::optional<base::Result<void>> wait_end() {
    if (future_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    auto outcome = future_.get();
    thread_.join();
    return outcome;
  }

 private:
  void start(const ServeTask& serve_task) {
    stop_ = std::make_shared<core::serving::StopSignal>(io_.get_executor());
    auto task = serve_task(stop_);
    boost::asio::co_spawn(io_, std::move(task),
                          [this](std::exception_ptr error, base::Result<void> r) {
                            if (error) {
                              outcome_.set_exception(error);
                            } else {
                              outcome_.set_value(std::move(r));
                            }
                          });
    future_ = outcome_.get_future();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Declared first, destroyed last: everything below may hold objects of its runtime.
  boost::asio::io_context io_;
  neural_api_server::ServerHandle server_;
  std::shared_ptr<core::serving::StopSignal> stop_;
  std::promise<base::Result<void>> outcome_;
  std::future<base::Result<void>> future_;
  std::thread thread_;
};

}  // namespace halvex::test_support
