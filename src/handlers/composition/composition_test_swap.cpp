#include "handlers/composition/composition_test_swap.hpp"

#include "base/asio/async_mutex.hpp"
#include "base/asio/blocking.hpp"
#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/redact.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "handlers/composition/composition_self_test.hpp"
#include "host/child_process.hpp"
#include "host/env_settings.hpp"
#include "host/socket_permissions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace halvex::composition_handlers {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kDefaultSocketWaitSecs = 15;
constexpr auto kSocketPoll = 50ms;
constexpr auto kProbeTimeout = 5s;
// A wait longer than this is as good as forever, and keeps the deadline arithmetic in range.
constexpr std::uint64_t kLongestSocketWaitSecs = 100ULL * 365 * 24 * 3600;

std::shared_ptr<spdlog::logger> composition_test_swap_logger() {
  return base::module_logger(base::log_targets::kHandlersCompositionSwap);
}

// An operating-system error as users of the platform know it: its text and its number.
std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}
std::string os_error_text(const boost::system::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

bool exists_at(const fs::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

using Clock = std::chrono::steady_clock;

// How a wait of the test ended.
enum class Waited { Done, TimedOut, CallerGone };

// The end of a wait of `secs` from now.
Clock::time_point deadline_after(std::uint64_t secs) {
  return Clock::now() + std::chrono::seconds(std::min(secs, kLongestSocketWaitSecs));
}

// Sleeps one poll interval, or less when the deadline comes sooner.
asio::awaitable<void> pause_until_next_look(asio::steady_timer& timer, Clock::time_point deadline) {
  timer.expires_after(std::min<Clock::duration>(kSocketPoll, deadline - Clock::now()));
  co_await timer.async_wait(asio::use_awaitable);
}

// The running candidate. Ending it kills it, reaps it and removes its socket, all failures
// ignored; the destructor does so too, for a test cut short (its caller went away, the server
// stopped), so no candidate outlives its test.
class Candidate {
 public:
  Candidate(host::ChildProcess child, fs::path socket)
      : child_(std::move(child)), socket_(std::move(socket)) {}
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  ~Candidate() { end(); }

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Collects the status of a candidate that has ended by itself, so that it is no zombie while
  // the test goes on; a reaped candidate is never signalled.
  void reap_if_ended() {
    if (child_) (void)child_->try_reap();
  }

  void end() {
    if (!child_) return;
    child_->send_signal(SIGKILL);
    (void)child_->wait();
    child_.reset();
    std::error_code ignored;
    fs::remove(socket_, ignored);
  }

 private:
  std::optional<host::ChildProcess> child_;
  fs::path socket_;
};

// A name without a slash is looked up on PATH, as a shell would; the first executable file wins.
// None when no entry of PATH holds it.
std::optional<fs::path> program_path(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return fs::path(binary);
  const std::string search = host::env_text("PATH").value_or("/usr/bin:/bin");
  std::size_t at = 0;
  while (at <= search.size()) {
    const std::size_t end = std::min(search.find(':', at), search.size());
    const std::string dir = search.substr(at, end - at);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / binary;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Creates the directory; none when it is ready, else the reason of the answer.
std::optional<std::string> prepare_dir(const TestSwapDir& dir) {
  if (dir.under_tmp) {
    const auto claim = host::claim_private_tmp_dir(dir.path);
    if (!claim) return os_error_text(claim.error());
    if (*claim == host::TmpDirClaim::Refused) {
      composition_test_swap_logger()->warn(
          "Skipping {}: it belongs to another user or others can write to it",
          base::utf8_lossy(dir.path.native()));
      return fmt::format("{} belongs to another user or others can write to it",
                         base::utf8_lossy(dir.path.native()));
    }
    return std::nullopt;
  }
  std::error_code error;
  fs::create_directories(dir.path, error);
  if (error) return os_error_text(error);
  (void)host::set_unix_permissions(host::UnixPathKind::Directory, dir.path);
  return std::nullopt;
}

// Checks at once and then every 50 ms until the socket exists, the deadline passes or the caller
// has left; a deadline already passed checks exactly once. A candidate that ends meanwhile is
// reaped, and the wait goes on.
asio::awaitable<Waited> wait_for_candidate_socket(const fs::path& socket,
                                                  Clock::time_point deadline, Candidate& candidate,
                                                  const core::serving::CallerLink& caller) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    if (exists_at(socket)) co_return Waited::Done;
    candidate.reap_if_ended();
    if (caller.gone()) co_return Waited::CallerGone;
    if (Clock::now() >= deadline) co_return Waited::TimedOut;
    co_await pause_until_next_look(timer, deadline);
  }
}

// The candidate's answer to "composition.self_test", or the failure of the call; none when the
// outer limit passed first.
asio::awaitable<std::optional<base::Result<bj::value>>> probe_candidate(const fs::path& socket) {
  const auto client =
      core::secure_channel::AtomicClient::unix(socket.string()).with_timeout(kProbeTimeout);
  auto answer = co_await base::with_deadline(client.call("composition.self_test", bj::object{}),
                                             kProbeTimeout);
  if (!answer) co_return std::nullopt;
  if (!*answer) {
    co_return base::Result<bj::value>(
        base::ErrorChain::because(answer->error().message())
            .context("composition.self_test call to candidate failed"));
  }
  co_return base::Result<bj::value>(std::move(answer->value()));
}

// Members in ascending order of their keys, as in every answer.
bj::object refused(std::string reason, const std::string& binary) {
  return bj::object{{"binary_path", binary}, {"reason", std::move(reason)}, {"validated", false}};
}

bj::object no_socket_in_time(const std::string& binary, std::uint64_t timeout_secs) {
  return bj::object{
      {"binary_path", binary},
      {"reason", "Candidate did not create socket within timeout"},
      {"timeout_secs", timeout_secs},
      {"validated", false},
  };
}

// Nobody reads it: the answer to a test whose caller has left.
bj::object caller_left(const std::string& binary) {
  return refused("Test ended: the caller went away", binary);
}

}  // namespace

TestSwapDir test_swap_dir(const fs::path& server_socket) {
  if (server_socket.empty() || server_socket == "/") return {"/tmp/test-swap", true};
  return {server_socket.parent_path() / "test-swap", false};
}

std::vector<std::string> candidate_environment(const std::vector<std::string>& server_env,
                                               const fs::path& server_socket,
                                               std::string_view family_id) {
  const std::array<std::pair<std::string_view, std::string>, 3> own = {{
      {"HALVEX_TEST_SWAP", "1"},
      {"NEURAL_API_SOCKET", base::utf8_lossy(server_socket.native())},
      {"HALVEX_FAMILY_ID", std::string(family_id)},
  }};
  std::vector<std::string> env;
  for (const std::string& entry : server_env) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, equals);
    if (core::ipc::names_a_secret(name)) continue;
    if (std::any_of(own.begin(), own.end(), [&](const auto& set) { return set.first == name; })) {
      continue;
    }
    env.push_back(entry);
  }
  for (const auto& [name, value] : own) env.push_back(fmt::format("{}={}", name, value));
  return env;
}

asio::awaitable<base::Result<bj::value>> handle_composition_test_swap(
    const CompositionHandlers& handlers, bj::value params, core::serving::CallerLink caller) {
  if (params.is_null()) {
    co_return base::ErrorChain::because("Missing parameters for composition.test_swap");
  }
  const bj::object* object = params.if_object();
  const bj::value* binary_member = object ? object->if_contains("binary_path") : nullptr;
  if (binary_member == nullptr || !binary_member->is_string()) {
    co_return base::ErrorChain::because("Missing 'binary_path' parameter");
  }
  const std::string binary(binary_member->as_string());
  std::uint64_t timeout_secs = kDefaultSocketWaitSecs;
  if (const bj::value* timeout = object->if_contains("timeout_secs")) {
    if (timeout->is_uint64()) timeout_secs = timeout->as_uint64();
    if (timeout->is_int64() && timeout->as_int64() >= 0) {
      timeout_secs = static_cast<std::uint64_t>(timeout->as_int64());
    }
  }

  // No executable-permission check here: a file that cannot run is the spawn's to report.
  if (!exists_at(binary)) {
    co_return bj::value(
        bj::object{{"reason", fmt::format("Binary not found: {}", binary)}, {"validated", false}});
  }
  composition_test_swap_logger()->info("🔄 composition.test_swap: validating candidate {}", binary);

  // First come, first served: a test that comes as another ends never goes before one already
  // waiting. The wait is not the test's time: it lasts until the turn comes, however long the
  // tests before run (each bounded by its own time-out and its own caller). A test whose caller
  // left while it waited ends as its turn comes, starting nothing.
  const std::shared_ptr<base::AsyncMutex> turns = handlers.swap_turns;
  const base::AsyncMutex::Held turn = co_await turns->lock();
  if (caller.gone()) co_return bj::value(caller_left(binary));
  // The time-out runs from the turn: a test queued behind another has all of its own time for
  // its candidate.
  const Clock::time_point deadline = deadline_after(timeout_secs);

  const TestSwapDir dir = test_swap_dir(handlers.socket_path);
  if (auto problem = co_await base::on_blocking_pool([&] { return prepare_dir(dir); })) {
    co_return bj::value(
        refused(fmt::format("Cannot create test-swap directory: {}", *problem), binary));
  }
  const fs::path socket = dir.path / fmt::format("candidate-{}.sock", ::getpid());
  co_await base::on_blocking_pool([&] {
    std::error_code ignored;
    fs::remove(socket, ignored);
  });

  const std::optional<fs::path> program = program_path(binary);
  if (!program) {
    co_return bj::value(refused(
        fmt::format("Failed to spawn candidate: {}",
                    os_error_text(std::make_error_code(std::errc::no_such_file_or_directory))),
        binary));
  }
  host::ChildLaunch launch;
  launch.program = *program;
  launch.args = {"server", "--socket", socket.string()};
  launch.env =
      candidate_environment(host::environment_with({}), handlers.socket_path, handlers.family_id);
  launch.stdin_ = host::StdioNull{};
  launch.stdout_ = host::StdioNull{};
  launch.stderr_ = host::StdioNull{};
  auto child = host::ChildProcess::spawn(launch);
  if (!child) {
    const base::ErrorChain error = child.error();
    const std::string text = error.io_error() ? os_error_text(error.io_error()) : error.message();
    co_return bj::value(refused(fmt::format("Failed to spawn candidate: {}", text), binary));
  }
  Candidate candidate(std::move(*child), socket);
  const pid_t pid = candidate.pid();

  const Waited waited = co_await wait_for_candidate_socket(socket, deadline, candidate, caller);
  if (waited != Waited::Done) {
    co_await base::on_blocking_pool([&] { candidate.end(); });
    co_return bj::value(waited == Waited::TimedOut ? no_socket_in_time(binary, timeout_secs)
                                                   : caller_left(binary));
  }

  auto probed = co_await probe_candidate(socket);
  co_await base::on_blocking_pool([&] { candidate.end(); });

  if (!probed) {
    composition_test_swap_logger()->warn("❌ composition.test_swap: probe timed out");
    co_return bj::value(refused("Candidate probe timed out (5s)", binary));
  }
  if (!*probed) {
    const std::string message = probed->error().message();
    composition_test_swap_logger()->warn("❌ composition.test_swap: probe failed: {}", message);
    co_return bj::value(refused(fmt::format("Candidate probe failed: {}", message), binary));
  }
  bj::value self_test = std::move(probed->value());
  const bj::object* reply = self_test.if_object();
  const bj::value* ok = reply ? reply->if_contains("ok") : nullptr;
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    composition_test_swap_logger()->warn(
        "❌ composition.test_swap: candidate self_test returned ok=false");
    co_return bj::value(bj::object{
        {"binary_path", binary},
        {"reason", "Candidate self_test returned ok=false"},
        {"self_test", std::move(self_test)},
        {"validated", false},
    });
  }
  const bj::value* version = reply->if_contains("version");
  const std::string candidate_version =
      version && version->is_string() ? std::string(version->as_string()) : "unknown";
  composition_test_swap_logger()->info("✅ composition.test_swap: candidate v{} VALIDATED",
                                       candidate_version);
  co_return bj::value(bj::object{
      {"binary_path", binary},
      {"candidate_pid", pid > 0 ? bj::value(static_cast<std::int64_t>(pid)) : bj::value()},
      {"candidate_version", candidate_version},
      {"current_version", kCurrentVersion},
      {"self_test", std::move(self_test)},
      {"validated", true},
  });
}

}  // namespace halvex::composition_handlers
