#pragma once

// A started vantle's output in halvex's log: every line of its standard output at info level and
// of its standard error at warning level, as "[{name}] {line}", and a warning when the process
// ends other than with exit code 0. Each stream and the exit are watched by a detached task of
// its own; all of them end when their stream or process ends, or when the stop signal is raised.

#include "core/serving/background_tasks.hpp"
#include "host/child_process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <spdlog/common.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::neural_executor {

// A line longer than this is logged in pieces of this size, so a vantle that never ends its line
// cannot make us buffer without limit.
inline constexpr std::size_t kMaxForwardedLineBytes = 64 * 1024;

// Optional: without one, the tasks end only with their stream or process.
using StopSignalPtr = std::shared_ptr<core::serving::StopSignal>;

// Optional: run once the exit watcher has reaped the child, when its pid may already name
// another process.
using ReapedHook = std::function<void()>;

// Takes the child's output pipes into two forwarders under the vantle spawner's log target and
// the rest of the handle into an exit watcher, each started detached on `executor`. A stream that
// is not a pipe of the handle (or was taken before) gets no forwarder; the watcher always runs.
void spawn_vantle_process(boost::asio::any_io_executor executor, host::ChildProcess child,
                          std::string vantle_name, StopSignalPtr stop = nullptr,
                          ReapedHook on_reaped = {});

// Logs each line read from `fd` (a pipe's read end, taken over) as "[{name}] {line}" under
// `log_target` at `level`, without its line feed and a carriage return before it; a last line
// without a line feed is logged when the stream ends. A line that is not valid UTF-8 ends the
// logging of the stream, which is still drained so that the vantle's writes keep succeeding.
boost::asio::awaitable<void> forward_output_lines(host::UniqueFd fd, std::string vantle_name,
                                                  std::string_view log_target,
                                                  spdlog::level::level_enum level,
                                                  StopSignalPtr stop = nullptr);

// Waits for the child to end and reaps it: "[{name}] exited with {status}" at warning level
// unless it exited with code 0, "[{name}] wait failed: {error}" at debug level when waiting
// failed. Ended by the stop signal, it leaves the child to be reaped when it exits. `on_reaped`
// runs after the child has been reaped, whatever its status.
boost::asio::awaitable<void> watch_vantle_exit(host::ChildProcess child, std::string vantle_name,
                                               StopSignalPtr stop = nullptr,
                                               ReapedHook on_reaped = {});

// Waits, without blocking the event loop, until the child has ended, and reaps it.
boost::asio::awaitable<base::Result<host::ExitStatus>> await_child_exit(host::ChildProcess& child);

}  // namespace halvex::neural_executor
