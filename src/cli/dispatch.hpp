#pragma once

// The mode dispatcher: the program's main body. It takes the parsed command line, runs the one
// mode its subcommand selects and returns that mode's result unchanged; the entry turns it into
// the exit status. Every subcommand reaches its mode only through here.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvex::cli {

// Runs the mode of `cli`'s subcommand to completion. Adds no context to the mode's error.
boost::asio::awaitable<base::Result<void>> async_main(Cli cli);

}  // namespace halvex::cli
