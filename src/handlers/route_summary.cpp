/*
 * Maps each route of the Neural API to one sentence that says what the operation does. A single
 * switch does the work: it reads no state, allocates nothing on the way to a sentence and throws
 * only for a value that is no enumerator. The sentences are fixed text, so a change in a handler's
 * behaviour reaches them only by an edit here.
 */
#include "handlers/route_summary.hpp"

#include <stdexcept>

namespace halvex::handlers {

// The view points at a string literal and so stays valid for the whole run; callers may keep it
// without a copy. Calls from several threads need no lock, as nothing is written.
std::string_view route_summary(Route route) {
  // There is no default case, so a compiler that checks switches over enumerations can point out
  // an enumerator without a sentence. A default would silence that, and the gap would show only at
  // run time as the exception below. The enumerators run from 0 to 107, so a cast of kRouteCount,
  // 108, already ends in the throw.
  switch (route) {
    case Route::GraphList:
      return "Lists the graph documents of the runtime and nucleus graph directories.";
    case Route::GraphGet:
      return "Loads the graph named by graph_id and returns it as JSON.";
    case Route::GraphSave:
      return "Saves a graph (flat JSON, TOML text or graph and nodes) into the runtime graphs.";
    // Differs from the pipeline sentence below in when the reply comes: here at the start, with an
    // id to ask about later, there after the run, with its results. Keep that contrast when
    // rewording either.
    case Route::GraphExecute:
      return "Starts the graph named by graph_id in the background and returns its execution id.";
    case Route::GraphStatus:
      return "Reports the state and progress of an execution or continuous session.";
    case Route::GraphExecutePipeline:
      return "Runs a pipeline graph to completion and returns its item counts and duration.";
    case Route::GraphStartContinuous:
      return "Starts a continuous session of a continuous graph.";
    case Route::GraphPauseContinuous:
      return "Pauses a continuous session.";
    case Route::GraphResumeContinuous:
      return "Resumes a paused continuous session.";
    case Route::GraphStopContinuous:
      return "Stops a continuous session.";
    // The suggestions rest on recorded metrics, so the sentence ties them to executions that have
    // already taken place.
    case Route::GraphSuggestOptimizations:
      return "Suggests optimisations for a graph from its recorded execution metrics.";
    case Route::TopologyGet:
      return "Returns the known vantles and the connections between them.";
    case Route::TopologyVantles:
      return "Lists the known vantles with the family id and their count.";
    case Route::TopologyProprioception:
      return "Returns the gate's view of itself: domains, abilities, sockets, health, confidence.";
    case Route::TopologyMetrics:
      return "Returns host CPU and memory figures and the gate's vantle and graph counts.";
    case Route::TopologyRescan:
      return "Runs socket discovery again and registers the capabilities it finds.";
    case Route::NicheList:
      return "Lists the niche templates.";
    case Route::NicheDeploy:
      return "Deploys a niche template by executing its graph.";
    case Route::LifecycleStatus:
      return "Lists the managed vantles with their states and how many are healthy.";
    case Route::LifecycleGet:
      return "Returns the lifecycle record of one managed vantle.";
    case Route::LifecycleRegister:
      return "Registers a vantle with the lifecycle manager.";
    case Route::LifecycleResurrect:
      return "Starts the resurrection of a managed vantle.";
    // One vantle here, all managed ones in the shutdown case that follows. The wording must keep
    // the two apart, since their effects differ so widely.
    case Route::LifecycleApoptosis:
      return "Starts the orderly shutdown (apoptosis) of one managed vantle.";
    case Route::LifecycleShutdownAll:
      return "Shuts down every managed vantle.";
    case Route::LifecycleComposition:
      return "Returns the managed vantles, their health counts and their dependency graph.";
    case Route::CompositionHealth:
      return "Reports the health of the local composition per subsystem.";
    case Route::NestHealth:
      return "Reports the health of the Nest atomic's security, network and storage providers.";
    case Route::NestCapabilities:
      return "Returns the capability translations of each Nest domain.";
    // The sentences from here to GraphProtocolMap also stand, word for word, in the rows of the
    // protocol family's routes.cpp. They are separate literals, so an edit to one has to be made
    // in the other as well to keep them equal.
    case Route::ProtocolStatus:
      return "Returns the connections' protocol modes and the escalation settings.";
    case Route::ProtocolEscalate:
      return "Escalates a connection between two vantles from JSON-RPC to the binary RPC.";
    case Route::ProtocolFallback:
      return "Falls a connection back to JSON-RPC and tells its source vantle.";
    case Route::ProtocolMetrics:
      return "Returns a connection's protocol, latency and error figures and its history.";
    case Route::ProtocolRegisterVantle:
      return "Adds a vantle to the living graph.";
    case Route::ProtocolRegisterConnection:
      return "Adds a connection between two vantles to the living graph.";
    case Route::ProtocolRecordRequest:
      return "Records one request's latency and outcome on a connection.";
    case Route::ProtocolStartMonitoring:
      return "Starts the protocol escalation monitoring loop.";
    case Route::ProtocolStopMonitoring:
      return "Stops the protocol escalation monitoring loop.";
    // Named after the graph but placed with the protocol cases, as in the enumeration, because the
    // protocol family's handler answers it.
    case Route::GraphProtocolMap:
      return "Returns the living graph of vantles and connections with a summary.";
    case Route::GateRegister:
      return "Registers a remote gate and its endpoint.";
    case Route::GateList:
      return "Lists the registered remote gates.";
    // Several routes register providers, and the sentences tell them apart by what is given: a
    // list of capabilities here, a single capability next, method names in MethodRegister and a
    // whole announcement in VantleAnnounce.
    case Route::RouteRegister:
      return "Registers a vantle's endpoint as provider of a list of capabilities.";
    case Route::CapabilityRegister:
      return "Registers a vantle's socket as provider of one capability, with optional mappings.";
    case Route::CapabilityDiscover:
      return "Finds the providers of a capability or domain.";
    case Route::CapabilityList:
      return "Lists every registered capability by domain, with providers and locality.";
    case Route::CapabilityProviders:
      return "Lists the providers of one capability.";
    case Route::CapabilityRoute:
      return "Forwards a method call to the provider chosen for a capability.";
    // Unlike the discover case, which finds all providers, this one settles on one and may go to
    // the mesh for it.
    case Route::CapabilityResolve:
      return "Resolves a capability or domain to one provider, asking the mesh if none is known.";
    case Route::CapabilityMetrics:
      return "Returns the routing metrics per capability and the total number of requests.";
    case Route::CapabilityCall:
      return "Calls a capability's operation on its provider, here or at a registered remote gate.";
    case Route::DiscoverTranslations:
      return "Lists the method translations of one capability.";
    case Route::ListTranslations:
      return "Lists every method translation.";
    case Route::RoutingWeights:
      return "Returns the learned routing weights and a summary.";
    case Route::RouteExplain:
      return "Explains how a capability call would be routed, without calling any provider.";
    case Route::CompositionPatterns:
      return "Lists the composition patterns.";
    // Concerns the composition patterns only; CompositionReload, further down, acts on a managed
    // vantle despite the similar name.
    case Route::CompositionPatternsReload:
      return "Reloads the composition patterns and returns their number.";
    case Route::PlanTier:
      return "Returns the vantles, domains and patterns a composition tier needs.";
    case Route::Utilization:
      return "Reports how many calls each method has had.";
    case Route::McpToolsList:
      return "Describes every registered method as an MCP tool.";
    // One sentence serves every name under this prefix, so it can't say which operation runs. The
    // inner quotes are part of the text, and a JSON writer has to escape them again.
    case Route::Agent:
      return "Runs the routing-agent operation that the name gives after \"agent.\".";
    case Route::ProxyHttp:
      return "Makes an outbound HTTP request through the provider of secure_http.";
    case Route::InferenceSchedule:
      return "Sends a prompt to the gate that fits its model, falling back to this gate.";
    case Route::InferenceGates:
      return "Lists the gates able to run inference, with their GPUs and memory.";
    case Route::InferenceRegisterProvider:
      return "Registers an inference provider.";
    case Route::InferenceProviders:
      return "Lists the registered inference providers.";
    case Route::InferenceComplete:
      return "Forwards a completion request to the inference provider.";
    case Route::InferenceEmbed:
      return "Forwards an embedding request to the inference provider.";
    case Route::InferenceModels:
      return "Asks the inference provider for its models.";
    case Route::ForwardedCapability:
      return "An operation of another vantle: runs as a capability call of the name's domain.";
    case Route::HealthCheck:
      return "Reports the gate's health: mode, routing, security settings, uptime, version.";
    // The missing lock is a promise to clients that poll; a handler that began to take one would
    // make this sentence untrue. Liveness also says less than readiness: a gate with no capability
    // registered is alive but not ready.
    case Route::HealthLiveness:
      return "Says the gate is alive, with its uptime; takes no lock.";
    case Route::HealthReadiness:
      return "Says whether the gate is ready: at least one capability registered.";
    // Not to be confused with ProtocolEscalate, which changes one connection between two vantles.
    // This one covers connections accepted after the call, not those already open.
    case Route::ZrqnEscalate:
      return "Requires the zrqn handshake on every Unix-socket connection accepted from now on.";
    case Route::ZrqnStatus:
      return "Reports the zrqn settings, enforcement and active sessions.";
    case Route::ZrqnNegotiate:
      return "Negotiates the cipher of a zrqn session after its handshake.";
    // Covers the continuous sessions together, where GraphStatus reports on a single execution or
    // session.
    case Route::GraphTickStatus:
      return "Lists the continuous sessions and their states.";
    case Route::GraphVerify:
      return "Checks a graph document's content hash and signature.";
    case Route::ExecutorList:
      return "Names the continuous, single-shot and pipeline executors with the live work of each.";
    case Route::ExecutorStatus:
      return "Reports the counts and sessions or tracked executions of one executor or of all three.";
    // A token that was sent and a token that was confirmed are separate answers, so a caller can
    // learn that its token arrived but was not accepted.
    case Route::AuthCheck:
      return "Reports whether the caller sent a token, whether it was confirmed, and its claims.";
    case Route::AuthMode:
      return "Says whether the method gate is enforced or permissive.";
    case Route::AuthPeerInfo:
      return "Reports the caller's origin, whether it sent a token, and its uid and pid.";
    case Route::CompositionReload:
      return "Stops a managed vantle, registers it again and probes its health.";
    case Route::CompositionStatus:
      return "Returns host metrics, the active capabilities per domain and the vantles' health.";
    case Route::CompositionStart:
      return "Starts a composition (tower, nest, node or nucleus) once its prerequisites hold.";
    case Route::CompositionOrchestrate:
      return "Deploys a composition step by step and advertises the outcome on the mesh.";
    case Route::CompositionBootOrder:
      return "Returns the order in which a composition's cells start.";
    case Route::DeployResult:
      return "Publishes a deployment's result to the gossip mesh.";
    // Leans on the GraphExecute sentence for the details: background start and an execution id in
    // the reply. If that one changes, this one changes its meaning with it.
    case Route::CompositionDeploy:
      return "Executes a deployment graph, exactly as graph.execute.";
    // The counterpart without effects: it goes as far as resolving capabilities and stops before
    // anything is deployed.
    case Route::CompositionDeployShadow:
      return "Validates a deployment graph and resolves its capabilities without deploying.";
    case Route::CompositionSelfTest:
      return "Reports the orchestrator's own self-test: version, routes, registry, transports.";
    case Route::CompositionTestSwap:
      return "Starts a candidate halvex binary on a private socket and runs its self-test.";
    case Route::SpringStatus:
      return "Reports each sibling vantle: binary, lifecycle state, capabilities and health.";
    case Route::MethodRegister:
      return "Registers a vantle's endpoint as provider of the domains of its methods.";
    case Route::SignalDispatch:
      return "Runs a signal (tier.name) as its signal graph.";
    case Route::SignalList:
      return "Lists the signal graphs by tier.";
    case Route::SignalSchema:
      return "Returns the signal tools document.";
    case Route::VantleAnnounce:
      return "Registers an announcing vantle, its capabilities, methods and routing weights.";
    case Route::WeightHealth:
      return "Summarises the routing weight store, the learned selection and its training rows.";
    // The closing "once" matters to clients: rows already handed out are not offered again, so the
    // caller has to keep what it receives.
    case Route::TrainingData:
      return "Hands out the training rows recorded for routed calls, once.";
    case Route::IdentityGet:
      return "Returns who this vantle is: name, role, version, capabilities and transports.";
    case Route::SporeInstantiate:
      return "Defers a spore instantiation: echoes its params with status \"deferred\".";
    case Route::NucleusIngestSpore:
      return "Ingests a spore through the nest signal.";
    case Route::NucleusEmitSpore:
      return "Emits a spore (spore_id required) through the nest signal.";
    case Route::ManifestGateProfile:
      return "Returns a gate's profile from the ecosystem manifest.";
    // The 3 is plain text, not taken from a constant, so a change of the sweep limit has to be
    // repeated here by hand.
    case Route::CapabilityPrune:
      return "Runs one health sweep; a vantle failing 3 sweeps in a row loses its registrations.";
    case Route::CleanupSockets:
      return "Removes the sockets in the socket directory that no longer answer.";
    case Route::SystemCompute:
      return "Returns this host's GPUs, memory and CPU cores.";
    // By this wording a load of 6 on 8 processors reads 0.75, and a load of 12 reads 1 instead of
    // 1.5. This is also the last enumerator, from which kRouteCount is derived; a route added
    // after it must take over that role in the header.
    case Route::SystemLoad:
      return "Returns the one-minute load average per processor, capped at 1.";
  }
  // Only a value outside the enumeration gets here.
  throw std::invalid_argument("route_summary: not a route");
}

}  // namespace halvex::handlers
