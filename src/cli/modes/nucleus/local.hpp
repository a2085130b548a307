#pragma once
// `nucleus start` on this gate: the whole local VEZERAR in one process. The vantles that are not
// running yet are started one after the other and handed to a lifecycle manager; in Full mode
// the Neural API server runs beside them in the process; then the composition is supervised
// until SIGINT or SIGTERM and stopped in order.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {

// What the dispatcher hands over from the `nucleus start` command line.
struct NucleusStartOptions {
  std::string mode = "full";
  std::string node_id;
  std::optional<std::string> family_id;
  std::optional<std::string> bind;
  std::optional<std::uint16_t> port;
  // The bind mode the dispatcher resolved is TCP only.
  bool tcp_only = false;
};

// The launch set without the names found running (compared byte for byte), in launch order.
// Running names outside the launch set change nothing.
std::vector<std::string> nucleus_start_list(const std::vector<std::string>& launch_set,
                                            const std::vector<std::string>& running);

// Success at once when every vantle of the launch set already answers; otherwise the start, the
// supervision and the orderly stop, then success. The errors end the start early: the mode's
// error, the socket directory's creation error, "Binary not found for vantle: {name}", and
// "Failed to start {name}" over the spawn error. SIGINT and SIGTERM are taken from the first line
// on: during the start they cut it short, and whatever was started is stopped as the
// supervisor's stop does, ending in success. Vantles started before an error are stopped the
// same way before the error is returned.
boost::asio::awaitable<base::Result<void>> run_local_nucleus(NucleusStartOptions options);

}  // namespace halvex::cli
