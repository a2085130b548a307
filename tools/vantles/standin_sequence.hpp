#pragma once

// Scripted methods that answer differently on successive calls: a "sequence" of behaviours taken
// one per call, the last one repeating, so that a poll ("graph.status") can see a job running
// and then completed.

#include "standin_options.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvex::standin {

class BehaviourSequence {
 public:
  explicit BehaviourSequence(std::vector<ScriptedMethod> steps);

  // The behaviour of the next call: the steps in order, then the last one for every later call.
  // Calls count over the whole process, whichever connection they come on; the stand-in serves
  // on one thread, so no lock is needed.
  const ScriptedMethod& next();

 private:
  std::vector<ScriptedMethod> steps_;
  std::size_t taken_ = 0;
};

using StepReader =
    std::function<Started<ScriptedMethod>(const std::string& name, const boost::json::value&)>;

// Reads the value of "sequence": a non-empty array of behaviours, each read by `read_step` under
// the name "<method>[i]". A step may not be a sequence itself.
Started<std::shared_ptr<BehaviourSequence>> read_sequence(const std::string& method,
                                                          const boost::json::value& value,
                                                          const StepReader& read_step);

}  // namespace halvex::standin
