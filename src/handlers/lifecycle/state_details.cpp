/*
 * Describes a lifecycle state as JSON by visiting the variant inside it with one overload per
 * alternative. The status rows and the full record both take their details from here, so a key
 * changed in an overload changes both replies.
 */
#include "handlers/lifecycle/state_details.hpp"

#include "base/utc_time.hpp"

#include <string>
#include <variant>

namespace halvex::lifecycle_handlers {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

namespace {

// There is no catch-all overload, so an alternative added to the variant stops the build here
// until it can be handled.
struct DetailsOf {
  bj::object operator()(const LifecycleState::Germinating&) const { return {}; }
  bj::object operator()(const LifecycleState::Incubating& state) const {
    return {{"started_at", base::to_rfc3339_offset(state.started_at)},
            {"timeout_ms", state.timeout_ms}};
  }
  bj::object operator()(const LifecycleState::Active& state) const {
    return {{"last_health_check", base::to_rfc3339_offset(state.last_health_check)},
            {"since", base::to_rfc3339_offset(state.since)}};
  }
  bj::object operator()(const LifecycleState::Degraded& state) const {
    return {{"reason", state.reason},
            {"resurrection_attempts", state.resurrection_attempts},
            {"since", base::to_rfc3339_offset(state.since)}};
  }
  // This reason is a typed value and goes through text(), while Degraded and Dead pass their
  // stored reason on directly.
  bj::object operator()(const LifecycleState::Apoptosis& state) const {
    return {{"reason", state.reason.text()},
            {"started_at", base::to_rfc3339_offset(state.started_at)}};
  }
  bj::object operator()(const LifecycleState::Dead& state) const {
    return {{"reason", state.reason}, {"since", base::to_rfc3339_offset(state.since)}};
  }
};

}  // namespace

bj::object lifecycle_state_details(const LifecycleState& state) {
  return std::visit(DetailsOf{}, state.value);
}

}  // namespace halvex::lifecycle_handlers
