// Resurrection: one attempt to bring a degraded or dead vantle back. The map's lock is held only
// to decide and count the attempt, to put the new process under the record as soon as it runs,
// and, after the wait for its socket, to mark the vantle incubating; the back-off, the kill
// sequence, the start and the wait run without it, from a snapshot of the record. A record
// registered anew meanwhile is not overwritten by this attempt's result.

#include "base/debug_form.hpp"
#include "base/file_replace.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/outside_file.hpp"
#include "base/plain_name.hpp"
#include "base/utc_time.hpp"
#include "core/ipc/socket_probe.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_executor/output_forwarding.hpp"
#include "graph/neural_executor/spawner.hpp"
#include "host/child_process.hpp"
#include "host/env_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace halvex::lifecycle_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBinarySocketChecks = 100;
constexpr std::chrono::milliseconds kSocketCheckInterval{100};

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kLifecycleManagerResurrection);
}

// What one attempt copies out of the record before it lets the lock go.
struct AttemptSnapshot {
  std::optional<neural_graph::GraphNode> deployment_node;
  std::optional<fs::path> binary_path;
  std::optional<std::string> node_id;
  fs::path socket_path;
  bool had_pid = false;
  std::uint64_t registration = 0;
};

// What the first locked step decided.
struct Decision {
  enum class Kind { kUnknown, kNotPlain, kNothingToDo, kGo };
  Kind kind = Kind::kNothingToDo;
  std::chrono::nanoseconds delay{0};
  AttemptSnapshot snapshot;
};

// Marks a vantle as being resurrected for as long as the attempt runs.
class ResurrectionClaim {
 public:
  ResurrectionClaim(Shared<std::set<std::string>> claims, std::string name)
      : claims_(std::move(claims)), name_(std::move(name)) {}
  ResurrectionClaim(const ResurrectionClaim&) = delete;
  ResurrectionClaim& operator=(const ResurrectionClaim&) = delete;
  ~ResurrectionClaim() {
    claims_->write([&](std::set<std::string>& names) { names.erase(name_); });
  }

 private:
  Shared<std::set<std::string>> claims_;
  std::string name_;
};

// Runs its action when the attempt ends, however it ends.
class AttemptEnd {
 public:
  explicit AttemptEnd(std::function<void()> action) : action_(std::move(action)) {}
  AttemptEnd(const AttemptEnd&) = delete;
  AttemptEnd& operator=(const AttemptEnd&) = delete;
  ~AttemptEnd() { action_(); }

 private:
  std::function<void()> action_;
};

// base_delay · 2^attempt, or max_delay when that is shorter (or would not fit).
std::chrono::nanoseconds backoff_delay(const ResurrectionConfig& config, std::uint32_t attempt) {
  const std::int64_t base = config.base_delay.count();
  const std::int64_t cap = config.max_delay.count();
  if (base <= 0) return std::min(config.base_delay, config.max_delay);
  if (attempt >= 62 || base > (std::numeric_limits<std::int64_t>::max() >> attempt)) {
    return config.max_delay;
  }
  const std::int64_t delay = base << attempt;
  return std::chrono::nanoseconds(delay > cap ? cap : delay);
}

std::string optional_pid_text(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

std::optional<std::uint32_t> pid_of(const host::ChildProcess& child) {
  if (child.pid() <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(child.pid());
}

// A Unix socket at `path` that nobody listens on any more: the kernel refuses a connection to it
// at once. Anything else there (a live server's socket, a file of another kind) is not ours to
// remove.
bool is_refusing_socket(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  const auto listener = core::ipc::probe_socket_listener(path);
  return listener && *listener == core::ipc::SocketListener::Refusing;
}

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Where a binary-path respawn keeps its files: the socket's directory, "/tmp" for a socket path
// without a parent (empty, or the root itself); a bare file name's empty parent stays empty.
fs::path socket_directory(const fs::path& socket_path) {
  if (socket_path.empty() || socket_path == socket_path.root_path()) return "/tmp";
  return socket_path.parent_path();
}

// A respawned vantle's log file, created or truncated. The socket directory is the parent of a
// path a client named, and others may write there: the file is opened without blocking and
// without following a link, at its name or in the place of logs/. One that cannot be opened is
// no reason to give up the respawn; its stream goes to the null device.
base::UniqueFd open_respawn_log(const fs::path& path, std::string_view name) {
  auto opened = base::open_outside_file_for_writing(path, {0666, base::Links::refuse});
  if (opened) return std::move(*opened);
  logger()->warn("⚠️ Log file {} not opened for {} ({}): output discarded", path.string(), name,
                 opened.error().reason);
  return {};
}

host::Stdio stream_to(const base::UniqueFd& log_file) {
  if (log_file.valid()) return host::StdioDescriptor{log_file.get()};
  return host::StdioNull{};
}

// The mode a deployment node asks for: its operation's "mode" when that is a string.
std::string respawn_mode(const neural_graph::GraphNode& node) {
  if (node.operation) {
    if (const auto* mode = node.operation->params.if_contains("mode"); mode && mode->is_string()) {
      return std::string(mode->get_string());
    }
  }
  return "server";
}

// The record of `name` when it is still the registration an attempt began on and the manager
// is not stopping the processes it started; none otherwise. The caller holds the map's lock.
ManagedVantle* attempt_record(LifecycleManager::VantleMap& map, const Shared<bool>& stopping,
                              const std::string& name, std::uint64_t registration) {
  if (stopping->read([](bool stop) { return stop; })) return nullptr;
  const auto found = map.find(name);
  if (found == map.end() || found->second.registration != registration) return nullptr;
  return &found->second;
}

// Puts the process a respawn has just started under the vantle's record, when the record is
// still the registration the attempt began on: from its start, before the wait for its socket,
// so that an apoptosis or the stop at shutdown finds it there and ends it. Until the wait is over
// the record keeps its state (monitoring leaves a degraded or dead vantle to the attempt), and
// the attempt under way keeps a full registry from giving it up. The state the record has, which
// incubate_respawn looks for; none when no record takes the process: the record was registered
// anew meanwhile, or the manager is stopping what it started.
std::optional<LifecycleState> record_respawn(const Shared<LifecycleManager::VantleMap>& vantles,
                                             const Shared<EvictionOrder>& eviction_order,
                                             const Shared<bool>& stopping, const std::string& name,
                                             std::uint64_t registration,
                                             std::optional<std::uint32_t> pid) {
  return vantles->write([&](LifecycleManager::VantleMap& map) -> std::optional<LifecycleState> {
    ManagedVantle* record = attempt_record(map, stopping, name, registration);
    if (record == nullptr) return std::nullopt;
    record->pid = pid;
    record->pid_origin = pid ? PidOrigin::kStartedByHalvex : PidOrigin::kReported;
    record->started_by_halvex = pid.has_value();
    const EvictionRank rank = eviction_rank(*record);
    eviction_order->write([&](EvictionOrder& order) { order.rerank(name, rank); });
    return record->state;
  });
}

// What the record of a respawned vantle is once the wait for its socket is over.
struct WaitEnd {
  enum class Kind {
    kIncubating,  // the attempt's record still, now incubating the new process
    kStopping,    // the manager is stopping what it started: the stop took the process too
    kMovedOn,     // registered anew, stopped or found again meanwhile: left as that left it
  };
  Kind kind = Kind::kIncubating;
  // For kMovedOn: the state of the record the name has now, none when it has none, and whether
  // that record holds the new process.
  std::optional<std::string> state;
  bool holds_process = false;
};

// Whether or not the socket showed, the respawned vantle is incubating now and monitoring judges
// it, when its record is still the registration, in the state record_respawn left it in. An
// apoptosis, a registration anew or a discovery that came meanwhile found the process under the
// record and did with it what it does; the record stays as it left it.
WaitEnd incubate_respawn(const Shared<LifecycleManager::VantleMap>& vantles,
                         const Shared<EvictionOrder>& eviction_order, const Shared<bool>& stopping,
                         const std::string& name, std::uint64_t registration,
                         std::optional<std::uint32_t> pid, const LifecycleState& recorded) {
  return vantles->write([&](LifecycleManager::VantleMap& map) {
    WaitEnd end;
    if (stopping->read([](bool stop) { return stop; })) {
      end.kind = WaitEnd::Kind::kStopping;
      return end;
    }
    const auto found = map.find(name);
    if (found != map.end() && found->second.registration == registration &&
        found->second.state == recorded) {
      ManagedVantle& record = found->second;
      record.resurrection_under_way = false;
      record.state = LifecycleState::Incubating{base::now_utc(), kIncubationTimeoutMs};
      record.metrics.health_failures = 0;
      const EvictionRank rank = eviction_rank(record);
      eviction_order->write([&](EvictionOrder& order) { order.rerank(name, rank); });
      return end;
    }
    end.kind = WaitEnd::Kind::kMovedOn;
    if (found != map.end()) {
      end.state = std::string(found->second.state.json_name());
      end.holds_process = pid && found->second.pid == pid &&
                          found->second.pid_origin == PidOrigin::kStartedByHalvex;
    }
    return end;
  });
}

// True when the respawn's record incubates its process; otherwise says what became of the
// process instead.
bool respawn_incubates(const WaitEnd& end, const std::string& name,
                       std::optional<std::uint32_t> pid) {
  const std::string pid_text = optional_pid_text(pid);
  switch (end.kind) {
    case WaitEnd::Kind::kIncubating:
      return true;
    case WaitEnd::Kind::kStopping:
      logger()->warn(
          "⚠️ halvex is stopping: {}'s respawned process (PID: {}) is stopped with the others",
          name, pid_text);
      return false;
    case WaitEnd::Kind::kMovedOn:
      break;
  }
  if (!end.state) {
    logger()->warn(
        "⚠️ {} changed while its respawned process (PID: {}) waited for its socket: it has no "
        "record any more",
        name, pid_text);
  } else {
    logger()->warn(
        "⚠️ {} changed while its respawned process (PID: {}) waited for its socket: its record "
        "is {} and {} the process",
        name, pid_text, *end.state, end.holds_process ? "holds" : "no longer holds");
  }
  return false;
}

// A process started for a record that no longer takes it has served nobody yet: it is killed at
// once, so that nothing halvex starts runs without a record (its watcher still reaps it).
void end_unrecorded(host::ChildProcess& child, const std::string& name) {
  logger()->warn(
      "⚠️ {} was registered anew or halvex is stopping: its respawned process is ended", name);
  child.send_signal(SIGKILL);
}

// Once halvex has reaped the process it started for this registration, its pid is free for the
// system to give to any process started later: the record forgets it, so that no stop or
// resurrection signals that pid again. The socket the process served is removed with it when
// nobody answers there any more, as resurrection does for an old process it finds gone: without
// the pid, resurrection could no longer tell that the file was left behind. The vantle is still
// one that halvex started and supervises: monitoring brings it back.
neural_executor::ReapedHook forget_when_reaped(Shared<LifecycleManager::VantleMap> vantles,
                                               Shared<EvictionOrder> eviction_order,
                                               std::string name, std::uint64_t registration,
                                               std::optional<std::uint32_t> pid) {
  if (!pid) return {};
  return [vantles = std::move(vantles), eviction_order = std::move(eviction_order),
          name = std::move(name), registration, pid = *pid] {
    const auto socket =
        vantles->write([&](LifecycleManager::VantleMap& map) -> std::optional<fs::path> {
          const auto found = map.find(name);
          if (found == map.end()) return std::nullopt;
          ManagedVantle& record = found->second;
          // A registration anew keeps the process halvex started (germination): whichever
          // registration holds it now forgets it.
          if (record.pid != pid || record.pid_origin != PidOrigin::kStartedByHalvex) {
            return std::nullopt;
          }
          record.pid.reset();
          record.pid_origin = PidOrigin::kReported;
          // Without the process it may give way again, as its state says.
          const EvictionRank rank = eviction_rank(record);
          eviction_order->write([&](EvictionOrder& order) { order.rerank(name, rank); });
          if (record.registration != registration) return std::nullopt;
          return record.socket_path;
        });
    if (socket && is_refusing_socket(*socket)) {
      std::error_code ignored;
      fs::remove(*socket, ignored);
    }
  };
}

}  // namespace

asio::awaitable<void> watch_respawned_vantle_exit(host::ChildProcess child, std::string name,
                                                  std::function<void()> on_reaped) {
  const auto log = logger();
  auto status = co_await neural_executor::await_child_exit(child);
  if (!status) {
    log->debug("[{}] wait failed: {}", name, status.error().full());
  } else if (status->raw != 0) {
    log->warn("[{}] exited with {}", name, status->describe());
  }
  if (on_reaped && child.exit_status()) on_reaped();
}

asio::awaitable<base::Result<void>> LifecycleManager::resurrect(std::string name) const {
  const auto log = logger();

  const bool claimed = resurrections_->write(
      [&](std::set<std::string>& names) { return names.insert(name).second; });
  if (!claimed) {
    log->debug("Resurrection of {} already running", name);
    co_return base::Result<void>{};
  }
  const ResurrectionClaim claim(resurrections_, name);

  const Decision decision = vantles_->write([&](VantleMap& vantles) {
    Decision out;
    const auto found = vantles.find(name);
    if (found == vantles.end()) {
      out.kind = Decision::Kind::kUnknown;
      return out;
    }
    // The name becomes part of the pid file's and the logs' paths: a record that holds one that
    // is not plain is left as it is, and nothing is started or created for it.
    if (!base::is_plain_name(name)) {
      out.kind = Decision::Kind::kNotPlain;
      return out;
    }
    ManagedVantle& record = found->second;
    const ResurrectionConfig& config = record.resurrection_config;
    if (!config.enabled) {
      log->warn("⚠️ Resurrection disabled for {}", name);
      return out;
    }
    std::uint32_t attempt = 0;
    if (const auto* degraded = record.state.get_if<LifecycleState::Degraded>()) {
      attempt = degraded->resurrection_attempts;
    } else if (!record.state.is<LifecycleState::Dead>()) {
      return out;
    }
    if (attempt >= config.max_attempts) {
      log->error("💀 {} resurrection exhausted ({} attempts)", name, attempt);
      record.state =
          LifecycleState::Apoptosis{ApoptosisReason::resurrection_exhausted(), base::now_utc()};
      rerank(record);
      return out;
    }
    out.delay = backoff_delay(config, attempt);
    log->info("🔄 Resurrecting {} (attempt {}/{}, delay: {})", name, attempt + 1,
              config.max_attempts, base::debug_duration(out.delay));
    out.snapshot =
        AttemptSnapshot{record.deployment_node, record.binary_path,     record.node_id,
                        record.socket_path,     record.pid.has_value(), record.registration};
    if (auto* degraded = record.state.get_if<LifecycleState::Degraded>()) {
      degraded->resurrection_attempts = attempt + 1;
    }
    record.metrics.resurrection_count += 1;
    record.last_resurrection = base::now_utc();
    record.resurrection_under_way = true;
    rerank(record);
    out.kind = Decision::Kind::kGo;
    return out;
  });
  if (decision.kind == Decision::Kind::kUnknown) {
    co_return base::ErrorChain::because(fmt::format("Vantle not found: {}", name));
  }
  if (decision.kind == Decision::Kind::kNotPlain) {
    co_return base::ErrorChain::because(*base::plain_name_problem("vantle name", name));
  }
  if (decision.kind != Decision::Kind::kGo) co_return base::Result<void>{};
  const AttemptSnapshot& snapshot = decision.snapshot;
  // However the attempt ends, its record may give way again once no process is being started.
  const AttemptEnd attempt_end([&] {
    vantles_->write([&](VantleMap& vantles) {
      const auto found = vantles.find(name);
      if (found == vantles.end() || found->second.registration != snapshot.registration) return;
      found->second.resurrection_under_way = false;
      rerank(found->second);
    });
  });

  co_await sleep_for(decision.delay);

  // Whatever can refuse the respawn is asked before the old process is stopped and its socket
  // removed, as late as that: a vantle nothing could replace keeps running under its record.
  // What only the exec can tell (a script whose interpreter is missing), or a file removed in
  // the instant between, is still found by the start alone.
  std::optional<fs::path> node_binary;
  if (snapshot.deployment_node) {
    log->info("🌱 Respawning {} from deployment node", name);
    auto found = neural_executor::discover_vantle_binary(name);
    if (!found) {
      co_return std::move(found.error())
          .context(fmt::format("Failed to discover binary for {}", name));
    }
    node_binary = std::move(*found);
  } else if (!snapshot.binary_path) {
    log->warn("⚠️ No deployment node or binary path for {} - cannot resurrect", name);
    co_return base::Result<void>{};
  } else {
    log->info("🔄 Respawning {} from binary: {}", name, snapshot.binary_path->string());
    if (auto startable = host::ChildProcess::startable(*snapshot.binary_path); !startable) {
      co_return std::move(startable.error());
    }
  }

  // Nothing is stopped or started for a record registered anew meanwhile (its process is the
  // new registration's), nor once the manager stops what it started: asked before the stop, and
  // again after it, which may have taken seconds.
  const auto still_ours = [&] {
    const bool ours = vantles_->write([&](VantleMap& vantles) {
      return attempt_record(vantles, stopping_, name, snapshot.registration) != nullptr;
    });
    if (!ours) {
      log->warn("⚠️ {} was registered anew or halvex is stopping: not respawned", name);
    }
    return ours;
  };
  if (!still_ours()) co_return base::Result<void>{};

  std::string kill_name = name;  // g++12 temps
  const bool old_gone = co_await kill_vantle(std::move(kill_name));
  // Only a socket nobody answers on is cleared: a live one belongs to a server that is still
  // there, and any other file is not ours.
  if (snapshot.had_pid && old_gone && is_refusing_socket(snapshot.socket_path)) {
    std::error_code ignored;
    fs::remove(snapshot.socket_path, ignored);
  }

  if (!still_ours()) co_return base::Result<void>{};

  const auto executor = co_await asio::this_coro::executor;

  if (snapshot.deployment_node) {
    auto context = neural_executor::ExecutionContext::make({{"FAMILY_ID", family_id_}});
    context.set_socket_nucleation(socket_nucleation_);
    std::string spawn_name = name;  // g++12 temps
    std::string mode = respawn_mode(*snapshot.deployment_node);
    neural_graph::GraphNode node = *snapshot.deployment_node;
    auto spawned = co_await neural_executor::spawn_vantle(
        std::move(spawn_name), std::move(mode), context, std::move(node), std::move(node_binary));
    if (!spawned) co_return std::move(spawned.error());
    const std::optional<std::uint32_t> pid = pid_of(spawned->child);
    const std::optional<LifecycleState> recorded =
        record_respawn(vantles_, eviction_order_, stopping_, name, snapshot.registration, pid);
    if (!recorded) end_unrecorded(spawned->child, name);
    // Its output is read and its exit awaited from the start: whenever it ends, it is reaped.
    neural_executor::spawn_vantle_process(
        executor, std::move(spawned->child), name, nullptr,
        forget_when_reaped(vantles_, eviction_order_, name, snapshot.registration, pid));
    if (!recorded) co_return base::Result<void>{};
    // The spawn took the name already, so its socket path is not refused.
    if (auto socket = context.socket_path_for(name)) {
      (void)co_await neural_executor::wait_for_socket(std::move(*socket),
                                                      neural_executor::kSpawnWaitAttempts);
    }
    const WaitEnd end = incubate_respawn(vantles_, eviction_order_, stopping_, name,
                                         snapshot.registration, pid, *recorded);
    if (respawn_incubates(end, name, pid)) {
      log->info("✅ {} respawned (PID: {})", name, optional_pid_text(pid));
    }
    co_return base::Result<void>{};
  }

  const fs::path& binary = *snapshot.binary_path;
  const fs::path socket_dir = socket_directory(snapshot.socket_path);
  const fs::path logs_dir = socket_dir / "logs";
  {
    // The last step makes logs/ itself, so that a link in its place is not followed.
    std::error_code ignored;
    if (!socket_dir.empty()) fs::create_directories(socket_dir, ignored);
    fs::create_directory(logs_dir, ignored);
  }

  std::map<std::string, std::string> env = {
      {"FAMILY_ID", family_id_},
      {host::vantle_socket_env_var(name), snapshot.socket_path.string()},
      {"HALVEX_SOCKET_DIR", socket_dir.string()},
  };
  if (snapshot.node_id) env.emplace("NODE_ID", *snapshot.node_id);

  host::ChildLaunch launch;
  launch.program = binary;
  launch.args = {"server", "--socket", snapshot.socket_path.string()};
  launch.env = neural_executor::vantle_environment(env);
  launch.stdin_ = host::StdioNull{};
  const base::UniqueFd stdout_log =
      open_respawn_log(logs_dir / fmt::format("{}.stdout.log", name), name);
  const base::UniqueFd stderr_log =
      open_respawn_log(logs_dir / fmt::format("{}.stderr.log", name), name);
  launch.stdout_ = stream_to(stdout_log);
  launch.stderr_ = stream_to(stderr_log);
  auto child = host::ChildProcess::spawn(launch);
  if (!child) co_return std::move(child.error());

  const std::optional<std::uint32_t> pid = pid_of(*child);
  if (pid) {
    (void)base::replace_file(socket_dir / fmt::format("{}-{}.pid", name, family_id_),
                             std::to_string(*pid));
  }
  const std::optional<LifecycleState> recorded =
      record_respawn(vantles_, eviction_order_, stopping_, name, snapshot.registration, pid);
  if (!recorded) end_unrecorded(*child, name);
  // Watched from the start: whenever it ends, it is reaped.
  asio::co_spawn(executor,
                 watch_respawned_vantle_exit(std::move(*child), name,
                                             forget_when_reaped(vantles_, eviction_order_, name,
                                                                snapshot.registration, pid)),
                 asio::detached);
  if (!recorded) co_return base::Result<void>{};
  for (std::uint32_t check = 0; check < kBinarySocketChecks; ++check) {
    if (path_exists(snapshot.socket_path)) break;
    co_await sleep_for(kSocketCheckInterval);
  }
  const WaitEnd end = incubate_respawn(vantles_, eviction_order_, stopping_, name,
                                       snapshot.registration, pid, *recorded);
  if (respawn_incubates(end, name, pid)) {
    log->info("✅ {} respawned from binary (PID: {})", name, optional_pid_text(pid));
  }
  co_return base::Result<void>{};
}

}  // namespace halvex::lifecycle_manager
