/*
 * Decodes four records from JSON into plain structs, three from a value already parsed and the
 * manifest from raw text. RecordMembers matches the value to a record's shape and hands out
 * members by position, and a Filler stores them one after another while remembering the first
 * failure. A reader returns its struct only when no error was kept, so a caller gets a complete
 * record or an error.
 */
#include "types/announcement.hpp"

#include "base/json/read.hpp"
#include "types/record_members.hpp"

namespace halvex::types {
namespace {

// The place of a name in this list is the index its reader passes: "pid" stands at 2 and is read
// with optional_u32(2). Reordering the names means renumbering those calls; the same holds for the
// shapes below.
const json::RecordShape kAnnouncementShape{
    "struct VantleAnnouncement",
    {"vantle", "socket", "pid", "capabilities", "methods", "semantic_mappings", "signal_tiers",
     "attestation", "version", "cost_hints", "latency_estimates"},
    2};
const json::RecordShape kRegistrationShape{
    "struct ServiceRegistration",
    {"name", "endpoint", "capabilities", "protocols", "family_id"},
    5};
const json::RecordShape kTarpcShape{"struct TarpcEndpoint", {"available", "socket", "services"}, 3};
const json::RecordShape kManifestShape{
    "struct VantleManifest", {"vantle", "socket", "capabilities", "pid"}, 2};

// Stores a member's converted value, or keeps the first error; later members are then skipped.
class Filler {
 public:
  // T and U may differ, since the target only has to be assignable from the converted value.
  template <class T, class U>
  void set(T& target, json::Decoded<U> result) {
    // The argument was converted before this call, so after an error only the store is skipped.
    // When vantle and pid are both bad, the error kept is vantle's, because it is set first.
    if (error_) return;
    if (result) {
      target = std::move(*result);
    } else {
      error_ = std::move(result.error());
    }
  }
  const std::optional<json::ReadError>& error() const { return error_; }

 private:
  std::optional<json::ReadError> error_;
};

}  // namespace

json::Decoded<VantleAnnouncement> read_vantle_announcement(const boost::json::value& value,
                                                           const json::RepeatedMembers* repeats) {
  auto members = RecordMembers::of(value, kAnnouncementShape, "VantleAnnouncement", repeats);
  if (!members) return members.error();
  VantleAnnouncement out;
  Filler fill;
  fill.set(out.vantle, members->text(0));
  fill.set(out.socket, members->text(1));
  fill.set(out.pid, members->optional_u32(2));
  fill.set(out.capabilities, members->text_list_or_empty(3));
  fill.set(out.methods, members->text_list_or_empty(4));
  // This member, like cost_hints and latency_estimates, is kept as any JSON value and yields no
  // error to collect, so it bypasses the Filler.
  out.semantic_mappings = members->optional_value(5);
  fill.set(out.signal_tiers, members->text_list_or_empty(6));
  fill.set(out.attestation, members->optional_text(7));
  fill.set(out.version, members->optional_text(8));
  out.cost_hints = members->optional_value(9);
  out.latency_estimates = members->optional_value(10);
  if (fill.error()) return *fill.error();
  return out;
}

json::Decoded<ServiceRegistration> read_service_registration(const boost::json::value& value) {
  auto members = RecordMembers::of(value, kRegistrationShape, "ServiceRegistration");
  if (!members) return members.error();
  ServiceRegistration out;
  Filler fill;
  fill.set(out.name, members->text(0));
  fill.set(out.endpoint, members->text(1));
  // Both lists are required here, so they are read with text_list and not with the or-empty reader
  // of the announcement.
  fill.set(out.capabilities, members->text_list(2));
  fill.set(out.protocols, members->text_list(3));
  fill.set(out.family_id, members->optional_text(4));
  if (fill.error()) return *fill.error();
  return out;
}

json::Decoded<TarpcEndpoint> read_tarpc_endpoint(const boost::json::value& value) {
  auto members = RecordMembers::of(value, kTarpcShape, "TarpcEndpoint");
  if (!members) return members.error();
  TarpcEndpoint out;
  Filler fill;
  fill.set(out.available, members->boolean(0));
  fill.set(out.socket, members->optional_text(1));
  fill.set(out.services, members->text_list(2));
  if (fill.error()) return *fill.error();
  return out;
}

json::Decoded<VantleManifest> read_vantle_manifest(std::string_view text) {
  // The parser records repeated members, which the next step needs in order to refuse them.
  auto document = json::read_document(text, {json::kDefaultMaxBytes, json::Duplicates::kRecord});
  if (!document) return document.error();
  // Runs before the members are read, so a repeat is reported ahead of a bad member value, and
  // RecordMembers below needs no list of repeats.
  auto repeated = refuse_repeated_members(*document, "", kManifestShape, "VantleManifest");
  if (!repeated) return repeated.error();
  auto members = RecordMembers::of(document->value, kManifestShape, "VantleManifest");
  if (!members) return members.error();
  VantleManifest out;
  Filler fill;
  fill.set(out.vantle, members->text(0));
  fill.set(out.socket, members->text(1));
  fill.set(out.capabilities, members->text_list_or_empty(2));
  fill.set(out.pid, members->optional_u32(3));
  if (fill.error()) return *fill.error();
  return out;
}

}  // namespace halvex::types
