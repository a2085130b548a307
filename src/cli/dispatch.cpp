/*
 * Routes a parsed command line to its mode. `async_main` visits the command variant, overload
 * resolution picks the `arm` for the held record, and the awaitable it returns is awaited for the
 * result; `nucleus` adds a second visit of the same kind. Arms that only forward are ordinary
 * functions returning the mode's awaitable, while those around a synchronous mode, or with work
 * left after an await, are coroutines. An ordinary arm's own statements run during the visit,
 * whereas a coroutine arm's body starts only once awaited.
 */
#include "cli/dispatch.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "cli/modes/api.hpp"
#include "cli/modes/cli_overview.hpp"
#include "cli/modes/continuous.hpp"
#include "cli/modes/deploy.hpp"
#include "cli/modes/doctor/doctor.hpp"
#include "cli/modes/enroll.hpp"
#include "cli/modes/genome.hpp"
#include "cli/modes/graph_ops.hpp"
#include "cli/modes/model_cache.hpp"
#include "cli/modes/neural_api.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "cli/modes/nucleus/attach.hpp"
#include "cli/modes/nucleus/emit.hpp"
#include "cli/modes/nucleus/ingest.hpp"
#include "cli/modes/nucleus/local.hpp"
#include "cli/modes/nucleus/remote.hpp"
#include "cli/modes/plasmodium_tables.hpp"
#include "cli/modes/verify_lineage.hpp"
#include "cli/modes/version.hpp"
#include "cli/modes/wendrake.hpp"
#include "cli/start_up.hpp"
#include "core/plasmodium/collective.hpp"
#include "host/node_identity.hpp"

#include <spdlog/spdlog.h>

#include <iostream>
#include <utility>
#include <variant>

namespace halvex::cli {
namespace {

using Outcome = boost::asio::awaitable<base::Result<void>>;

// One arm per subcommand. Each takes its fields over and is awaited by the dispatcher.

Outcome arm(Commands::Cli) {
  // The mode reports no result of its own, so success is returned for it.
  run_cli_mode();
  co_return base::Result<void>{};
}

Outcome arm(Commands::Genome genome) {
  co_return run_genome_command(std::move(genome.command), std::cout);
}

// As an ordinary function, this logs the warning and resolves the settings before the returned
// awaitable is awaited.
Outcome arm(Commands::NeuralApi neural_api) {
  base::module_logger(base::log_targets::kRoot)
      ->warn(
          "⚠️  `halvex neural-api` is deprecated. Use `halvex api` or `halvex nucleus` instead "
          "— "
          "both include the Neural API automatically (G22 convergence).");
  // The server is told only whether it serves TCP alone; the raw option and switch end here.
  // Serving TCP alone does not make the connection signal optional: only --zrqn-optional does.
  const bool tcp_only =
      resolve_bind_mode(neural_api.bind_mode, neural_api.tcp_only) == host::BindMode::TcpOnly;
  NeuralApiSettings settings = resolve_neural_api_settings(std::move(neural_api.graphs_dir),
                                                           neural_api.socket, neural_api.family_id);
  // The graphs directory, family ID and socket path come from the resolved settings; the bind
  // address and port are passed on as given.
  return run_neural_api_mode(std::move(settings.graphs_dir), std::move(settings.family_id),
                             std::move(settings.socket_path), std::move(neural_api.bind),
                             neural_api.port, tcp_only, neural_api.zrqn_optional);
}

Outcome arm(Commands::Deploy deploy) { return run_deploy_mode(std::move(deploy)); }

// Verification never waits; it runs as an awaitable like every other arm.
Outcome verify_graph(std::filesystem::path path) { co_return run_graph_verify(path); }

// The alternatives are tested in turn instead of visited, because each calls a mode with a
// different parameter list.
Outcome arm(Commands::Graph graph) {
  if (auto* sign = std::get_if<GraphCommands::Sign>(&graph.command.value)) {
    return run_graph_sign(std::move(sign->path));
  }
  if (auto* verify = std::get_if<GraphCommands::Verify>(&graph.command.value)) {
    return verify_graph(std::move(verify->path));
  }
  // Reached only when neither Sign nor Verify is held. A further alternative added to
  // GraphCommands would still compile here but throw `std::bad_variant_access` at run time, so
  // test for it above this line.
  auto& execute = std::get<GraphCommands::Execute>(graph.command.value);
  return run_graph_execute(std::move(execute.graph), std::move(execute.params),
                           std::move(execute.socket), std::move(execute.family_id),
                           execute.dry_run);
}

Outcome arm(Commands::Api api) { return run_api_mode(std::move(api)); }

Outcome arm(Commands::VerifyLineage verify) {
  return run_verify_lineage(std::move(verify.path), verify.detailed);
}

Outcome arm(Commands::Doctor doctor) { co_return run_doctor_mode(std::move(doctor)); }

Outcome arm(Commands::Version version) { co_return run_version_mode(version.detailed); }

Outcome arm(Commands::Enroll enroll) { return run_enroll(std::move(enroll)); }

Outcome arm(Commands::ModelCache model_cache) {
  return run_model_cache_mode(host::local_gate_id(), std::move(model_cache.command));
}

// A coroutine, because the tables are printed after the query has completed. The record is a
// by-value parameter and so stays alive in the frame across the wait.
Outcome arm(Commands::Daroruradu plasmodium) {
  // The snapshot is a view for these tables only; a failed query prints nothing here.
  auto query = core::plasmodium::query_collective(host::resolve_gate_id());
  auto state = co_await std::move(query);
  // The query's error becomes the command's error, and the return comes before any use of
  // `*state`, which would hold no value.
  if (!state) co_return std::move(state).error();
  for (const auto& line : plasmodium_output(plasmodium.command, *state)) std::cout << line << '\n';
  // The lines end in '\n', which does not flush, so the output is pushed out once after the last
  // one.
  std::cout.flush();
  co_return base::Result<void>{};
}

Outcome arm(Commands::Wendrake wendrake) { return run_wendrake(std::move(wendrake.command)); }

Outcome arm(Commands::Continuous continuous) {
  return run_continuous_command(std::move(continuous.graph), continuous.dry_run);
}

// The nucleus subcommands, one arm each, as the top-level arms are.
Outcome nucleus_arm(NucleusCommands::Start start) {
  // The sequence is told only whether it serves TCP alone; the raw option and switch end here.
  NucleusStartOptions options;
  options.mode = std::move(start.mode);
  options.node_id = std::move(start.node_id);
  options.family_id = std::move(start.family_id);
  options.bind = std::move(start.bind);
  options.port = start.port;
  // Reads `bind_mode` and `tcp_only` from `start`, which the moves above leave untouched. Any
  // resolved mode other than TcpOnly gives false.
  options.tcp_only = resolve_bind_mode(start.bind_mode, start.tcp_only) == host::BindMode::TcpOnly;
  return run_local_nucleus(std::move(options));
}

Outcome nucleus_arm(NucleusCommands::Ingest ingest) {
  return run_nucleus_ingest(std::move(ingest));
}

Outcome nucleus_arm(NucleusCommands::Emit emit) { return run_nucleus_emit(std::move(emit)); }

Outcome nucleus_arm(NucleusCommands::Attach attach) {
  return run_nucleus_attach(std::move(attach.cell_graph), std::move(attach.socket),
                            std::move(attach.family_id), attach.dry_run);
}

Outcome nucleus_arm(NucleusCommands::Stop stop) {
  return run_nucleus_stop(std::move(stop.socket), std::move(stop.family_id));
}

Outcome nucleus_arm(NucleusCommands::Status status) {
  // Status is the one nucleus arm that passes an output stream, by pointer.
  return run_nucleus_status(std::move(status.socket), std::move(status.family_id), &std::cout);
}

Outcome nucleus_arm(NucleusCommands::Deploy deploy) {
  return run_nucleus_deploy(std::move(deploy.spore_file), std::move(deploy.socket),
                            std::move(deploy.family_id));
}

Outcome nucleus_arm(NucleusCommands::Undeploy undeploy) {
  // The vantle name is forwarded still optional, so its absence is dealt with in the command and
  // not here.
  return run_nucleus_undeploy(std::move(undeploy.vantle), std::move(undeploy.socket),
                              std::move(undeploy.family_id));
}

Outcome arm(Commands::Nucleus nucleus) {
  // Visiting the moved variant gives the lambda an rvalue, so the record is moved into the arm's
  // parameter without a copy. The generic lambda must compile for each alternative, which makes a
  // missing `nucleus_arm` a build error.
  return std::visit([](auto&& command) -> Outcome { return nucleus_arm(std::move(command)); },
                    std::move(nucleus.command.value));
}

}  // namespace

boost::asio::awaitable<base::Result<void>> async_main(Cli cli) {
  // `cli` is held by value in this coroutine's frame until the mode completes, but its selected
  // record has been moved out by then and must not be read again.
  co_return co_await std::visit([](auto&& command) -> Outcome { return arm(std::move(command)); },
                                std::move(cli.command.value));
}

}  // namespace halvex::cli
