#pragma once

// Finding graph documents on disk, and the threads that do the handlers' file work.
//
// Listing reads and parses every graph file; that blocking work runs on a small pool of its own
// so that a slow or large graphs tree never holds up the event loops that serve connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvex::graph_handlers {

// Appends to `out` every file below `dir`, at any depth, whose name has the extension "toml"
// (case counts; a name that is only ".toml" has none). Directories are judged through symbolic
// links and walked depth first in the order the system lists them; a directory already being
// walked further up is not entered again, so a link to an ancestor cannot loop. A directory that
// cannot be opened, and any entry that cannot be read, adds nothing. Paths already in `out` stay.
void collect_toml_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The pool that graph file work runs on.
boost::asio::thread_pool& graph_file_pool();

// Runs `work` on the graph file pool and resumes the caller on its own executor with the result.
// The caller's executor counts as busy until the caller has resumed, so its loop cannot run dry
// and return meanwhile; the pool thread holds only an untracked executor, so nothing it drops
// after handing the result over reaches back into the caller's loop.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_file_thread(Work work) {
  using Outcome = std::invoke_result_t<Work&>;
  const auto busy = boost::asio::make_work_guard(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::exception_ptr, Outcome)>(
      [&work](auto handler) {
        boost::asio::post(graph_file_pool(), [work = std::move(work),
                                              handler = std::move(handler)]() mutable {
          // What the work throws is thrown again in the caller, as if the work had run there.
          std::exception_ptr thrown;
          Outcome outcome{};
          try {
            outcome = work();
          } catch (...) {
            thrown = std::current_exception();
          }
          const auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                  boost::asio::execution::outstanding_work.untracked);
          boost::asio::post(caller, [handler = std::move(handler), thrown,
                                     outcome = std::move(outcome)]() mutable {
            std::move(handler)(thrown, std::move(outcome));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace halvex::graph_handlers
