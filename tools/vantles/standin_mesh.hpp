#pragma once

// The mesh relay of the stand-in lyrion: a "capability.call" that a Neural API server hands to the
// mesh is carried to another gate's Neural API, given with --mesh-gate NAME=PATH, or
// NAME=tcp://HOST:PORT for a gate on another host (repeatable, in order). The gate runs it as its
// own local call; the answer names the gate that served it.

#include "standin_options.hpp"
#include "standin_security.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::standin {

class MeshRelay {
 public:
  static constexpr std::string_view kMethod = "capability.call";
  // How long one gate may take to answer a relayed call.
  static constexpr std::chrono::seconds kGateTimeout{15};

  explicit MeshRelay(std::vector<MeshGate> gates) : gates_(std::move(gates)) {}

  bool serves() const { return !gates_.empty(); }

  // params: {"capability", "operation", "params"?, "routing"?, "target_gate"?, "target_vantle"?}.
  // With "target_gate" only that gate is asked; otherwise the gates in order until one answers
  // with a result. The answer is {"result", "gate", "provider"}; when no gate answers, the last
  // gate's error (or -32000 when there was none to ask). A call that comes back while the same
  // capability and operation are being relayed is refused: the gate handed it to the mesh again,
  // and relaying it once more would go round without end.
  boost::asio::awaitable<Answer> relay(boost::asio::io_context& io,
                                       const boost::json::value* params) const;

 private:
  std::vector<MeshGate> gates_;
  // The "capability.operation" names being relayed now (the program runs one thread).
  std::shared_ptr<std::multiset<std::string>> in_flight_ =
      std::make_shared<std::multiset<std::string>>();
};

}  // namespace halvex::standin
