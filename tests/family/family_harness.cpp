#include "family/family_harness.hpp"

#include "support/build_paths.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace halvex::test_support::family {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every namespace a family makes starts with this, then the pid of the test process that made
// it, so that families of tests running side by side never meet and a sweep can tell whose
// process has gone.
constexpr std::string_view kNamespacePrefix = "hvfam";
// The bridge's namespace is the family's prefix followed by this.
constexpr std::string_view kHubSuffix = "hub";
// How long one `ip` or `nft` command may take: the kernel does namespace work under one lock, and
// on a busy machine a command can wait there for many seconds behind the teardown of others.
constexpr auto kToolLimit = 120s;

std::string text_of(const CompletedRun& run) {
  return fmt::format("status {}, signal {}\n{}{}", run.status.code, run.status.signal, run.out,
                     run.err);
}

std::optional<std::string> find_tool(std::string_view name) {
  std::string path = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* inherited = std::getenv("PATH")) path = std::string(inherited) + ":" + path;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The pid of the test process that made the namespace or directory `name`, when its name says
// a family made it.
std::optional<pid_t> maker_of(const std::string& name) {
  if (!name.starts_with(kNamespacePrefix)) return std::nullopt;
  const std::string rest = name.substr(kNamespacePrefix.size());
  const auto digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || rest[digits] != 'x') return std::nullopt;
  return static_cast<pid_t>(std::stol(rest.substr(0, digits)));
}

// The namespaces whose names say a test process made them, with that process's pid.
std::vector<std::pair<std::string, pid_t>> family_namespaces() {
  std::vector<std::pair<std::string, pid_t>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    if (const auto pid = maker_of(name)) found.emplace_back(name, *pid);
  }
  return found;
}

// Kills every process inside the namespace and removes it; errors are ignored, since this runs
// while cleaning up.
void remove_namespace(const std::string& name) noexcept {
  try {
    const auto pids =
        ChildProcess::run_to_completion({tool("ip"), "netns", "pids", name}, {}, kToolLimit);
    if (pids) {
      std::istringstream in(pids->out);
      for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
    (void)ChildProcess::run_to_completion({tool("ip"), "netns", "delete", name}, {}, kToolLimit);
  } catch (...) {
  }
}

// What a test process killed before its cleanup left behind: the namespaces of pids that no
// longer run, and every process inside them.
void sweep_orphans() {
  for (const auto& [name, pid] : family_namespaces()) {
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;
    remove_namespace(name);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/tmp", error)) {
    const auto pid = maker_of(entry.path().filename().string());
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno == EPERM) continue;
    fs::remove_all(entry.path(), error);
  }
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The firewall that cuts a namespace off: everything in and out is dropped but the loopback's.
constexpr const char* kPartitionTable = "halvex_family_partition";

}  // namespace

std::string tool(std::string_view name) {
  if (auto found = find_tool(name)) return *found;
  throw std::runtime_error(fmt::format("{} is not installed", name));
}

CompletedRun run_tool(std::vector<std::string> argv) {
  const std::string shown = fmt::format("{}", fmt::join(argv, " "));
  auto run = ChildProcess::run_to_completion(std::move(argv), {}, kToolLimit);
  if (!run) throw std::runtime_error(shown + ": " + run.error().message);
  if (!run->status.success()) throw std::runtime_error(shown + ": " + text_of(*run));
  return std::move(*run);
}

std::optional<std::string> family_unavailable(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) return "network namespaces need root, and this test runs as a user";
  std::vector<std::string> needed = {"ip", "nft", "setpriv"};
  needed.insert(needed.end(), tools.begin(), tools.end());
  for (const auto& name : needed) {
    if (!find_tool(name)) return name + " is not installed (scripts/setup installs it)";
  }
  // The virtual switch's taps are made through the kernel's tun device.
  if (std::find(tools.begin(), tools.end(), "vde_switch") != tools.end() &&
      ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "/dev/net/tun, which the slow link's taps need, is missing here";
  }
  // Named like a family's namespaces, so that a sweep removes it too if this process dies first.
  const std::string probe = fmt::format("{}{}xprobe", kNamespacePrefix, ::getpid());
  auto made = ChildProcess::run_to_completion({tool("ip"), "netns", "add", probe}, {}, kToolLimit);
  // Only a refusal says namespaces cannot be made here; a kernel too busy to answer is a failure
  // of this run, not a reason to skip.
  if (!made) throw std::runtime_error("ip netns add " + probe + ": " + made.error().message);
  if (!made->status.success()) return "network namespaces cannot be made here: " + made->err;
  remove_namespace(probe);
  return std::nullopt;
}

Family::Family(std::vector<std::string> names) {
  static int families = 0;
  sweep_orphans();
  prefix_ = fmt::format("{}{}x{}", kNamespacePrefix, ::getpid(), families++);
  // /tmp rather than a possibly long TMPDIR: socket paths must stay under 108 bytes.
  std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(fmt::format("mkdtemp failed: {}", std::strerror(errno)));
  }
  dir_ = pattern;
  try {
    const std::string hub = prefix_ + std::string(kHubSuffix);
    add_namespace(hub);
    run_tool({tool("ip"), "-n", hub, "link", "add", "br0", "type", "bridge"});
    run_tool({tool("ip"), "-n", hub, "link", "set", "br0", "up"});
    int index = 0;
    for (auto& name : names) {
      Gate gate{.name = name, .index = ++index, .halvex = std::nullopt};
      const std::string ns = prefix_ + name;
      add_namespace(ns);
      const std::string port = "v" + name;
      run_tool({tool("ip"), "-n", hub, "link", "add", "name", port, "type", "veth", "peer", "name",
                "eth0", "netns", ns});
      run_tool({tool("ip"), "-n", hub, "link", "set", port, "master", "br0", "up"});
      run_tool({tool("ip"), "-n", ns, "link", "set", "lo", "up"});
      run_tool({tool("ip"), "-n", ns, "addr", "add", fmt::format("10.77.0.{}/24", index), "dev",
                "eth0"});
      run_tool({tool("ip"), "-n", ns, "link", "set", "eth0", "up"});
      gates_.push_back(std::move(gate));
      for (const char* sub : {"run", "data", "state", "graphs"}) {
        fs::create_directories(gate_dir(name) / sub);
      }
    }
  } catch (...) {
    remove_everything();
    throw;
  }
}

Family::~Family() { remove_everything(); }

void Family::add_namespace(const std::string& name) {
  run_tool({tool("ip"), "netns", "add", name});
  namespaces_.push_back(name);
}

void Family::remove_everything() noexcept {
  // What each gate logged is the first thing to read when a test of the family failed.
  if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
    try {
      for (const auto& gate : gates_) {
        std::cerr << "--- the end of gate " << gate.name << "'s log:\n" << log_tail(gate.name, 60);
      }
    } catch (...) {
    }
  }
  for (auto& gate : gates_) gate.halvex.reset();
  standins_.clear();
  for (const auto& pid_file : pid_files_) {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) remove_namespace(*it);
  namespaces_.clear();
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

const Family::Gate& Family::gate(const std::string& name) const {
  for (const auto& gate : gates_) {
    if (gate.name == name) return gate;
  }
  throw std::invalid_argument("no gate " + name + " in this family");
}

Family::Gate& Family::gate(const std::string& name) {
  return const_cast<Gate&>(std::as_const(*this).gate(name));
}

std::string Family::netns(const std::string& name) const { return prefix_ + gate(name).name; }

std::string Family::address(const std::string& name) const {
  return fmt::format("10.77.0.{}", gate(name).index);
}

std::string Family::endpoint(const std::string& name) const {
  return fmt::format("tcp://{}:{}", address(name), kGatePort);
}

fs::path Family::gate_dir(const std::string& name) const { return dir_ / gate(name).name; }

fs::path Family::socket_dir(const std::string& name) const { return gate_dir(name) / "run"; }

std::string Family::vantle_socket(const std::string& name, const std::string& vantle) const {
  return (socket_dir(name) / fmt::format("{}-{}.sock", vantle, kFamilyId)).string();
}

std::string Family::neural_api_socket(const std::string& name) const {
  return vantle_socket(name, "neural-api");
}

EnvChanges Family::gate_env(const std::string& name, EnvChanges env) const {
  // The collective's peers and its discovery and gossip vantles are the family's alone.
  EnvChanges settings = {{"HALVEX_FAMILY_ID", std::string(kFamilyId)},
                         {"HALVEX_GATE_ID", name},
                         {"PLASMODIUM_PEERS", std::nullopt},
                         {"LYRION_MESH_PORT", std::nullopt},
                         {"DISCOVERY_PROVIDER", std::nullopt},
                         {"KELLISAR_SOCKET", std::nullopt},
                         {"HALVEX_ZRQN_ENFORCE", "0"},
                         {"SPDLOG_LEVEL", "debug"}};
  settings.insert(settings.end(), env.begin(), env.end());
  return private_halvex_env(gate_dir(name), socket_dir(name), std::string(kFamilyId),
                            std::move(settings));
}

ChildProcess Family::spawn_inside(const std::string& name, std::vector<std::string> argv,
                                  SpawnOptions options) const {
  // The parent-death signal ends the process with the test process even when that is killed
  // before its cleanup.
  argv.insert(argv.begin(),
              {tool("ip"), "netns", "exec", netns(name), tool("setpriv"), "--pdeathsig", "KILL"});
  auto child = ChildProcess::spawn(std::move(argv), std::move(options));
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

void Family::start_standin(const std::string& name, const std::string& vantle,
                           const std::optional<boost::json::value>& script,
                           const std::vector<std::string>& args) {
  const std::string socket = vantle_socket(name, vantle);
  std::vector<std::string> argv = {built_executable("verovorIre/" + vantle).value().string(),
                                   "server", "--socket", socket};
  if (script) {
    const std::string script_path = socket + ".script.json";
    write_file(script_path, boost::json::serialize(*script));
    argv.insert(argv.end(), {"--script", script_path});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.env = {{"VANTLE_SOCKET", std::nullopt},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"STANDIN_SCRIPT", std::nullopt}};
  standins_.push_back(spawn_inside(name, std::move(argv), std::move(options)));
  if (!wait_for_unix_socket(socket, deadline_in(20s), &standins_.back())) {
    throw std::runtime_error("the stand-in " + vantle + " of gate " + name + " did not come up");
  }
}

void Family::start_gate(const std::string& name, EnvChanges env, std::string bind) {
  Gate& entry = gate(name);
  if (bind.empty()) bind = address(name);
  const fs::path log = gate_dir(name) / "gate.log";
  SpawnOptions options;
  options.env = gate_env(name, std::move(env));
  options.env.emplace_back("HALVEX_FAMILY_LOG", log.string());
  // The shell only sends the log to a file and then becomes halvex.
  entry.halvex.emplace(
      spawn_inside(name,
                   {"/bin/sh", "-c", "exec \"$@\" >>\"$HALVEX_FAMILY_LOG\" 2>&1", "sh",
                    built_executable("halvex").value().string(), "neural-api", "--family-id",
                    std::string(kFamilyId), "--graphs-dir", (gate_dir(name) / "graphs").string(),
                    "--port", std::to_string(kGatePort), "--bind", bind, "--zrqn-optional"},
                   std::move(options)));
  if (!wait_for_unix_socket(neural_api_socket(name), deadline_in(60s), &*entry.halvex)) {
    throw std::runtime_error("gate " + name + " did not come up:\n" + log_tail(name));
  }
}

std::string Family::log(const std::string& name) const {
  return read_file(gate_dir(name) / "gate.log");
}

bool Family::log_shows(const std::string& name, std::string_view text,
                       std::chrono::milliseconds timeout) const {
  const Deadline deadline = deadline_in(timeout);
  for (;;) {
    if (log(name).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Family::log_tail(const std::string& name, std::size_t lines) const {
  const std::string text = log(name);
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen <= lines; --at) {
    if (text[at - 1] == '\n') ++seen;
  }
  return text.substr(at);
}

boost::json::value Family::ask(const std::string& name, std::string_view method,
                               const boost::json::value& params,
                               std::chrono::milliseconds timeout) const {
  auto client = LineClient::connect_unix(neural_api_socket(name));
  if (!client) throw std::runtime_error("cannot connect to gate " + name);
  auto answer = client->call(method, params, timeout);
  if (!answer) {
    throw std::runtime_error(
        fmt::format("gate {} gave no answer to {}: {}", name, method, answer.error().message));
  }
  return std::move(*answer);
}

CompletedRun Family::run_in(const std::string& name, std::vector<std::string> argv, EnvChanges env,
                            std::chrono::milliseconds timeout) const {
  argv.insert(argv.begin(), {tool("ip"), "netns", "exec", netns(name)});
  SpawnOptions options;
  options.env = std::move(env);
  auto run = ChildProcess::run_to_completion(std::move(argv), std::move(options), timeout);
  if (!run) throw std::runtime_error(run.error().message);
  return std::move(*run);
}

void Family::partition(const std::string& name) {
  const fs::path rules = gate_dir(name) / "partition.nft";
  write_file(rules, fmt::format("table inet {0} {{\n"
                                "  chain input {{ type filter hook input priority 0; policy drop;"
                                " iifname \"lo\" accept; }}\n"
                                "  chain output {{ type filter hook output priority 0; policy drop;"
                                " oifname \"lo\" accept; }}\n"
                                "}}\n",
                                kPartitionTable));
  run_tool({tool("ip"), "netns", "exec", netns(name), tool("nft"), "-f", rules.string()});
}

void Family::heal(const std::string& name) {
  run_tool({tool("ip"), "netns", "exec", netns(name), tool("nft"), "delete", "table", "inet",
            kPartitionTable});
}

void Family::kill_host(const std::string& name) {
  std::istringstream pids(run_tool({tool("ip"), "netns", "pids", netns(name)}).out);
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
  if (auto& halvex = gate(name).halvex) (void)halvex->wait_for_exit(30s);
}

std::string Family::slow_link(const std::string& from, const std::string& to,
                              const std::string& delay) {
  const int link = ++links_;
  const fs::path dir = dir_ / fmt::format("link{}", link);
  fs::create_directories(dir);
  const std::string subnet = fmt::format("10.78.{}", link);
  // A hub on each side with the side's tap; the switches and the filter run as daemons inside
  // the family's namespaces, where the namespace's removal ends them, and their pid files let
  // the family end them first.
  const auto side = [&](const std::string& gate_name, int host) {
    const std::string tap = fmt::format("slow{}", link);
    const fs::path hub = dir / gate_name;
    const fs::path pid_file = dir / (gate_name + ".pid");
    pid_files_.push_back(pid_file);
    run_tool({tool("ip"), "netns", "exec", netns(gate_name), tool("vde_switch"), "-hub", "-sock",
              hub.string(), "-tap", tap, "-daemon", "-p", pid_file.string()});
    run_tool({tool("ip"), "-n", netns(gate_name), "addr", "add",
              fmt::format("{}.{}/24", subnet, host), "dev", tap});
    run_tool({tool("ip"), "-n", netns(gate_name), "link", "set", tap, "up"});
    return hub.string();
  };
  const std::string near = side(from, 1);
  const std::string far = side(to, 2);
  const fs::path filter_pid = dir / "wirefilter.pid";
  pid_files_.push_back(filter_pid);
  run_tool({tool("ip"), "netns", "exec", prefix_ + std::string(kHubSuffix), tool("wirefilter"),
            "-v", near + ":" + far, "-d", delay, "--daemon", "--pidfile", filter_pid.string()});
  return fmt::format("{}.2", subnet);
}

}  // namespace halvex::test_support::family
