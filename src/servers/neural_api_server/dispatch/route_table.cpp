/*
 * Gathers the method rows of the handler families and of the server into one lookup table and runs
 * the handler a name leads to. RouteTable is built on first use: add_family and
 * add_stateless_family wrap each row's handler in an arm, add gives the row its number, and the
 * names are then sorted and checked for duplicates. A request's name goes through find_route,
 * which yields a Route, and run_route later calls the arm stored at that number. The table does
 * not change once built, so a Route stays valid for the life of the process.
 */
#include "servers/neural_api_server/dispatch/route_table.hpp"

#include "handlers/agent/agent_handlers.hpp"
#include "handlers/agent/routes.hpp"
#include "handlers/announce/routes.hpp"
#include "handlers/capability/capability_call.hpp"
#include "handlers/capability/routes.hpp"
#include "handlers/cleanup/routes.hpp"
#include "handlers/composition/routes.hpp"
#include "handlers/executor/routes.hpp"
#include "handlers/graph/routes.hpp"
#include "handlers/identity/routes.hpp"
#include "handlers/inference/inference_handlers.hpp"
#include "handlers/inference/routes.hpp"
#include "handlers/lifecycle/routes.hpp"
#include "handlers/manifest/routes.hpp"
#include "handlers/nest/routes.hpp"
#include "handlers/niche/routes.hpp"
#include "handlers/protocol/routes.hpp"
#include "handlers/route_row.hpp"
#include "handlers/signal/routes.hpp"
#include "handlers/system/routes.hpp"
#include "handlers/topology/routes.hpp"
#include "servers/neural_api_server/dispatch/server_routes.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <utility>

namespace halvex::neural_api_server {

namespace bj = boost::json;

namespace {

using RouteArm = std::function<boost::asio::awaitable<DispatchOutcome>(ServerHandle, RouteRequest)>;

// A row's handlers, copied without its names, which a call does not need.
template <class State>
struct FamilyHandler {
  // One of these three is set and the other two are empty; add_rows refuses a row where that does
  // not hold, which lets family_route call handler untested in its last branch.
  typename handlers::RouteRow<State>::Handler handler;
  typename handlers::RouteRow<State>::LinkedHandler linked_handler;
  typename handlers::RouteRow<State>::RecordHandler record_handler;
};

// A family handler sees the server only through its family's state.
template <class State>
boost::asio::awaitable<DispatchOutcome> family_route(FamilyHandler<State> row, const State& state,
                                                     ServerHandle server, RouteRequest request) {
  // `server`, held to the end, keeps `state` alive.
  bj::value params = request.params ? std::move(*request.params) : bj::value(nullptr);
  // Absent params have become null here, so a handler sees them the same as params given as null.
  base::Result<bj::value> answer = bj::value();
  if (row.linked_handler) {
    answer = co_await row.linked_handler(state, std::move(params), request.link);
  } else if (row.record_handler) {
    json::Document document{std::move(params), std::move(request.params_repeats)};
    auto reading = row.record_handler(state, request.method, std::move(document));  // g++12 temps
    answer = co_await std::move(reading);
  } else {
    answer = co_await row.handler(state, std::move(params));
  }
  co_return handler_reply(std::move(answer), std::move(request.id));
}

bool by_name(const MethodEntry& a, const MethodEntry& b) { return a.name < b.name; }

// Row numbers tie the vectors together: arms_ and record_rows_ hold one element per row, at the
// row's number, while names_ and sorted_ hold one entry per name, each carrying its row's Route.
class RouteTable {
 public:
  RouteTable() {
    // The order of these calls sets the row numbers and the order of names(); lookups by name do
    // not depend on it.
    add_family(capability_handlers::routes(), &NeuralApiServer::capability_handlers);
    add_family(graph_handlers::routes(), &NeuralApiServer::graph_handler);
    add_family(lifecycle_handlers::routes(), &NeuralApiServer::lifecycle_handlers);
    add_family(composition_handlers::routes(), &NeuralApiServer::composition_handlers);
    add_family(manifest_handlers::routes(), &NeuralApiServer::manifest_handlers);
    add_family(cleanup_handlers::routes(), &NeuralApiServer::cleanup_handlers);
    add_family(nest_handlers::routes(), &NeuralApiServer::nest_handlers);
    add_family(niche_handlers::routes(), &NeuralApiServer::niche_handlers);
    add_family(topology_handlers::routes(), &NeuralApiServer::topology_handlers);
    add_family(announce_handlers::routes(), &NeuralApiServer::announce_handlers);
    add_family(signal_handlers::routes(), &NeuralApiServer::signal_handlers);
    add_family(protocol_handlers::routes(), &NeuralApiServer::protocol_handlers);
    add_family(executor_handlers::routes(), &NeuralApiServer::executor_handlers);
    add_family(inference_handlers::routes(), &NeuralApiServer::inference_handlers);
    add_family(agent_handlers::routes(), &NeuralApiServer::agent_handlers);
    add_stateless_family(system::routes());
    add_stateless_family(identity_handlers::routes());
    // These rows bring finished arms that take the whole server, and add's default marks them as
    // not reading records.
    for (auto& row : server_routes()) {
      add(row.methods, row.summary, row.handler_file, row.arm);
    }

    // Every request looks its method up, so the lookup is a binary search over the names sorted
    // once.
    sorted_ = names_;
    std::sort(sorted_.begin(), sorted_.end(), by_name);
    // Sorting puts equal names side by side, so comparing neighbours finds a name held twice,
    // whether in two rows or within one.
    const auto twin =
        std::adjacent_find(sorted_.begin(), sorted_.end(),
                           [](const auto& a, const auto& b) { return a.name == b.name; });
    if (twin != sorted_.end()) {
      throw std::logic_error(fmt::format("method {} is in two rows", twin->name));
    }
  }

  const std::vector<MethodEntry>& names() const { return names_; }

  std::optional<Route> find(std::string_view method) const {
    const auto found = std::lower_bound(sorted_.begin(), sorted_.end(),
                                        MethodEntry{method, Route{}, {}, {}}, by_name);
    // lower_bound gives the first name not less than method, which may be another name:
    // "health.chec" can land on "health.check", so equality is tested too.
    if (found == sorted_.end() || found->name != method) return std::nullopt;
    return found->route;
  }

  const RouteArm& arm(Route route) const { return arms_.at(route.row); }

  bool reads_records(Route route) const { return record_rows_.at(route.row); }

 private:
  template <class State>
  void add_family(std::vector<handlers::RouteRow<State>> rows, State NeuralApiServer::*state) {
    // The member pointer is applied to the server passed with each call, so the table itself is
    // tied to no one server.
    add_rows(std::move(rows),
             [state](const NeuralApiServer& server) -> const State& { return server.*state; });
  }

  void add_stateless_family(std::vector<handlers::RouteRow<handlers::Stateless>> rows) {
    // Static, so the reference the lambda returns stays valid after it ends.
    static constexpr handlers::Stateless kNone;
    add_rows(std::move(rows),
             [](const NeuralApiServer&) -> const handlers::Stateless& { return kNone; });
  }

  // `state_of` finds the family's state in the server.
  template <class State, class StateOf>
  void add_rows(std::vector<handlers::RouteRow<State>> rows, StateOf state_of) {
    for (auto& row : rows) {
      const int kinds =
          (row.handler ? 1 : 0) + (row.linked_handler ? 1 : 0) + (row.record_handler ? 1 : 0);
      if (kinds != 1) {
        throw std::logic_error(fmt::format("the row of {} needs exactly one handler",
                                           row.methods.empty() ? "" : row.methods.front()));
      }
      auto arm = [handler =
                      FamilyHandler<State>{row.handler, row.linked_handler, row.record_handler},
                  state_of](ServerHandle server, RouteRequest request) {
        // Taken before server is moved from; the reference stays good because family_route then
        // holds the handle.
        const State& state = state_of(*server);
        return family_route<State>(handler, state, std::move(server), std::move(request));
      };
      add(row.methods, row.summary, row.handler_file, std::move(arm),
          row.record_handler != nullptr);
    }
  }

  void add(const std::vector<std::string_view>& methods, std::string_view summary,
           std::string_view handler_file, RouteArm arm, bool reads_records = false) {
    if (methods.empty() || summary.empty() || handler_file.empty()) {
      // The faulty row may have no name of its own, so the message points at the last name added
      // before it.
      throw std::logic_error(fmt::format("the row after {} names no method, summary or file",
                                         names_.empty() ? "" : names_.back().name));
    }
    // The size before the push is the new row's index, so the first row is 0; arms_ and
    // record_rows_ must grow together to keep that true of both.
    const Route route{arms_.size()};
    arms_.push_back(std::move(arm));
    record_rows_.push_back(reads_records);
    // The entries keep views, not copies, so the names, summaries and paths must outlive the
    // table, as string literals do.
    for (const auto method : methods) names_.push_back({method, route, summary, handler_file});
  }

  std::vector<MethodEntry> names_;
  std::vector<MethodEntry> sorted_;
  std::vector<RouteArm> arms_;
  std::vector<bool> record_rows_;  // by row: whether its handler reads its params as records
};

const RouteTable& table() {
  // Built by the first caller, with other threads waiting until it is done; if the constructor
  // throws, the exception reaches that caller and the next call tries again.
  static const RouteTable assembled;
  return assembled;
}

}  // namespace

const std::vector<MethodEntry>& route_names() { return table().names(); }

std::optional<Route> route_for_method(std::string_view method) { return table().find(method); }

FoundRoute find_route(std::string_view method) {
  const auto route = table().find(method);
  // For an unknown name the && stops before route is dereferenced, and the flag is false.
  return {route, route && table().reads_records(*route)};
}

boost::asio::awaitable<DispatchOutcome> run_route(ServerHandle server, Route route,
                                                  RouteRequest request) {
  return table().arm(route)(std::move(server), std::move(request));
}

}  // namespace halvex::neural_api_server
