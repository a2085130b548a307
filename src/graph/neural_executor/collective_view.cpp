/*
 * Runs the collective query for an identity and keeps only the gates of its answer; a failed query
 * hands its error on, distinct from an empty list.
 */
#include "graph/neural_executor/collective_view.hpp"

#include "core/plasmodium/collective.hpp"

#include <utility>

namespace halvex::neural_executor {
namespace {

boost::asio::awaitable<base::Result<std::vector<types::GateInfo>>> collective_gates(
    types::Daroruradu identity) {
  auto state = co_await core::plasmodium::query_collective(std::move(identity));
  if (!state) co_return std::move(state).error();
  co_return std::move(state->gates);
}

}  // namespace

CollectiveQuery family_collective_query() { return collective_gates; }

}  // namespace halvex::neural_executor
