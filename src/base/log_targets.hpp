/*
 * Fixes at compile time the names that log-writing code asks for its loggers by. Passed to
 * module_logger, such a name is the key under which spdlog's registry finds a logger, or under
 * which a clone of the default logger is registered on first request. The registry compares names
 * whole, so the "::" in them builds no hierarchy: a level set there for one name does not reach
 * the longer names that begin with it. Two constants with equal text would share one logger; the
 * texts here all differ. The constants hold no state, so they can be used at any time.
 */
#pragma once

// Every logger name halvex logs under, in one list. The names are part of what operators see and
// filter on (SPDLOG_LEVEL takes them), so their spellings never change with the code's layout: a
// file names its logger with one of these constants and never spells a target itself.

#include <string_view>

namespace halvex::base::log_targets {

// The gate: server, router, handlers, bootstrap.
inline constexpr std::string_view kBootstrap = "halvex_atomic_deploy::bootstrap";
// The view points at a string literal, which lives as long as the program. module_logger remembers
// that place per thread, together with a copy of the text, so repeated requests through the same
// constant can be answered by one comparison instead of a hash of the name.
inline constexpr std::string_view kCapabilityHandlersDiscovery =
    "halvex_atomic_deploy::capability_handlers::discovery";
// The health check of a capability-based deployment, run as a graph node.
inline constexpr std::string_view kCapabilityHandlersHealth =
    "halvex_atomic_deploy::capability_handlers::health";
inline constexpr std::string_view kCapabilityHandlersVantleStart =
    "halvex_atomic_deploy::capability_handlers::vantle_start";
// Not the same logger as kCapabilityTranslationModule, whose text is the bare
// "capability_translation". A level set for one of the two leaves the other as it was.
inline constexpr std::string_view kCapabilityTranslation =
    "halvex_atomic_deploy::capability_translation";
// Three similar prefixes are kept apart in this list: "executor::" here, "neural_executor" for
// kNeuralExecutor and its kin, and "handlers::executor" for kHandlersExecutor. A filter has to
// spell the one it means.
inline constexpr std::string_view kExecutorContext = "halvex_atomic_deploy::executor::context";
inline constexpr std::string_view kExecutorVantleSpawner =
    "halvex_atomic_deploy::executor::vantle_spawner";
inline constexpr std::string_view kGateRegistry = "halvex_atomic_deploy::gate_registry";
// The next two names extend this one with "::direct" and "::translation", yet each is a logger of
// its own. To see debug lines from all three, the level must be set three times, once for each
// full name.
inline constexpr std::string_view kHandlersCapabilityCallDispatch =
    "halvex_atomic_deploy::handlers::capability::call::dispatch";
inline constexpr std::string_view kHandlersCapabilityCallDispatchDirect =
    "halvex_atomic_deploy::handlers::capability::call::dispatch::direct";
inline constexpr std::string_view kHandlersCapabilityCallDispatchTranslation =
    "halvex_atomic_deploy::handlers::capability::call::dispatch::translation";
// Stands beside the dispatch name under "call", not below it, so text filtered on "call::dispatch"
// leaves out the gate's and the mesh's lines, while "capability::call::" matches them all.
inline constexpr std::string_view kHandlersCapabilityCallGate =
    "halvex_atomic_deploy::handlers::capability::call::gate";
inline constexpr std::string_view kHandlersCapabilityCallMesh =
    "halvex_atomic_deploy::handlers::capability::call::mesh";
// The shortest of four names: "::continuous", "::pipeline" and "::execute" extend it. A text
// search for this name also finds lines of those three, but a level set for it in spdlog changes
// this logger alone.
inline constexpr std::string_view kHandlersGraph = "halvex_atomic_deploy::handlers::graph";
// One of three names ending in "continuous". This one belongs to the handlers, kGraphContinuous to
// the session itself and kModesContinuous to the command, so following one session from end to end
// may take all three.
inline constexpr std::string_view kHandlersGraphContinuous =
    "halvex_atomic_deploy::handlers::graph::continuous";
// Differs from kGraphPipeline, "halvex_graph::pipeline", in everything before the last part.
// Choosing the wrong constant still compiles and logs, only under a name that the operator's
// filter does not expect.
inline constexpr std::string_view kHandlersGraphPipeline =
    "halvex_atomic_deploy::handlers::graph::pipeline";
// A continuous session's own lines, whoever started it, and the `continuous` command's.
inline constexpr std::string_view kGraphContinuous = "halvex_graph::continuous";
inline constexpr std::string_view kModesContinuous = "halvex::modes::continuous";
// Everything `nucleus attach` tells its user.
inline constexpr std::string_view kModesNucleusAttach = "halvex::modes::nucleus_attach";
inline constexpr std::string_view kHandlersGraphExecute =
    "halvex_atomic_deploy::handlers::graph::execute";
inline constexpr std::string_view kHandlersNiche = "halvex_atomic_deploy::handlers::niche";
// Routing agents: their registry, meld and split.
inline constexpr std::string_view kAgents = "halvex_atomic_deploy::neural_api_server::agents";
inline constexpr std::string_view kHandlersAnnounce = "halvex_atomic_deploy::handlers::announce";
// The HTTP API has its own "handlers::topology" under the halvex_api prefix. The prefix is all
// that tells the two loggers apart, so a filter needs the full text.
inline constexpr std::string_view kHandlersTopology = "halvex_atomic_deploy::handlers::topology";
inline constexpr std::string_view kHandlersSignal = "halvex_atomic_deploy::handlers::signal";
inline constexpr std::string_view kHandlersCompositionStatus =
    "halvex_atomic_deploy::handlers::composition::status";
inline constexpr std::string_view kHandlersLifecycleRegistration =
    "halvex_atomic_deploy::handlers::lifecycle::registration";
inline constexpr std::string_view kHandlersInference = "halvex_atomic_deploy::handlers::inference";
inline constexpr std::string_view kHandlersManifest = "halvex_atomic_deploy::handlers::manifest";
inline constexpr std::string_view kHandlersCleanup = "halvex_atomic_deploy::handlers::cleanup";
inline constexpr std::string_view kHandlersProtocol = "halvex_atomic_deploy::handlers::protocol";
inline constexpr std::string_view kHandlersExecutor = "halvex_atomic_deploy::handlers::executor";
// The text ends at "composition" and has no part for the swap, unlike the constant's name. A
// filter must use the text: "handlers::composition" is this logger, and
// "handlers::composition::status" is the separate one of kHandlersCompositionStatus.
inline constexpr std::string_view kHandlersCompositionSwap =
    "halvex_atomic_deploy::handlers::composition";
// Deployment results on the gossip mesh and composition orchestration.
inline constexpr std::string_view kRoutingOrchestration =
    "halvex_atomic_deploy::neural_api_server::routing_orchestration";
inline constexpr std::string_view kHandlersLifecycleMesh =
    "halvex_atomic_deploy::handlers::lifecycle::mesh";
inline constexpr std::string_view kHandlersLifecycleTransitions =
    "halvex_atomic_deploy::handlers::lifecycle::transitions";
// Here "capability_mcp" is a single part joined by an underscore, so a search for
// "handlers::capability::" finds the registration, routing and call names but not this one.
inline constexpr std::string_view kHandlersCapabilityMcp =
    "halvex_atomic_deploy::handlers::capability_mcp";
inline constexpr std::string_view kHandlersCapabilityRegistration =
    "halvex_atomic_deploy::handlers::capability::registration";
inline constexpr std::string_view kHandlersCapabilityRouting =
    "halvex_atomic_deploy::handlers::capability::routing";
inline constexpr std::string_view kLivingGraph = "halvex_atomic_deploy::living_graph";
// The text goes one part further than the constant's name, to "::engine". Setting a level for
// "halvex_atomic_deploy::protocol_escalation" alone would not reach this logger.
inline constexpr std::string_view kProtocolEscalation =
    "halvex_atomic_deploy::protocol_escalation::engine";
// Singular, and under halvex_atomic_deploy; the command line's names begin with "halvex::modes::"
// instead.
inline constexpr std::string_view kMode = "halvex_atomic_deploy::mode";
// Separate from kBootstrap, which has no "neural_api_server" part. Both texts end in
// "::bootstrap", so a search on the ending alone mixes their lines.
inline constexpr std::string_view kNeuralApiServerBootstrap =
    "halvex_atomic_deploy::neural_api_server::bootstrap";
inline constexpr std::string_view kNeuralApiServerDiscoveryInit =
    "halvex_atomic_deploy::neural_api_server::discovery_init";
inline constexpr std::string_view kNeuralApiServerListeners =
    "halvex_atomic_deploy::neural_api_server::listeners";
inline constexpr std::string_view kNeuralApiServerProxy =
    "halvex_atomic_deploy::neural_api_server::proxy";
inline constexpr std::string_view kNeuralApiServerServer =
    "halvex_atomic_deploy::neural_api_server::server";
// "server_lifecycle" is a neighbour of "server", not a part below it. A plain text search for
// "neural_api_server::server" matches both names, while a level applies to just the one that is
// spelled in full.
inline constexpr std::string_view kNeuralApiServerServerLifecycle =
    "halvex_atomic_deploy::neural_api_server::server_lifecycle";
inline constexpr std::string_view kNeuralApiServerTranslationStartup =
    "halvex_atomic_deploy::neural_api_server::translation_startup";
inline constexpr std::string_view kNeuralRouter = "halvex_atomic_deploy::neural_router";
inline constexpr std::string_view kNeuralRouterComposition =
    "halvex_atomic_deploy::neural_router::composition";
inline constexpr std::string_view kNeuralRouterDiscovery =
    "halvex_atomic_deploy::neural_router::discovery";
// The underscore matters when searching: "neural_router::discovery" as plain text matches this
// name, the plain discovery name and the gossip, registry and vantle ones, five in all, whereas
// "neural_router::discovery::" matches none of them.
inline constexpr std::string_view kNeuralRouterDiscoveryComposite =
    "halvex_atomic_deploy::neural_router::discovery_composite";
inline constexpr std::string_view kNeuralRouterDiscoveryGossip =
    "halvex_atomic_deploy::neural_router::discovery_gossip";
inline constexpr std::string_view kNeuralRouterDiscoveryRegistry =
    "halvex_atomic_deploy::neural_router::discovery_registry";
inline constexpr std::string_view kNeuralRouterDiscoveryVantle =
    "halvex_atomic_deploy::neural_router::discovery_vantle";
inline constexpr std::string_view kNeuralRouterForwarding =
    "halvex_atomic_deploy::neural_router::forwarding";
inline constexpr std::string_view kNeuralRouterPerceptron =
    "halvex_atomic_deploy::neural_router::perceptron";
// Not to be confused with kNeuralRouterDiscoveryRegistry, whose last part is "discovery_registry",
// nor with kGateRegistry, which lies outside "neural_router".
inline constexpr std::string_view kNeuralRouterRegistry =
    "halvex_atomic_deploy::neural_router::registry";
inline constexpr std::string_view kNucleation = "halvex_atomic_deploy::nucleation";
inline constexpr std::string_view kVantleCommunication =
    "halvex_atomic_deploy::vantle_communication";

// The lifecycle manager of managed vantles.
inline constexpr std::string_view kLifecycleManagerApoptosis =
    "halvex_atomic_deploy::lifecycle_manager::apoptosis";
inline constexpr std::string_view kLifecycleManagerGermination =
    "halvex_atomic_deploy::lifecycle_manager::germination";
inline constexpr std::string_view kLifecycleManagerMonitoring =
    "halvex_atomic_deploy::lifecycle_manager::monitoring";
inline constexpr std::string_view kLifecycleManagerResurrection =
    "halvex_atomic_deploy::lifecycle_manager::resurrection";
// The probes health monitoring runs on a managed vantle.
inline constexpr std::string_view kHealthCheck = "halvex_atomic_deploy::health_check";

// Transports, discovery and the secure channel.
inline constexpr std::string_view kAtomicClient = "halvex_core::atomic_client";
// This name and the two after it repeat the word "atomic" after "atomic_client::". They extend
// kAtomicClient by text only, so quieting that one leaves these three at their own levels.
inline constexpr std::string_view kAtomicClientAtomicDiscovery =
    "halvex_core::atomic_client::atomic_discovery";
inline constexpr std::string_view kAtomicClientAtomicRpc = "halvex_core::atomic_client::atomic_rpc";
inline constexpr std::string_view kAtomicClientAtomicTransport =
    "halvex_core::atomic_client::atomic_transport";
inline constexpr std::string_view kDiscoveryModern = "halvex_core::discovery_modern";
inline constexpr std::string_view kFamilyDiscovery = "halvex_core::family_discovery";
inline constexpr std::string_view kMethodGate = "halvex_core::method_gate";
inline constexpr std::string_view kSocketDiscoveryCapProbe =
    "halvex_core::socket_discovery::cap_probe";
// As plain text this is also the beginning of kSocketDiscoveryEngineProbes, "engine_probes".
// Matching must be on the whole name to pick out the engine's lines alone.
inline constexpr std::string_view kSocketDiscoveryEngine = "halvex_core::socket_discovery::engine";
inline constexpr std::string_view kSocketDiscoveryEngineProbes =
    "halvex_core::socket_discovery::engine_probes";
inline constexpr std::string_view kSocketDiscoveryRegistryQueries =
    "halvex_core::socket_discovery::registry_queries";
inline constexpr std::string_view kZrqnClientConfig = "halvex_core::zrqn_client::config";
inline constexpr std::string_view kZrqnClientConsumer = "halvex_core::zrqn_client::consumer";
// Written "zrqn_client_phase3", with an underscore, so a search for "zrqn_client::" finds the
// config, consumer and server names and misses this one.
inline constexpr std::string_view kZrqnClientPhase3 = "halvex_core::zrqn_client_phase3";
inline constexpr std::string_view kZrqnClientServer = "halvex_core::zrqn_client::server";

// The model cache of a gate: its manifest, registrations and the storage vantle's records.
inline constexpr std::string_view kModelCache = "halvex_core::model_cache";

// The graph model: loading and the structural checks of deployment graphs.
inline constexpr std::string_view kGraphLoader = "halvex_graph::loader";
inline constexpr std::string_view kGraphValidation = "halvex_graph::validation";
inline constexpr std::string_view kGraphPipeline = "halvex_graph::pipeline";

// The graph executor's vantle side: launch profiles, spawning, the run's context.
inline constexpr std::string_view kNeuralExecutor = "halvex_atomic_deploy::neural_executor";
// The phase and dispatch names hang below kNeuralExecutor with "::", while
// kNeuralExecutorNodeImpls and kNeuralExecutorRollback join on with an underscore. A search for
// "neural_executor::" therefore finds only the first two.
inline constexpr std::string_view kNeuralExecutorPhase =
    "halvex_atomic_deploy::neural_executor::phase";
inline constexpr std::string_view kNeuralExecutorDispatch =
    "halvex_atomic_deploy::neural_executor::dispatch";
inline constexpr std::string_view kExecutorLaunchProfiles =
    "halvex_atomic_deploy::executor::launch_profiles";
inline constexpr std::string_view kExecutorNodeHandlers =
    "halvex_atomic_deploy::executor::node_handlers";
inline constexpr std::string_view kNeuralExecutorNodeImpls =
    "halvex_atomic_deploy::neural_executor_node_impls";
inline constexpr std::string_view kNeuralExecutorRollback =
    "halvex_atomic_deploy::neural_executor_rollback";

// The spore component: the scan of removable media.
inline constexpr std::string_view kSporeUsb = "halvex_spore::usb";
// The device lineage: the capability client of the security vantle and the lineage deriver.
inline constexpr std::string_view kSporeCapability = "halvex_spore::beacon_genetics::capability";
// The text is longer than the constant suggests: "beacon_genetics::derivation" stands between the
// component and the last part. Copy the text, not the constant, into a filter.
inline constexpr std::string_view kSporeLineageDeriver =
    "halvex_spore::beacon_genetics::derivation::lineage_deriver";

// The genomeBin library (verification of binaries) and the command line's genome commands.
inline constexpr std::string_view kGenomeBin = "halvex_genomebin";
inline constexpr std::string_view kGenomeCommands = "halvex::genome";
// The genomeBin builder of the genome build endpoint.
inline constexpr std::string_view kGenomebinBuilder = "halvex_genomebin::builder";

// The HTTP API, named after its modules.
inline constexpr std::string_view kApi = "halvex_api";
inline constexpr std::string_view kApiState = "halvex_api::state";
inline constexpr std::string_view kApiUnixServer = "halvex_api::unix_server";
inline constexpr std::string_view kApiWebsocket = "halvex_api::websocket";
inline constexpr std::string_view kApiDarkForestGate = "halvex_api::dark_forest_gate";
inline constexpr std::string_view kApiBeaconVerification = "halvex_api::beacon_verification";
inline constexpr std::string_view kApiRequest = "halvex_api::request";
inline constexpr std::string_view kApiHandlersEvents = "halvex_api::handlers::events";
inline constexpr std::string_view kApiHandlersHealth = "halvex_api::handlers::health";
inline constexpr std::string_view kApiHandlersTopology = "halvex_api::handlers::topology";
inline constexpr std::string_view kApiHandlersVantles = "halvex_api::handlers::vantles";
inline constexpr std::string_view kApiHandlersLivespores = "halvex_api::handlers::livespores";
inline constexpr std::string_view kApiHandlersRendezvous = "halvex_api::handlers::rendezvous";
inline constexpr std::string_view kApiHandlersLiveDiscovery =
    "halvex_api::handlers::live_discovery";
inline constexpr std::string_view kApiHandlersCapabilities = "halvex_api::handlers::capabilities";
inline constexpr std::string_view kApiHandlersTrust = "halvex_api::handlers::trust";
// "genome_dist" and "genome" are different parts. A search for "handlers::genome::" finds state,
// build, retrieval and validation, and leaves out the manifest and distribution names here.
inline constexpr std::string_view kApiHandlersGenomeDistManifest =
    "halvex_api::handlers::genome_dist::manifest";
inline constexpr std::string_view kApiHandlersGenomeDistDistribution =
    "halvex_api::handlers::genome_dist::distribution";
inline constexpr std::string_view kApiHandlersGenomeState = "halvex_api::handlers::genome::state";
inline constexpr std::string_view kApiHandlersGenomeBuild = "halvex_api::handlers::genome::build";
inline constexpr std::string_view kApiHandlersGenomeRetrieval =
    "halvex_api::handlers::genome::retrieval";
inline constexpr std::string_view kApiHandlersGenomeValidation =
    "halvex_api::handlers::genome::validation";
inline constexpr std::string_view kApiTransport = "halvex_api::transport";

// The command line.
inline constexpr std::string_view kModesApi = "halvex::modes::api";
inline constexpr std::string_view kModesDeploy = "halvex::modes::deploy";
inline constexpr std::string_view kModesNeuralApi = "halvex::modes::neural_api";
inline constexpr std::string_view kModesWendrake = "halvex::modes::wendrake";
inline constexpr std::string_view kModesNucleusLaunchDiscovery =
    "halvex::modes::nucleus::launch_discovery";
// "nucleus_procs" is one part, as "nucleus_ingest" is, while launch_discovery, local, stop and
// remote sit under "nucleus::". No single search ending in "::" covers all of the nucleus
// commands.
inline constexpr std::string_view kModesNucleusProcs = "halvex::modes::nucleus_procs";
inline constexpr std::string_view kModesNucleusLocal = "halvex::modes::nucleus::local";
inline constexpr std::string_view kModesNucleusStop = "halvex::modes::nucleus::stop";
inline constexpr std::string_view kModesNucleusIngestMaterialize =
    "halvex::modes::nucleus_ingest::materialize";
// Extends kModesNucleusIngest, which is declared at the end of the list. The receipt and
// materialize lines go to loggers of their own, so a filter on the shorter name alone does not
// take them in.
inline constexpr std::string_view kModesNucleusIngestReceipt =
    "halvex::modes::nucleus_ingest::receipt";
// The bare program name is a logger like the others, not a parent of them: in spdlog a level set
// for "halvex" leaves "halvex::modes::api" and the rest untouched.
inline constexpr std::string_view kRoot = "halvex";
// Carries the "halvex_core" prefix although it is listed among the command line's names, so it is
// found by that prefix and not by "halvex::modes".
inline constexpr std::string_view kPlasmodium = "halvex_core::plasmodium";
inline constexpr std::string_view kPlasmodiumPeers = "halvex_core::plasmodium::peers";

// Named after the module path.
inline constexpr std::string_view kCapabilityTranslationModule = "capability_translation";
inline constexpr std::string_view kCapabilityTranslationTomlLoader =
    "capability_translation::toml_loader";
inline constexpr std::string_view kCapabilityTranslationTranslationLoader =
    "capability_translation::translation_loader";
// Begins with plain "core::", not "halvex_core::". The circuit breaker and the listener extend it
// by text and have their own loggers.
inline constexpr std::string_view kCoreIpc = "core::ipc";
inline constexpr std::string_view kCoreIpcCircuitBreaker = "core::ipc::circuit_breaker";
inline constexpr std::string_view kCoreIpcListener = "core::ipc::listener";
inline constexpr std::string_view kHostListenerOwner = "host::listener_owner";
inline constexpr std::string_view kHostTrustedGraphSigners = "host::trusted_graph_signers";
inline constexpr std::string_view kLearnedRoutingEnrichment = "learned_routing::enrichment";
inline constexpr std::string_view kLearnedRoutingWeightStore = "learned_routing::weight_store";
// Has no "halvex_atomic_deploy::" in front, unlike kNeuralApiServerServer and its neighbours. A
// filter on the longer prefix misses the connection and rpc lines, and adding the prefix here
// would silently break filters written for the present text.
inline constexpr std::string_view kNeuralApiServerConnection = "neural_api_server::connection";
inline constexpr std::string_view kNeuralApiServerRpc = "neural_api_server::rpc";
inline constexpr std::string_view kNeuralGraphParsing = "neural_graph::parsing";
inline constexpr std::string_view kTypesSystemPaths = "types::system_paths";
inline constexpr std::string_view kVantleSdk = "vantle_sdk";
inline constexpr std::string_view kVantleSdkHealthService = "vantle_sdk::health_service";
// This name and the next keep the "halvex::modes::" prefix of the command line, so they are
// filtered like the other commands and not like the unprefixed names above them.
inline constexpr std::string_view kModesEnroll = "halvex::modes::enroll";
inline constexpr std::string_view kModesVerifyLineage = "halvex::modes::verify_lineage";

// The graph and nucleus client commands.
inline constexpr std::string_view kModesGraphOps = "halvex::modes::graph_ops";
inline constexpr std::string_view kModesNucleusRemote = "halvex::modes::nucleus::remote";

// Everything `nucleus ingest` and `nucleus emit` tell their user.
inline constexpr std::string_view kModesNucleusIngest = "halvex::modes::nucleus_ingest";

}  // namespace halvex::base::log_targets
