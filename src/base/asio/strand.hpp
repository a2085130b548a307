#pragma once

// Tasks spawned on a multi-threaded io_context must not race their own awaitable operators
// (`a || b`, a timeout around a call) across threads: the cancellation that the finishing branch
// sends to the other is not thread-safe, and two branches finishing on two threads at once
// corrupt it. So every independently spawned task runs on a strand of its own, and whatever it
// awaits, races or spawns with its own executor inherits that strand. Tasks on different strands
// still run in parallel.
//
// A loop of the process's runtime (event_loops.hpp) is run by one thread only: a task there
// cannot race itself across threads, so it gets the loop's own executor and pays for no strand.

#include "base/asio/event_loops.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace halvex::asio_support {

// A new strand beside `executor`: on the same execution context, never nested inside the strand
// `executor` may already be (a nested strand would serialise the new task behind its parent).
// On a loop of the installed runtime, the loop's executor itself.
inline boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (base::is_runtime_loop(executor.context())) {
    return static_cast<asio::io_context&>(executor.context()).get_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*plain);
  }
  return asio::make_strand(executor);
}

}  // namespace halvex::asio_support
