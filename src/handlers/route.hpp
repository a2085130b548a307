#pragma once

// The routes of the Neural API, one per operation, and the rows in which a handler family names
// the methods of its routes. Each family's routes.cpp returns its rows; the server assembles every
// family's rows, and its own, into its one route table. Adding a method is adding its name to a
// row; adding an operation is one enumerator here and one row in its family.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvex::handlers {

enum class Route : std::uint8_t {
  GraphList,
  GraphGet,
  GraphSave,
  GraphExecute,
  GraphStatus,
  GraphExecutePipeline,
  GraphStartContinuous,
  GraphPauseContinuous,
  GraphResumeContinuous,
  GraphStopContinuous,
  GraphSuggestOptimizations,
  TopologyGet,
  TopologyVantles,
  TopologyProprioception,
  TopologyMetrics,
  TopologyRescan,
  NicheList,
  NicheDeploy,
  LifecycleStatus,
  LifecycleGet,
  LifecycleRegister,
  LifecycleResurrect,
  LifecycleApoptosis,
  LifecycleShutdownAll,
  LifecycleComposition,
  CompositionHealth,
  NestHealth,
  NestCapabilities,
  ProtocolStatus,
  ProtocolEscalate,
  ProtocolFallback,
  ProtocolMetrics,
  ProtocolRegisterVantle,
  ProtocolRegisterConnection,
  ProtocolRecordRequest,
  ProtocolStartMonitoring,
  ProtocolStopMonitoring,
  GraphProtocolMap,
  GateRegister,
  GateList,
  RouteRegister,
  CapabilityRegister,
  CapabilityDiscover,
  CapabilityList,
  CapabilityProviders,
  CapabilityRoute,
  CapabilityResolve,
  CapabilityMetrics,
  CapabilityCall,
  DiscoverTranslations,
  ListTranslations,
  RoutingWeights,
  RouteExplain,
  CompositionPatterns,
  CompositionPatternsReload,
  PlanTier,
  Utilization,
  McpToolsList,
  Agent,
  ProxyHttp,
  InferenceSchedule,
  InferenceGates,
  InferenceRegisterProvider,
  InferenceProviders,
  InferenceComplete,
  InferenceEmbed,
  InferenceModels,
  ForwardedCapability,
  HealthCheck,
  HealthLiveness,
  HealthReadiness,
  ZrqnEscalate,
  ZrqnStatus,
  ZrqnNegotiate,
  GraphTickStatus,
  GraphVerify,
  ExecutorList,
  ExecutorStatus,
  AuthCheck,
  AuthMode,
  AuthPeerInfo,
  CompositionReload,
  CompositionStatus,
  CompositionStart,
  CompositionOrchestrate,
  CompositionBootOrder,
  DeployResult,
  CompositionDeploy,
  CompositionDeployShadow,
  CompositionSelfTest,
  CompositionTestSwap,
  SpringStatus,
  MethodRegister,
  SignalDispatch,
  SignalList,
  SignalSchema,
  VantleAnnounce,
  WeightHealth,
  TrainingData,
  IdentityGet,
  SporeInstantiate,
  NucleusIngestSpore,
  NucleusEmitSpore,
  ManifestGateProfile,
  CapabilityPrune,
  CleanupSockets,
  SystemCompute,
  SystemLoad,
};

// The number of routes: every enumerator above, the last one included.
inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(Route::SystemLoad) + 1;

// A row of a family whose handlers are not built yet. Its names are known, so that a client
// calling one learns that this gate does not offer it (-32601 "Method not available: {method}")
// instead of having the name taken for a capability call. The names are string literals.
struct PendingRow {
  Route route;
  std::vector<std::string_view> methods;
};

}  // namespace halvex::handlers
