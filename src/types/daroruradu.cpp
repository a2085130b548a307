/*
 * Reads the records of a collective snapshot from JSON, and writes a gate's hardware back as JSON.
 * The strict readers nest: the snapshot reader calls the gate and collective readers, which call
 * those for vantles, hardware, GPUs, models and bonds through list_member and record_member. The
 * caller's list of repeated members is handed down at each level, and the first failure travels
 * back up and ends the whole read. The lenient path for single GPU entries stands apart and gives
 * an empty result instead of an error.
 */
#include "types/daroruradu.hpp"

#include "base/json/number.hpp"
#include "types/record_members.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <utility>

namespace halvex::types {
namespace {

namespace bj = boost::json;

// Every member is required, in an array too: the array form holds all of them.
const json::RecordShape kGpuInfoShape{"struct GpuInfo", {"name", "vram_mb", "gate_id"}, 3};
const json::RecordShape kComputeInfoShape{"struct ComputeInfo", {"gpus", "ram_gb", "cpu_cores"}, 3};
// The version may be null although it is listed with the others, since its reader uses
// optional_text; in the array form it still takes the third place.
const json::RecordShape kVantleStatusShape{
    "struct VantleStatus", {"name", "healthy", "version"}, 3};
// Order matters twice: it is the order of the array form, and the readers address members by it.
// Here "load" is index 6 and "bond_type" index 8.
const json::RecordShape kGateInfoShape{"struct GateInfo",
                                       {"gate_id", "address", "is_local", "vantles", "compute",
                                        "models", "load", "reachable", "bond_type"},
                                       9};
const json::RecordShape kModelAvailabilityShape{
    "struct ModelAvailability", {"model_id", "size_bytes", "format", "gates"}, 4};
const json::RecordShape kCollectiveShape{
    "struct CollectiveCapabilities",
    {"total_gpus", "gpus", "total_ram_gb", "total_models", "models", "capabilities"},
    6};
const json::RecordShape kPlasmodiumStateShape{
    "struct PlasmodiumState", {"gates", "snapshot_at", "family_id", "collective"}, 4};

// Both tables are indexed by BondType's value, so they must keep its order: Metallic is 2, giving
// "Metallic" here and "metallic" below. Only this table is used for reading, so the JSON word
// "weak" is refused.
constexpr std::array<std::string_view, 4> kBondWords = {"Covalent", "Ionic", "Metallic", "Weak"};
constexpr std::array<std::string_view, 4> kBondDisplay = {"covalent", "ionic", "metallic", "weak"};

// A missing member and one that is not a string give the same empty result, with no error to tell
// them apart.
std::optional<std::string> lenient_text(const bj::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Reads a required member as an unsigned 64-bit integer. An error from required goes out as it is,
// while a conversion error is first tied to the member by member_error, so that the report
// concerns this member and not a bare number.
json::Decoded<std::uint64_t> unsigned_member(const RecordMembers& members, std::size_t index) {
  auto value = members.required(index);
  if (!value) return value.error();
  auto number = json::get_int<std::uint64_t>(**value);
  if (!number) return members.member_error(index, number.error());
  return number;
}

// A list member read element by element; the first bad element fails the list.
template <class T, class Read>
json::Decoded<std::vector<T>> list_member(const RecordMembers& members, std::size_t index,
                                          Read read) {
  // A missing member is an error, but an empty array is not: it gives an empty vector.
  auto value = members.required(index);
  if (!value) return value.error();
  if (!(*value)->is_array()) {
    return members.member_error(index, json::invalid_type(**value, "a sequence"));
  }
  std::vector<T> out;
  out.reserve((*value)->get_array().size());
  for (const auto& element : (*value)->get_array()) {
    // The repeats must be passed explicitly, because a reader called through the Read parameter is
    // a plain function pointer and its default argument does not apply.
    auto item = read(element, members.repeats());
    // Each level wraps the error for its own member. A bad vram_mb in a snapshot passes through
    // member_error for index 1 of the GPU, 0 of the compute record, 4 of the gate and 0 of the
    // snapshot.
    if (!item) return members.member_error(index, item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads one required member with another reader, such as a gate's compute record or its bond. It
// is the single-value counterpart of list_member, with the same passing of repeats and wrapping of
// errors.
template <class T, class Read>
json::Decoded<T> record_member(const RecordMembers& members, std::size_t index, Read read) {
  auto value = members.required(index);
  if (!value) return value.error();
  auto record = read(**value, members.repeats());
  if (!record) return members.member_error(index, record.error());
  return record;
}

}  // namespace

// Boost.JSON finds this overload through value_from. An object keeps insertion order, so the
// members come out by name: {"gate_id":"g1","name":"A","vram_mb":8192}. That differs from the
// order in kGpuInfoShape, which governs the array form when reading; changing one does not change
// the other.
void tag_invoke(bj::value_from_tag, bj::value& out, const GpuInfo& gpu) {
  bj::object object;
  object["gate_id"] = gpu.gate_id;
  object["name"] = gpu.name;
  object["vram_mb"] = gpu.vram_mb;
  out = std::move(object);
}

void tag_invoke(bj::value_from_tag, bj::value& out, const ComputeInfo& info) {
  bj::array gpus;
  gpus.reserve(info.gpus.size());
  // value_from picks the GpuInfo overload above, so a GPU is written the same way alone or within
  // its gate's hardware.
  for (const auto& gpu : info.gpus) gpus.push_back(bj::value_from(gpu));
  bj::object object;
  object["cpu_cores"] = info.cpu_cores;
  object["gpus"] = std::move(gpus);
  object["ram_gb"] = info.ram_gb;
  out = std::move(object);
}

// Only the name decides whether the entry counts. With gate_id "g1", the entry
// {"name":"A","vram_mb":"8","gate_id":"x"} gives A with 0 MiB on g1: the text "8" is no unsigned
// integer, and the entry's own gate is not looked at.
std::optional<GpuInfo> gpu_from_compute_entry(const bj::value& entry, std::string_view gate_id) {
  const auto* object = entry.if_object();
  if (object == nullptr) return std::nullopt;
  auto name = lenient_text(*object, "name");
  if (!name) return std::nullopt;
  // if_contains gives a null pointer when "vram_mb" is missing, and whole_count is handed that
  // pointer directly.
  return GpuInfo{std::move(*name), json::whole_count(object->if_contains("vram_mb")).value_or(0),
                 std::string(gate_id)};
}

std::string_view as_str(BondType bond) { return kBondWords[static_cast<std::size_t>(bond)]; }

std::string_view display_name(BondType bond) {
  return kBondDisplay[static_cast<std::size_t>(bond)];
}

// Accepts "Ionic" and {"Ionic": null} alike. Both forms go through by_name, so they share one
// table and one error for an unknown word.
json::Decoded<BondType> read_bond_type(const bj::value& value,
                                       const json::RepeatedMembers* repeats) {
  const auto by_name = [](std::string_view word) -> json::Decoded<BondType> {
    for (std::size_t i = 0; i < kBondWords.size(); ++i) {
      // The index of the matching word is the enum's value, so "Ionic" at 1 becomes
      // BondType::Ionic.
      if (kBondWords[i] == word) return static_cast<BondType>(i);
    }
    return json::unknown_variant(word,
                                 {kBondWords[0], kBondWords[1], kBondWords[2], kBondWords[3]});
  };
  if (value.is_string()) return by_name(value.get_string());
  if (value.is_object()) {
    // The tagged form {"Weak": null}: the word is judged before its value, so an unknown word is
    // named as such whatever it holds.
    auto only = json::single_member(value, repeats);
    if (!only) return only.error();
    const auto& member = **only;
    auto bond = by_name(member.key());
    if (!bond) return bond;
    if (!member.value().is_null()) return json::invalid_type(member.value(), "unit variant");
    return bond;
  }
  return json::invalid_type(value, "string or map");
}

// Members are read in declared order and the first bad one ends the read, so with both name and
// vram_mb wrong the error is about name. The other record readers work the same way.
json::Decoded<GpuInfo> read_gpu_info(const bj::value& value, const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kGpuInfoShape, "GpuInfo", repeats);
  if (!members) return members.error();
  auto name = members->text(0);
  if (!name) return name.error();
  auto vram_mb = unsigned_member(*members, 1);
  if (!vram_mb) return vram_mb.error();
  auto gate_id = members->text(2);
  if (!gate_id) return gate_id.error();
  // Positional initialisation: the values must follow the field order of GpuInfo. Two of the three
  // are strings, so swapping them would still compile.
  return GpuInfo{std::move(*name), *vram_mb, std::move(*gate_id)};
}

json::Decoded<ComputeInfo> read_compute_info(const bj::value& value,
                                             const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kComputeInfoShape, "ComputeInfo", repeats);
  if (!members) return members.error();
  // One bad GPU fails the whole compute record; no entry is dropped, unlike in
  // gpu_from_compute_entry.
  auto gpus = list_member<GpuInfo>(*members, 0, read_gpu_info);
  if (!gpus) return gpus.error();
  auto ram_gb = unsigned_member(*members, 1);
  if (!ram_gb) return ram_gb.error();
  auto cpu_cores = unsigned_member(*members, 2);
  if (!cpu_cores) return cpu_cores.error();
  return ComputeInfo{std::move(*gpus), *ram_gb, *cpu_cores};
}

json::Decoded<VantleStatus> read_vantle_status(const bj::value& value,
                                               const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kVantleStatusShape, "VantleStatus", repeats);
  if (!members) return members.error();
  auto name = members->text(0);
  if (!name) return name.error();
  auto healthy = members->boolean(1);
  if (!healthy) return healthy.error();
  auto version = members->optional_text(2);
  if (!version) return version.error();
  return VantleStatus{std::move(*name), *healthy, std::move(*version)};
}

// Fills a local gate field by field and returns it only once the last member has been read, so a
// failure midway leaves nothing behind for the caller.
json::Decoded<GateInfo> read_gate_info(const bj::value& value,
                                       const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kGateInfoShape, "GateInfo", repeats);
  if (!members) return members.error();
  GateInfo gate;
  auto gate_id = members->text(0);
  if (!gate_id) return gate_id.error();
  gate.gate_id = std::move(*gate_id);
  auto address = members->text(1);
  if (!address) return address.error();
  gate.address = std::move(*address);
  auto is_local = members->boolean(2);
  if (!is_local) return is_local.error();
  gate.is_local = *is_local;
  auto vantles = list_member<VantleStatus>(*members, 3, read_vantle_status);
  if (!vantles) return vantles.error();
  gate.vantles = std::move(*vantles);
  auto compute = record_member<ComputeInfo>(*members, 4, read_compute_info);
  if (!compute) return compute.error();
  gate.compute = std::move(*compute);
  auto models = members->text_list(5);
  if (!models) return models.error();
  gate.models = std::move(*models);
  // The load is checked here by hand, because unsigned_member would only take whole numbers.
  auto load_value = members->required(6);
  if (!load_value) return load_value.error();
  if (!(*load_value)->is_number()) {
    return members->member_error(6, json::invalid_type(**load_value, "f64"));
  }
  // Integers pass the check above as well, so a load written as 1 becomes 1.0.
  gate.load = (*load_value)->to_number<double>();
  auto reachable = members->boolean(7);
  if (!reachable) return reachable.error();
  gate.reachable = *reachable;
  // The bond has no fallback: the Covalent default of GateInfo is overwritten by the value read,
  // and a missing bond is an error.
  auto bond = record_member<BondType>(*members, 8, read_bond_type);
  if (!bond) return bond.error();
  gate.bond_type = *bond;
  return gate;
}

json::Decoded<ModelAvailability> read_model_availability(const bj::value& value,
                                                         const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kModelAvailabilityShape, "ModelAvailability", repeats);
  if (!members) return members.error();
  auto model_id = members->text(0);
  if (!model_id) return model_id.error();
  auto size_bytes = unsigned_member(*members, 1);
  if (!size_bytes) return size_bytes.error();
  auto format = members->text(2);
  if (!format) return format.error();
  auto gates = members->text_list(3);
  if (!gates) return gates.error();
  return ModelAvailability{std::move(*model_id), *size_bytes, std::move(*format),
                           std::move(*gates)};
}

// The totals are taken as the sender wrote them. They are not recomputed or compared with the
// lists, so total_gpus may be 3 while gpus holds two entries.
json::Decoded<CollectiveCapabilities> read_collective_capabilities(
    const bj::value& value, const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kCollectiveShape, "CollectiveCapabilities", repeats);
  if (!members) return members.error();
  CollectiveCapabilities collective;
  auto total_gpus = unsigned_member(*members, 0);
  if (!total_gpus) return total_gpus.error();
  collective.total_gpus = *total_gpus;
  auto gpus = list_member<GpuInfo>(*members, 1, read_gpu_info);
  if (!gpus) return gpus.error();
  collective.gpus = std::move(*gpus);
  auto total_ram_gb = unsigned_member(*members, 2);
  if (!total_ram_gb) return total_ram_gb.error();
  collective.total_ram_gb = *total_ram_gb;
  auto total_models = unsigned_member(*members, 3);
  if (!total_models) return total_models.error();
  collective.total_models = *total_models;
  auto models = list_member<ModelAvailability>(*members, 4, read_model_availability);
  if (!models) return models.error();
  collective.models = std::move(*models);
  auto capabilities = members->text_list(5);
  if (!capabilities) return capabilities.error();
  collective.capabilities = std::move(*capabilities);
  return collective;
}

// The outermost reader. The repeats given here reach the nested records through the helpers, and
// without them the default null is what gets passed down.
json::Decoded<PlasmodiumState> read_plasmodium_state(const bj::value& value,
                                                     const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kPlasmodiumStateShape, "PlasmodiumState", repeats);
  if (!members) return members.error();
  auto gates = list_member<GateInfo>(*members, 0, read_gate_info);
  if (!gates) return gates.error();
  // Kept as text: the time is not parsed, so any string is accepted.
  auto snapshot_at = members->text(1);
  if (!snapshot_at) return snapshot_at.error();
  auto family_id = members->text(2);
  if (!family_id) return family_id.error();
  auto collective =
      record_member<CollectiveCapabilities>(*members, 3, read_collective_capabilities);
  if (!collective) return collective.error();
  return PlasmodiumState{std::move(*gates), std::move(*snapshot_at), std::move(*family_id),
                         std::move(*collective)};
}

}  // namespace halvex::types
