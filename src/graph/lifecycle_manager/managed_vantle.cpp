/*
 * Turns stop reasons and lifecycle states into the text that logs and JSON replies show. A state
 * picks its debug form by visiting the variant it holds, and its JSON name by that variant's
 * index. Nothing here changes a record or takes a lock.
 */
#include "graph/lifecycle_manager/managed_vantle.hpp"

namespace halvex::lifecycle_manager {

base::DebugForm ApoptosisReason::debug_form() const {
  switch (kind) {
    case Kind::kUserRequest:
      return base::DebugForm::unit("UserRequest");
    case Kind::kEcosystemHealth:
      return base::DebugForm::unit("EcosystemHealth");
    case Kind::kResourcePressure:
      return base::DebugForm::unit("ResourcePressure");
    case Kind::kDependencyDeath:
      // Only this kind shows `dependency`: two reasons of another kind that differ in it print
      // alike, yet compare unequal.
      return base::DebugForm::tuple("DependencyDeath", dependency);
    case Kind::kResurrectionExhausted:
      return base::DebugForm::unit("ResurrectionExhausted");
    case Kind::kSystemShutdown:
      return base::DebugForm::unit("SystemShutdown");
  }
  // Reached only when `kind` holds a value outside the enumerators; without it the function would
  // run off its end, which is undefined.
  return base::DebugForm::unit("UserRequest");
}

namespace {

// One overload per alternative and no catch-all, so a state added to the variant does not compile
// until it has a form here.
struct StateForms {
  base::DebugForm operator()(const LifecycleState::Germinating&) const {
    return base::DebugForm::unit("Germinating");
  }
  base::DebugForm operator()(const LifecycleState::Incubating& state) const {
    return base::DebugForm::named(
        "Incubating", {{"started_at", state.started_at}, {"timeout_ms", state.timeout_ms}});
  }
  base::DebugForm operator()(const LifecycleState::Active& state) const {
    return base::DebugForm::named(
        "Active", {{"since", state.since}, {"last_health_check", state.last_health_check}});
  }
  base::DebugForm operator()(const LifecycleState::Degraded& state) const {
    return base::DebugForm::named("Degraded",
                                  {{"since", state.since},
                                   {"reason", state.reason},
                                   {"resurrection_attempts", state.resurrection_attempts}});
  }
  base::DebugForm operator()(const LifecycleState::Apoptosis& state) const {
    return base::DebugForm::named("Apoptosis",
                                  {{"reason", state.reason}, {"started_at", state.started_at}});
  }
  base::DebugForm operator()(const LifecycleState::Dead& state) const {
    return base::DebugForm::named("Dead", {{"since", state.since}, {"reason", state.reason}});
  }
};

}  // namespace

std::string_view LifecycleState::json_name() const {
  // Must follow the order of LifecycleState::Variant: Degraded has index 3 and so reads
  // "degraded". Reordering either one alone mislabels states silently, and a seventh alternative
  // would read past the six names.
  static constexpr std::string_view kNames[] = {"germinating", "incubating", "active",
                                                "degraded",    "apoptosis",  "dead"};
  return kNames[value.index()];
}

base::DebugForm LifecycleState::debug_form() const { return std::visit(StateForms{}, value); }

}  // namespace halvex::lifecycle_manager
