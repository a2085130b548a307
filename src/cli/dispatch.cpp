#include "cli/dispatch.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "cli/modes/api.hpp"
#include "cli/modes/continuous.hpp"
#include "cli/modes/deploy.hpp"
#include "cli/modes/doctor.hpp"
#include "cli/modes/genome.hpp"
#include "cli/modes/model_cache.hpp"
#include "cli/modes/neural_api.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "cli/modes/nucleus/local.hpp"
#include "cli/modes/nucleus_attach.hpp"
#include "cli/modes/nucleus_emit.hpp"
#include "cli/modes/nucleus_ingest.hpp"
#include "cli/modes/version.hpp"
#include "cli/modes/wendrake.hpp"
#include "cli/start_up.hpp"
#include "host/node_identity.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <utility>
#include <variant>

namespace halvex::cli {
namespace {

using Outcome = boost::asio::awaitable<base::Result<void>>;

// The subcommand names of each group, in the order of its variant's alternatives.
template <class Variant, std::size_t N>
std::string_view subcommand_of(const Variant& variant,
                               const std::array<std::string_view, N>& names) {
  static_assert(std::variant_size_v<Variant> == N, "one name per subcommand");
  return names[variant.index()];
}

constexpr std::array<std::string_view, 3> kGraphNames{"graph sign", "graph verify",
                                                      "graph execute"};
constexpr std::array<std::string_view, 3> kPlasmodiumNames{"plasmodium status", "plasmodium gates",
                                                           "plasmodium models"};
constexpr std::array<std::string_view, 8> kNucleusNames{
    "nucleus start", "nucleus ingest", "nucleus emit",   "nucleus attach",
    "nucleus stop",  "nucleus status", "nucleus deploy", "nucleus undeploy"};

Outcome not_built(std::string_view subcommand) { co_return mode_not_built(subcommand); }

// One arm per subcommand. Each takes its fields over and is awaited by the dispatcher.

Outcome arm(Commands::Cli) { return not_built("cli"); }

Outcome arm(Commands::Genome genome) {
  co_return run_genome_command(std::move(genome.command), std::cout);
}

Outcome arm(Commands::NeuralApi neural_api) {
  base::module_logger(base::log_targets::kRoot)
      ->warn(
          "⚠️  `halvex neural-api` is deprecated. Use `halvex api` or `halvex nucleus` instead "
          "— "
          "both include the Neural API automatically (G22 convergence).");
  // The server is told only whether it serves TCP alone; the raw option and switch end here.
  const bool tcp_only =
      resolve_bind_mode(neural_api.bind_mode, neural_api.tcp_only) == host::BindMode::TcpOnly;
  NeuralApiSettings settings = resolve_neural_api_settings(std::move(neural_api.graphs_dir),
                                                           neural_api.socket, neural_api.family_id);
  return run_neural_api_mode(std::move(settings.graphs_dir), std::move(settings.family_id),
                             std::move(settings.socket_path), std::move(neural_api.bind),
                             neural_api.port, tcp_only, neural_api.zrqn_optional || tcp_only);
}

Outcome arm(Commands::Deploy deploy) { return run_deploy_mode(std::move(deploy)); }

Outcome arm(Commands::Graph graph) {
  return not_built(subcommand_of(graph.command.value, kGraphNames));
}

Outcome arm(Commands::Api api) { return run_api_mode(std::move(api)); }

Outcome arm(Commands::VerifyLineage) { return not_built("verify-lineage"); }

Outcome arm(Commands::Doctor doctor) { co_return run_doctor_mode(std::move(doctor)); }

Outcome arm(Commands::Version version) { co_return run_version_mode(version.detailed); }

Outcome arm(Commands::Enroll) { return not_built("enroll"); }

Outcome arm(Commands::ModelCache model_cache) {
  return run_model_cache_mode(host::local_gate_id(), std::move(model_cache.command));
}

Outcome arm(Commands::Daroruradu plasmodium) {
  return not_built(subcommand_of(plasmodium.command.value, kPlasmodiumNames));
}

Outcome arm(Commands::Wendrake wendrake) { return run_wendrake(std::move(wendrake.command)); }

Outcome arm(Commands::Continuous continuous) {
  return run_continuous_command(std::move(continuous.graph), continuous.dry_run);
}

Outcome arm(Commands::Nucleus nucleus) {
  const std::string_view name = subcommand_of(nucleus.command.value, kNucleusNames);
  if (auto* start = std::get_if<NucleusCommands::Start>(&nucleus.command.value)) {
    // The sequence is told only whether it serves TCP alone; the raw option and switch end here.
    nucleus::NucleusStartOptions options;
    options.mode = std::move(start->mode);
    options.node_id = std::move(start->node_id);
    options.family_id = std::move(start->family_id);
    options.bind = std::move(start->bind);
    options.port = start->port;
    options.tcp_only =
        resolve_bind_mode(start->bind_mode, start->tcp_only) == host::BindMode::TcpOnly;
    // g++12 temps
    auto starting = nucleus::run_local_nucleus(std::move(options));
    co_return co_await std::move(starting);
  } else if (auto* ingest = std::get_if<NucleusCommands::Ingest>(&nucleus.command.value)) {
    // g++12 temps
    auto ingesting = run_nucleus_ingest(std::move(*ingest));
    co_return co_await std::move(ingesting);
  } else if (auto* emit = std::get_if<NucleusCommands::Emit>(&nucleus.command.value)) {
    // g++12 temps
    auto emitting = run_nucleus_emit(std::move(*emit));
    co_return co_await std::move(emitting);
  } else if (auto* attach = std::get_if<NucleusCommands::Attach>(&nucleus.command.value)) {
    // g++12 temps
    auto attaching = run_nucleus_attach(std::move(attach->cell_graph), std::move(attach->socket),
                                        std::move(attach->family_id), attach->dry_run);
    co_return co_await std::move(attaching);
  } else if (auto* undeploy = std::get_if<NucleusCommands::Undeploy>(&nucleus.command.value)) {
    if (!undeploy->vantle) {
      co_return base::ErrorChain::because("Vantle name required for undeploy");
    }
  }
  co_return co_await not_built(name);
}

}  // namespace

base::ErrorChain mode_not_built(std::string_view subcommand) {
  return base::ErrorChain::because(
      fmt::format("the `{}` mode is not available in this build of halvex yet", subcommand));
}

boost::asio::awaitable<base::Result<void>> async_main(Cli cli) {
  co_return co_await std::visit([](auto&& command) -> Outcome { return arm(std::move(command)); },
                                std::move(cli.command.value));
}

}  // namespace halvex::cli
