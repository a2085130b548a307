/*
 * Plays a scripted list of behaviours, one per call. `read_sequence` checks the JSON array and
 * builds the steps, and `next` then walks through them and stays on the last.
 */
#include "standin_sequence.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::standin {

BehaviourSequence::BehaviourSequence(std::vector<ScriptedMethod> steps)
    : steps_(std::move(steps)) {}

const ScriptedMethod& BehaviourSequence::next() {
  // With two steps the calls get indexes 0, 1, 1 and so on, as `taken_` stops at 2. The list must
  // not be empty, or `size() - 1` would wrap; `read_sequence` ensures that.
  const std::size_t index = taken_ < steps_.size() ? taken_ : steps_.size() - 1;
  if (taken_ < steps_.size()) ++taken_;
  return steps_[index];
}

Started<std::shared_ptr<BehaviourSequence>> read_sequence(const std::string& method,
                                                          const boost::json::value& value,
                                                          const StepReader& read_step) {
  const auto* array = value.if_array();
  if (!array || array->empty()) {
    return StartError{
        fmt::format("method {}: \"sequence\" must be a non-empty array of behaviours", method)};
  }
  std::vector<ScriptedMethod> steps;
  steps.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto step = read_step(fmt::format("{}[{}]", method, i), (*array)[i]);
    if (!step) return step.error();
    // Refusing nested sequences means a step taken from `next` can be acted on directly.
    if (step->sequence) {
      return StartError{fmt::format("method {}[{}]: a step cannot be a sequence", method, i)};
    }
    // Calls are counted per method: a step has no count of its own to crash after.
    if (step->crash_after > 0 || !step->has_action()) {
      return StartError{
          fmt::format("method {}[{}]: a step cannot hold \"crash_after\"", method, i)};
    }
    steps.push_back(std::move(*step));
  }
  return std::make_shared<BehaviourSequence>(std::move(steps));
}

}  // namespace halvex::standin
