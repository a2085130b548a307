// The gate's own endpoints are never held as a vantle's or a provider's, whatever method names
// them and however they are spelt. A real `halvex neural-api` serving a Unix socket and a TCP port
// is asked every method of its route table (as `halvex-methods` lists them) with params that name
// one of its endpoints in every member an endpoint-holding method reads: the socket itself, a
// symbolic link, a hard link, a path through a linked directory, its "unix://" form, a path
// relative to the server's working directory, and its TCP port under 127.0.0.1 and localhost.
// Afterwards no listing of a table that holds endpoints shows any of them, the registrations are
// refused with the one refusal text, and the gate still serves. A path that becomes a link to the
// gate after it was registered is judged again by the lifecycle monitor and never promoted.
//
// The gate's own self-registrations are its own: four prune sweeps leave them, and them healthy,
// while a dead vantle's registration goes after three. A persisted registry read at start-up
// holding the gate's own socket or a name far past every bound loses those entries alone, and
// logs nothing of the long name's size.

#include "e2e/private_server.hpp"
#include "e2e/route_table_rows.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {
// Unity builds put every file of the end-to-end tests in one unit: the helpers keep to a
// namespace of their own.
namespace own_endpoints {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A method of the route table and the summary the table gives it.
// The zrqn family speaks of secure sessions and names no endpoint, and one of its methods makes
// every later connection need the handshake, which this test's plain requests do not make.
bool is_passed_over(const RouteRow& row) { return row.name.starts_with("zrqn."); }
// A method that shuts every managed vantle down ends their monitoring, which the link made after
// a registration needs: it is asked after that case has been judged.
bool is_asked_last(const RouteRow& row) { return row.summary.starts_with("Shuts down"); }

// The whole answer to one request on a connection of its own, or why none came within `limit`.
struct Answer {
  bj::value reply;
  std::string fault;
};
Answer ask_within(const std::string& socket, std::string_view method, const bj::value& params,
                  std::chrono::milliseconds limit) {
  auto client = LineClient::connect_unix(socket);
  if (!client) return {{}, "cannot connect to " + socket};
  auto answer = client->call(method, params, limit);
  if (!answer) return {{}, "no answer within the limit"};
  return {std::move(*answer), {}};
}

// The error message of an answer; the answer itself when it carries none.
std::string error_message(const bj::value& reply) {
  const bj::object* object = reply.if_object();
  const bj::value* error = object ? object->if_contains("error") : nullptr;
  const bj::value* message =
      error && error->is_object() ? error->as_object().if_contains("message") : nullptr;
  if (message && message->is_string()) return std::string(message->as_string());
  return "no error: " + bj::serialize(reply).substr(0, 300);
}

// One way of naming the gate's own endpoint.
struct Form {
  std::string label;
  std::string text;     // as a client names it
  std::string refusal;  // the error message of a registration at it
};

// Where in `value` (a JSON pointer) a text holds one of `traces`, outside the objects that
// belong to the gate's own vantle (a member's value is one of `own_names`): the gate lists its
// own registrations at its own endpoint, and nothing else may.
void find_traces(const bj::value& value, const std::vector<std::string>& traces,
                 const std::set<std::string>& own_names, const std::string& where,
                 std::vector<std::string>& found) {
  const auto look_at = [&](std::string_view text, const std::string& at) {
    for (const std::string& trace : traces) {
      if (text.find(trace) != std::string_view::npos) {
        found.push_back(fmt::format("{}: \"{}\"", at, text.substr(0, 300)));
        return;
      }
    }
  };
  if (const auto* text = value.if_string()) {
    look_at(*text, where);
  } else if (const auto* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      find_traces((*array)[i], traces, own_names, fmt::format("{}/{}", where, i), found);
    }
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (const auto* text = member.value().if_string();
          text && own_names.contains(std::string(*text))) {
        return;
      }
    }
    for (const auto& member : *object) {
      const std::string at = where + "/" + std::string(member.key());
      look_at(member.key(), at + " (name)");
      find_traces(member.value(), traces, own_names, at, found);
    }
  }
}

// The names of the providers `capability.discover` lists for `capability`, with whether each
// reads healthy; none when the capability is not registered.
std::map<std::string, bool> providers_of(const PrivateServer& gate, std::string_view capability) {
  const bj::value reply = gate.ask("capability.discover", bj::object{{"capability", capability}});
  std::map<std::string, bool> providers;
  const bj::object* result =
      reply.as_object().contains("result") ? reply.at("result").if_object() : nullptr;
  const bj::value* vantles = result ? result->if_contains("vantles") : nullptr;
  if (vantles == nullptr || !vantles->is_array()) return providers;
  for (const bj::value& vantle : vantles->as_array()) {
    providers[std::string(vantle.at("name").as_string())] = vantle.at("healthy").as_bool();
  }
  return providers;
}

// The capabilities that capability.list names `vantle` as a provider of.
std::set<std::string> capabilities_of(const PrivateServer& gate, const std::string& vantle) {
  const bj::value listed = gate.ask("capability.list", bj::object());
  std::set<std::string> capabilities;
  for (const bj::value& detail : listed.at("result").at("details").as_array()) {
    for (const bj::value& provider : detail.at("providers").as_array()) {
      if (provider.at("vantle") == vantle.c_str()) {
        capabilities.emplace(detail.at("capability").as_string());
      }
    }
  }
  return capabilities;
}

constexpr std::string_view kTcpBound = "Neural API TCP listener bound: ";
constexpr std::string_view kAccepting = "Neural API server accepting UDS connections";
constexpr std::string_view kNamePrefix = "zz-own-";

}  // namespace own_endpoints

using namespace own_endpoints;

TEST(OwnEndpointsE2e, NoMethodHoldsTheGatesOwnEndpointUnderAnyName) {
  std::vector<RouteRow> rows = route_table_rows();
  ASSERT_GT(rows.size(), 100u);
  std::erase_if(rows, is_passed_over);
  std::vector<RouteRow> last;
  std::erase_if(rows, [&](const RouteRow& row) {
    if (!is_asked_last(row)) return false;
    last.push_back(row);
    return true;
  });

  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The working directory is the test's, so that "run/gate.sock" leads to the gate's socket.
  PrivateServer gate(dir.path(), {.log_filter = "info",
                                  .working_directory = dir.path(),
                                  .args = {"--port", "0", "--bind-mode", "dual"}});
  const std::vector<std::string> start_up = gate.log_lines_through(kTcpBound, 30s);
  ASSERT_FALSE(start_up.empty());
  ASSERT_NE(start_up.back().find(kTcpBound), std::string::npos) << start_up.back();
  const std::string port = start_up.back().substr(start_up.back().rfind(':') + 1);
  // The log is read after every request and throughout the sweep, so that the server never
  // waits on a full pipe; a promotion of the record made before its link would show here too.
  bool later_promoted = false;
  const auto read_log = [&] {
    while (auto line = gate.next_log_line(0ms)) {
      if (line->find("later transitioned to ACTIVE") != std::string::npos) later_promoted = true;
    }
  };
  const auto ask = [&](std::string_view method, const bj::value& params) {
    Answer answer = ask_within(gate.socket(), method, params, 30s);
    read_log();
    return answer;
  };

  // A record made while nothing is at its path, which then becomes a link to the gate's socket:
  // the monitor runs through the sweep below.
  const fs::path later = elsewhere / "later.sock";
  const Answer registered =
      ask("lifecycle.register", bj::object{{"name", "later"}, {"socket_path", later.string()}});
  ASSERT_TRUE(registered.reply.as_object().contains("result")) << bj::serialize(registered.reply);
  fs::create_symlink(gate.socket(), later);

  const std::set<std::string> own_names = [&] {
    std::set<std::string> names;
    for (const auto& [name, healthy] : providers_of(gate, "graph.execution")) names.insert(name);
    return names;
  }();
  ASSERT_FALSE(own_names.empty()) << "the gate registers what it serves itself";

  const fs::path symlink = elsewhere / "symlink.sock";
  const fs::path hard_link = elsewhere / "hard.sock";
  const fs::path linked_dir = elsewhere / "linked-run";
  fs::create_symlink(gate.socket(), symlink);
  fs::create_hard_link(gate.socket(), hard_link);
  fs::create_directory_symlink(fs::path(gate.socket()).parent_path(), linked_dir);
  const std::string through_dir = (linked_dir / fs::path(gate.socket()).filename()).string();
  const std::string relative = fs::relative(gate.socket(), dir.path()).string();
  const auto unix_form = [](std::string label, std::string text, const std::string& path) {
    return Form{std::move(label), std::move(text),
                "Internal error: Socket " + path + " is this gate's own socket, not a vantle"};
  };
  const auto tcp_form = [&](std::string label, const std::string& host) {
    const std::string uri = "tcp://" + host + ":" + port;
    return Form{std::move(label), uri,
                "Internal error: Endpoint " + uri + " is this gate's own endpoint, not a vantle"};
  };
  const std::vector<Form> forms = {
      unix_form("its socket", gate.socket(), gate.socket()),
      unix_form("a symbolic link", symlink.string(), symlink.string()),
      unix_form("a hard link", hard_link.string(), hard_link.string()),
      unix_form("a linked directory", through_dir, through_dir),
      unix_form("its unix:// form", "unix://" + gate.socket(), gate.socket()),
      unix_form("a relative path", relative, relative),
      tcp_form("its TCP port at 127.0.0.1", "127.0.0.1"),
      tcp_form("its TCP port at localhost", "localhost"),
  };
  // What a listing would show of a record at any of the forms.
  const std::vector<std::string> traces = {
      gate.socket(), symlink.string(),    hard_link.string(),  through_dir,
      relative,      "127.0.0.1:" + port, "localhost:" + port, std::string(kNamePrefix)};

  // The registrations whose refusal is the rule's own text, and the answers they got.
  const std::set<std::string> registrations = {"capability.register",
                                               "route.register",
                                               "method.register",
                                               "gate.register",
                                               "inference.register_provider",
                                               "lifecycle.register",
                                               "vantle.announce",
                                               "neural_api.vantle_announce",
                                               "protocol.register_vantle",
                                               "protocol.register_connection"};
  // What each form's sweep found: its registrations' error texts and the requests that got no
  // answer in time.
  struct Sweep {
    std::map<std::string, std::string> refusals;  // method → error message
    std::vector<std::string> unanswered;
  };
  const auto sweep = [&](std::size_t i) {
    const Form& form = forms[i];
    const std::string name = fmt::format("{}{}", kNamePrefix, i);
    // Every member an endpoint-holding method reads names the form; the others are what such
    // methods need to get past their first checks.
    bj::object params{{"name", name},
                      {"vantle", name},
                      {"vantle_id", name},
                      {"gate", name},
                      {"capability", "zz"},
                      {"capabilities", bj::array{"zz"}},
                      {"methods", bj::array{"zz.op"}},
                      {"operation", "op"},
                      {"method", "zz.op"},
                      {"pid", gate.pid()}};
    for (const char* member : {"socket", "socket_path", "endpoint", "transport", "json_rpc_socket",
                               "tarpc_socket", "path", "address", "target", "from", "to"}) {
      params[member] = form.text;
    }
    Sweep found;
    for (const RouteRow& row : rows) {
      const Answer answer = ask_within(gate.socket(), row.name, params, 30s);
      if (!answer.fault.empty()) {
        found.unanswered.push_back(row.name + ": " + answer.fault);
      } else if (registrations.contains(row.name)) {
        found.refusals[row.name] = error_message(answer.reply);
      }
    }
    // A reload is refused before it stops the record it names.
    found.refusals["composition.reload"] =
        error_message(ask_within(gate.socket(), "composition.reload",
                                 bj::object{{"name", "later"}, {"socket_path", form.text}}, 30s)
                          .reply);
    return found;
  };
  // The forms are swept side by side (each under names of its own), which keeps the run short
  // where methods wait on a host measurement; this thread reads the log meanwhile.
  std::vector<Sweep> sweeps(forms.size());
  {
    std::atomic<std::size_t> running = forms.size();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      threads.emplace_back([&, i] {
        sweeps[i] = sweep(i);
        --running;
      });
    }
    while (running > 0) {
      if (auto line = gate.next_log_line(100ms)) {
        if (line->find("later transitioned to ACTIVE") != std::string::npos) later_promoted = true;
      }
    }
    for (std::thread& thread : threads) thread.join();
  }

  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i].label);
    EXPECT_EQ(sweeps[i].refusals.size(), registrations.size() + 1)
        << "every registration method is in the route table";
    for (const auto& [method, message] : sweeps[i].refusals) {
      EXPECT_EQ(message, forms[i].refusal) << method;
    }
    for (const std::string& fault : sweeps[i].unanswered) ADD_FAILURE() << fault;
  }
  // Every table that holds endpoints, through its listings. A query of the capability the
  // registrations named may answer that it is not registered: its error is read as well.
  struct Listing {
    std::string method;
    bj::value params;
    bool may_fail = false;
  };
  const std::vector<Listing> listings = {
      {"capability.list", bj::object()},
      {"capabilities.list", bj::object()},
      {"capability.discover", bj::object{{"capability", "zz"}}, true},
      {"capability.providers", bj::object{{"capability", "zz"}}, true},
      {"capability.list_translations", bj::object()},
      {"inference.providers", bj::object()},
      {"gate.list", bj::object()},
      {"lifecycle.status", bj::object()},
      {"lifecycle.composition", bj::object()},
      {"halvex.spring_status", bj::object()},
      {"graph.protocol_map", bj::object()},
      {"protocol.status", bj::object()},
      {"topology.get", bj::object()},
      {"topology.vantles", bj::object()},
  };
  for (const Listing& listing : listings) {
    const Answer listed = ask(listing.method, listing.params);
    ASSERT_EQ(listed.fault, "") << listing.method;
    EXPECT_TRUE(listing.may_fail || listed.reply.as_object().contains("result"))
        << bj::serialize(listed.reply);
    std::vector<std::string> found;
    find_traces(listed.reply, traces, own_names, listing.method, found);
    EXPECT_EQ(found.size(), 0u) << listing.method << " lists the gate's endpoint:\n"
                                << fmt::format("{}", fmt::join(found, "\n"));
  }

  // The record whose path became a link after it was made: the monitor has judged it (it counts
  // a failure) and never promoted it. The monitor runs every ten seconds; the sweep above
  // usually outlasts a run, and a short wait covers a machine that is quicker.
  const auto later_record = [&] {
    return ask("lifecycle.get", bj::object{{"name", "later"}}).reply.at("result");
  };
  const auto failures_of = [](const bj::value& record) {
    return record.at("metrics").at("health_failures").to_number<std::uint64_t>();
  };
  bj::value record = later_record();
  for (const auto until = deadline_in(30s);
       failures_of(record) == 0 && record.at("state") != "active" &&
       std::chrono::steady_clock::now() < until;
       record = later_record()) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(failures_of(record), 0u) << bj::serialize(record);
  EXPECT_NE(record.at("state"), "active") << bj::serialize(record);
  EXPECT_EQ(ask("lifecycle.status", bj::object()).reply.at("result").at("healthy"), 0);
  EXPECT_FALSE(later_promoted);

  for (const RouteRow& row : last) {
    EXPECT_EQ(ask(row.name, bj::object()).fault, "") << row.name;
  }
  const Answer health = ask("health", bj::object());
  ASSERT_EQ(health.fault, "");
  EXPECT_TRUE(health.reply.as_object().contains("result")) << bj::serialize(health.reply);
  EXPECT_TRUE(fs::exists(gate.socket()));
}

TEST(OwnEndpointsE2e, TheGatesOwnRegistrationsOutlivePruningThatTakesADeadVantle) {
  TempDir dir;
  PrivateServer gate(dir.path());
  const auto own = providers_of(gate, "graph.execution");
  ASSERT_EQ(own.size(), 1u);
  const std::string own_name = own.begin()->first;
  const std::set<std::string> own_capabilities = capabilities_of(gate, own_name);
  EXPECT_EQ(own_capabilities.size(), 5u);
  const bj::value registered =
      gate.ask("capability.register", bj::object{{"capability", "zzdead"},
                                                 {"vantle", "zz-dead"},
                                                 {"socket", (dir.path() / "dead.sock").string()}});
  ASSERT_TRUE(registered.as_object().contains("result")) << bj::serialize(registered);

  for (int sweep = 1; sweep <= 4; ++sweep) {
    SCOPED_TRACE(fmt::format("after sweep {}", sweep));
    const bj::value pruned = gate.ask("capability.prune", bj::object());
    ASSERT_TRUE(pruned.as_object().contains("result")) << bj::serialize(pruned);
    EXPECT_EQ(providers_of(gate, "zzdead").contains("zz-dead"), sweep < 3);
    EXPECT_EQ(providers_of(gate, "graph.execution"),
              (std::map<std::string, bool>{{own_name, true}}));
    EXPECT_EQ(capabilities_of(gate, own_name), own_capabilities);
  }
}

TEST(OwnEndpointsE2e, APersistedRegistryLosesTheGatesOwnSocketAndOverlongNamesAlone) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  const auto entry = [](std::string_view capability, std::string_view vantle,
                        const fs::path& socket) {
    return bj::object{{"capability", capability},
                      {"vantle_name", vantle},
                      {"endpoint", bj::object{{"transport", "UnixSocket"},
                                              {"address", {{"path", socket.string()}}}}},
                      {"registered_at", "2024-03-05T12:00:00Z"},
                      {"source", "persisted"}};
  };
  const std::string long_name(std::size_t{1} << 20, 'q');
  std::ofstream(run / "capability-registry.json")
      << bj::serialize(bj::array{entry("zzself", "zz-self", run / "gate.sock"),
                                 entry(long_name, "zz-long", dir.path() / "long.sock"),
                                 entry("zzplain", "zz-plain", dir.path() / "plain.sock")});

  PrivateServer gate(dir.path(), {.log_filter = "info"});
  std::vector<std::string> lines = gate.log_lines_through(kAccepting, 60s);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(kAccepting), std::string::npos) << lines.back();

  EXPECT_TRUE(providers_of(gate, "zzplain").contains("zz-plain"));
  const std::string listed = bj::serialize(gate.ask("capability.list", bj::object()));
  for (const std::string_view absent : {"zz-self", "zz-long", "zzself", "qqqqqqqq"}) {
    EXPECT_EQ(listed.find(absent), std::string::npos) << absent << " listed";
  }
  EXPECT_TRUE(gate.ask("health", bj::object()).as_object().contains("result"));

  EXPECT_TRUE(gate.stop(30s).has_value());
  while (auto line = gate.next_log_line(0ms)) lines.push_back(std::move(*line));
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace halvex::test_support
