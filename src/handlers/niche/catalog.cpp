/*
 * Holds the table of niche templates and answers two questions about it. niche_templates_json
 * walks the whole table and turns each template, with its parameters and resources, into a fresh
 * JSON object; niche_graph_id scans the same table for an id and returns the graph to run.
 * Everything the templates refer to has static storage, so the views and spans inside them, and
 * the view niche_graph_id hands out, stay valid for the whole program. The table is constant, so
 * the calls need no order among themselves.
 */
#include "handlers/niche/catalog.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>

namespace halvex::niche_handlers {

namespace bj = boost::json;

namespace {

using namespace std::string_view_literals;

// The choices of the enum parameters below. A parameter keeps only a span over its array, so the
// array must have static storage; a temporary list in its place would leave the span dangling.
constexpr std::array kLineageModes = {"genesis"sv, "sibling"sv};
// Shared by the gaming and wistrel templates, so a mode added here appears in both listings.
constexpr std::array kRenderModes = {"gui"sv, "tui"sv, "web"sv, "headless"sv};
constexpr std::array kTrackingBackends = {"openxr"sv, "steamvr"sv, "custom"sv};

// Texts only: most parameters carry a name, a type and whether they must be given.
constexpr NicheParameter text_param(std::string_view name, bool required,
                                    std::string_view description) {
  // The two empty places are the default and the choices: a parameter built here has neither.
  // required is a plain bool, so the listing shows it in both cases, as true or as false.
  return {name, "string", description, std::nullopt, {}, required};
}

// An unset required differs from false: LINEAGE_MODE is listed with no "required" member, while
// SPORE_TARGET shows true.
const std::array kLivesporeParams = {
    NicheParameter{"SPORE_TARGET", "path", std::nullopt, std::nullopt, {}, true},
    NicheParameter{"LINEAGE_MODE", "enum", std::nullopt, std::nullopt, kLineageModes, std::nullopt},
};
const std::array kGamingParams = {
    NicheParameter{"RENDER_MODE", "enum", std::nullopt, std::nullopt, kRenderModes, std::nullopt},
    NicheParameter{"GPU_ACCELERATION", "boolean", std::nullopt, std::nullopt, {}, std::nullopt},
};
const std::array kWistrelParams = {
    NicheParameter{"RENDER_MODE", "enum", std::nullopt, std::nullopt, kRenderModes, std::nullopt},
};
// The braces choose the variant's alternative: 60.0 is stored as a double and true as a bool. A
// whole number needs its decimal point, because an int converts to neither alternative without
// narrowing and NicheDefault{60} would not compile.
const std::array kTickParams = {
    NicheParameter{"TARGET_HZ", "float", std::nullopt, NicheDefault{60.0}, {}, std::nullopt},
    NicheParameter{"VSYNC", "boolean", std::nullopt, NicheDefault{true}, {}, std::nullopt},
};
// PROCEDURE is written out in full, since text_param sets a description and this parameter has
// none.
const std::array kSurgicalParams = {
    NicheParameter{"PROCEDURE", "string", std::nullopt, std::nullopt, {}, true},
    NicheParameter{"TRACKING_BACKEND", "enum", std::nullopt, std::nullopt, kTrackingBackends,
                   std::nullopt},
    NicheParameter{"HAPTIC_ENABLED", "boolean", std::nullopt, NicheDefault{true}, {}, std::nullopt},
};
// AGENT_DID is listed with required false, a stated value, unlike the unset flags in the tables
// above.
const std::array kWendrakeParams = {
    text_param("SESSION_ID", true, "Provenance session to commit"),
    text_param("AGENT_DID", false, "Agent DID for signing"),
};
const std::array kProvenanceParams = {
    text_param("SESSION_ID", true, "Provenance session to dehydrate"),
    text_param("EXPERIMENT_ID", true, "Experiment identifier"),
    text_param("AGENT_DID", false, "Agent DID for signing"),
};
const std::array kBranchParams = {
    text_param("PARENT_COMMIT_ID", true, "Commit to branch from"),
    text_param("BRANCH_NAME", true, "Name for the new branch"),
    text_param("AGENT_DID", false, "Agent DID for attribution"),
};
const std::array kMergeParams = {
    text_param("SOURCE_SPINE_ID", true, "Branch spine to merge from"),
    text_param("TARGET_SPINE_ID", true, "Target spine to merge into"),
    text_param("SOURCE_SESSION_ID", true, "Provenance session for source"),
    text_param("AGENT_DID", false, "Agent DID for attribution"),
};
// Both commits and both sessions must be named; there is no optional entry here, unlike in the
// other provenance tables.
const std::array kDiffParams = {
    text_param("COMMIT_A", true, "First commit to compare"),
    text_param("COMMIT_B", true, "Second commit to compare"),
    text_param("SESSION_A", true, "Provenance session for commit A"),
    text_param("SESSION_B", true, "Provenance session for commit B"),
};
const std::array kFederateParams = {
    text_param("SPINE_ID", true, "Spine to synchronize"),
    text_param("AGENT_DID", false, "Agent DID for attribution"),
};
const std::array kSoilParams = {
    text_param("EXPERIMENT_ID", true, "Experiment identifier"),
    text_param("AGENT_DID", false, "Agent DID for provenance"),
};

// The empty count: a template with it is listed with a null gpu_count, while one with a number
// shows that number.
constexpr std::optional<std::uint32_t> kNoGpu = std::nullopt;

// The four figures of a row are cpu cores, memory in MB, GPU count and storage in GB, in the order
// of NicheResources: nucleus asks for 4 cores, 8192 MB, no GPU and 50 GB. Ids must be unique, as
// the lookup stops at the first match. The graph id cannot be derived from the id: "gaming" runs
// "gaming_niche_deploy" and "nucleus" runs "nucleus_simple". The row order is the order of the
// listing, and empty last braces mean no parameters.
const std::array kCatalog = {
    NicheTemplate{"nucleus",
                  "VEZERAR",
                  "Complete halvex infrastructure (Tower + Node + Nest)",
                  "infrastructure",
                  "nucleus_simple",
                  {4, 8192, kNoGpu, 50},
                  {}},
    NicheTemplate{"tower-atomic",
                  "Roduv Ozuvuz",
                  "Security + Discovery atomic pair (crypto + mesh orchestration)",
                  "infrastructure",
                  "tower_atomic_bootstrap",
                  {2, 2048, kNoGpu, 5},
                  {}},
    NicheTemplate{"ui-atomic",
                  "UI Atomic",
                  "User interface and AI layer (interaction + visualization capabilities)",
                  "user-interface",
                  "ui_atomic",
                  {2, 4096, 1, 10},
                  {}},
    NicheTemplate{"livespore",
                  "LiveSpore",
                  "Portable deployment on removable media",
                  "deployment",
                  "livespore_create",
                  {1, 512, kNoGpu, 1},
                  kLivesporeParams},
    NicheTemplate{"gaming",
                  "Game Engine",
                  "Interactive game engine niche (game science + visualization + security)",
                  "gaming",
                  "gaming_niche_deploy",
                  {4, 4096, kNoGpu, 2},
                  kGamingParams},
    NicheTemplate{"jastel",
                  "Game Science",
                  "jastel game science vantle atop Node Atomic",
                  "science",
                  "jastel_deploy",
                  {2, 2048, kNoGpu, 1},
                  {}},
    NicheTemplate{"wistrel",
                  "Visualization",
                  "Universal visualization vantle (GUI, TUI, web, headless rendering)",
                  "visualization",
                  "wistrel_deploy",
                  {2, 2048, kNoGpu, 1},
                  kWistrelParams},
    NicheTemplate{"game-engine-tick",
                  "Game Engine Tick Loop",
                  "60 Hz continuous game loop (input → logic → physics → scene → render)",
                  "continuous",
                  "game_engine_tick",
                  {4, 4096, 1, 0},
                  kTickParams},
    NicheTemplate{"surgical-vr",
                  "Surgical VR Training",
                  "Immersive surgical simulation (medical + visualization + game science)",
                  "medical",
                  "surgical_vr_deploy",
                  {8, 16384, 1, 20},
                  kSurgicalParams},
    NicheTemplate{"ecology-pipeline",
                  "Cross-Spring Ecology",
                  "Multi-spring ecology pipeline (morvale ET₀ → pellund diversity → trisko "
                  "spectral)",
                  "science",
                  "cross_spring_ecology",
                  {4, 4096, kNoGpu, 5},
                  {}},
    NicheTemplate{"brenvik",
                  "Physics Simulation",
                  "brenvik computational physics vantle (MD, lattice QCD, transport)",
                  "science",
                  "brenvik_deploy",
                  {4, 8192, 1, 10},
                  {}},
    NicheTemplate{"ostrel",
                  "Measurement Science",
                  "ostrel measurement and sensing vantle (stats, FAO-56, seismic, ESN)",
                  "science",
                  "ostrel_deploy",
                  {2, 2048, kNoGpu, 5},
                  {}},
    NicheTemplate{"cymmet",
                  "Medical Science",
                  "cymmet medical vantle (PK/PD, biosignal, microbiome, NLME)",
                  "medical",
                  "cymmet_deploy",
                  {4, 4096, kNoGpu, 10},
                  {}},
    NicheTemplate{"wendrake",
                  "wendrake",
                  "Emergent version control: DAG provenance + linear history + attribution "
                  "tracking",
                  "provenance",
                  "wendrake_commit",
                  {2, 4096, kNoGpu, 10},
                  kWendrakeParams},
    NicheTemplate{"provenance-pipeline",
                  "Provenance Pipeline",
                  "Universal provenance: any Spring experiment → permanent history + attribution",
                  "provenance",
                  "provenance_pipeline",
                  {2, 2048, kNoGpu, 5},
                  kProvenanceParams},
    NicheTemplate{"wendrake-branch",
                  "Wendrake Branch",
                  "Fork history at a commit point into a new spine",
                  "provenance",
                  "wendrake_branch",
                  {2, 2048, kNoGpu, 5},
                  kBranchParams},
    NicheTemplate{"wendrake-merge",
                  "Wendrake Merge",
                  "Merge a branch spine into a target spine",
                  "provenance",
                  "wendrake_merge",
                  {2, 2048, kNoGpu, 5},
                  kMergeParams},
    NicheTemplate{"wendrake-diff",
                  "Wendrake Diff",
                  "Compare two commits and produce a structured diff",
                  "provenance",
                  "wendrake_diff",
                  {2, 2048, kNoGpu, 1},
                  kDiffParams},
    NicheTemplate{"wendrake-federate",
                  "Wendrake Federate",
                  "Synchronize provenance across peer nodes via mesh discovery",
                  "provenance",
                  "wendrake_federate",
                  {2, 2048, kNoGpu, 5},
                  kFederateParams},
    NicheTemplate{"soil-microbiome",
                  "Cross-Spring Soil Microbiome",
                  "morvale soil moisture → pellund microbial diversity → provenance",
                  "science",
                  "cross_spring_soil_microbiome",
                  {4, 4096, kNoGpu, 5},
                  kSoilParams},
    NicheTemplate{"morvale",
                  "Ecology & Agriculture",
                  "morvale ecology vantle (ET₀, water balance, crop modeling, soil moisture)",
                  "science",
                  "morvale_deploy",
                  {2, 2048, kNoGpu, 5},
                  {}},
    NicheTemplate{"pellund",
                  "Life Science",
                  "pellund life science vantle (microbial ecology, analytical chemistry, FASTQ "
                  "diversity)",
                  "science",
                  "pellund_deploy",
                  {2, 4096, kNoGpu, 10},
                  {}},
    NicheTemplate{"trisko",
                  "Machine Learning",
                  "trisko ML surrogates vantle (spectral analysis, Anderson, Hessian, isomorphic "
                  "learning)",
                  "science",
                  "trisko_deploy",
                  {4, 8192, 1, 10},
                  {}},
};

// The bool is tested first; std::get then finds its double, the only alternative left.
bj::value default_json(const NicheDefault& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return bj::value(*flag);
  const double number = std::get<double>(value);
  // JSON has no infinity or NaN, so such a number becomes null and the "default" member still
  // appears.
  if (!std::isfinite(number)) return bj::value(nullptr);
  return bj::value(number);
}

// Members inserted in ascending key order: replies keep insertion order.
bj::object parameter_json(const NicheParameter& parameter) {
  // Unset members are left out, so a reader can tell an unset description from an empty one.
  // HAPTIC_ENABLED gives a default of true, its name and the type "boolean", and nothing else.
  bj::object out;
  // Tests whether a default exists, not its value: a default of false would still be written.
  if (parameter.default_value) out.emplace("default", default_json(*parameter.default_value));
  if (parameter.description) out.emplace("description", *parameter.description);
  out.emplace("name", parameter.name);
  if (parameter.required) out.emplace("required", *parameter.required);
  out.emplace("type", parameter.type);
  if (!parameter.values.empty()) {
    bj::array values;
    for (const auto value : parameter.values) values.emplace_back(value);
    out.emplace("values", std::move(values));
  }
  return out;
}

// Works from the inside out: parameters and resources are built first and then moved into the
// result. A template without parameters still gets an empty "parameters" array, unlike a
// parameter's values, which are left out when empty.
bj::object template_json(const NicheTemplate& niche) {
  bj::array parameters;
  for (const auto& parameter : niche.parameters) parameters.emplace_back(parameter_json(parameter));
  const NicheResources& resources = niche.required_resources;
  bj::object required;
  required.emplace("cpu_cores", resources.cpu_cores);
  // The key is written even without a GPU, so the four resource members are always present.
  // wistrel gives cpu_cores 2, gpu_count null, memory_mb 2048 and storage_gb 1.
  required.emplace("gpu_count",
                   resources.gpu_count ? bj::value(*resources.gpu_count) : bj::value(nullptr));
  required.emplace("memory_mb", resources.memory_mb);
  required.emplace("storage_gb", resources.storage_gb);
  // The ascending key order is kept by hand, so a new member belongs at its alphabetical place and
  // not at the end.
  return bj::object{{"category", niche.category},
                    {"description", niche.description},
                    {"graph_id", niche.graph_id},
                    {"id", niche.id},
                    {"name", niche.name},
                    {"parameters", std::move(parameters)},
                    {"required_resources", std::move(required)}};
}

}  // namespace

// Built anew on each call, so the caller owns the array and may change it. The exact count is
// reserved, which spares the array from growing step by step.
bj::array niche_templates_json() {
  bj::array out;
  out.reserve(kCatalog.size());
  for (const auto& niche : kCatalog) out.emplace_back(template_json(niche));
  return out;
}

std::optional<std::string_view> niche_graph_id(std::string_view template_id) {
  // A linear scan over a small table. "gaming" gives "gaming_niche_deploy"; "Gaming" or an empty
  // id matches nothing.
  for (const auto& niche : kCatalog) {
    if (niche.id == template_id) return niche.graph_id;
  }
  return std::nullopt;
}

}  // namespace halvex::niche_handlers
