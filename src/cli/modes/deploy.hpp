#pragma once

// `halvex deploy`: checks a deployment graph file here and, unless told only to validate or to
// rehearse, asks the running Neural API of this gate's family to execute it. The graph itself is
// never sent, only its id and its absolute path; the server loads the file on its own.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvex::cli {

// Every line goes to the log under "halvex::modes::deploy". Fails with "Graph file not found:
// {path}", the graph loaders' refusal, "Cannot deploy: neural-api socket not found (checked
// family '{family}')", "Cannot resolve graph path: {path}" or "Deployment failed: {why}".
boost::asio::awaitable<base::Result<void>> run_deploy_mode(Commands::Deploy deploy);

}  // namespace halvex::cli
