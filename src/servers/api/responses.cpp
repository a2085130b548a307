/*
 * Turns the reply records into compact JSON by appending to a string the caller owns, so a list
 * and the records inside it share one buffer and no intermediate tree is built. Members come out
 * in the order of the calls, which makes that order part of the reply format. The live discovery
 * reply also gets its HTTP response here, while metadata, having no fixed members, goes through
 * the generic JSON writer.
 */
#include "servers/api/responses.hpp"

#include "base/json/write.hpp"
#include "servers/api/internal/object_writer.hpp"

#include <string_view>

namespace halvex::api {

using internal::ObjectWriter;

void VantleInfo::serialize(std::string& out) const {
  ObjectWriter object(out);
  object.text("id", id);
  object.text("name", name);
  object.text("vantle_type", vantle_type);
  object.text("version", version);
  object.text("health", health);
  object.texts("capabilities", capabilities);
  object.text("endpoint", endpoint);
  object.nullable_text("family_id", family_id);
}

void VantlesReply::serialize(std::string& out) const {
  ObjectWriter object(out);
  // key() hands back the string the member's value is appended to, so the array is written
  // straight into the enclosing object and must be complete before the next member starts.
  auto& list = object.key("vantles");
  list.push_back('[');
  for (std::size_t i = 0; i < vantles.size(); ++i) {
    if (i > 0) list.push_back(',');
    vantles[i].serialize(list);
  }
  list.push_back(']');
  object.uint("count", count);
}

void serialize_capability_provider(std::string& out, const CapabilityProvider& provider) {
  ObjectWriter object(out);
  object.text("vantle_id", provider.vantle_id);
  object.text("vantle_name", provider.vantle_name);
  object.text("endpoint", provider.endpoint);
  object.text("health", provider.health);
  // Presence is tested, not the value: a level of 0 is written as 0, and an absent one as a bare
  // null without quotes.
  if (provider.trust_level) {
    object.uint("trust_level", *provider.trust_level);
  } else {
    object.key("trust_level").append("null");
  }
}

void serialize_capability_providers(std::string& out,
                                    const std::vector<CapabilityProvider>& providers) {
  out.push_back('[');
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize_capability_provider(out, providers[i]);
  }
  out.push_back(']');
}

void serialize_capability_entry(std::string& out, const CapabilityEntry& entry) {
  ObjectWriter object(out);
  object.text("name", entry.name);
  object.nullable_text("description", entry.description);
  serialize_capability_providers(object.key("providers"), entry.providers);
}

void serialize_discovered_vantle(std::string& out, const DiscoveredVantle& vantle) {
  ObjectWriter object(out);
  object.text("id", vantle.id);
  object.text("name", vantle.name);
  object.text("vantle_type", vantle.vantle_type);
  object.text("version", vantle.version);
  object.text("health", vantle.health);
  object.texts("capabilities", vantle.capabilities);
  object.text("endpoint", vantle.endpoint);
  object.uint("last_seen", vantle.last_seen);
  // From here on a member appears when its optional is set, even if the value is 0 or empty: an
  // empty allowed list is written as [], which a client can tell from a missing member.
  if (vantle.trust_level) object.uint("trust_level", *vantle.trust_level);
  if (vantle.family_id) object.text("family_id", *vantle.family_id);
  if (vantle.allowed_capabilities)
    object.texts("allowed_capabilities", *vantle.allowed_capabilities);
  if (vantle.denied_capabilities) object.texts("denied_capabilities", *vantle.denied_capabilities);
  if (vantle.error) object.text("error", *vantle.error);
}

HttpResponse vantles_reply_into_response(VantlesReply reply) {
  std::string body;
  // A size estimate that saves regrowing the string: 10 vantles reserve 64 + 10 * 192 = 1984
  // bytes. A longer body still fits, since the string grows as needed.
  body.reserve(64 + reply.vantles.size() * 192);
  reply.serialize(body);
  return HttpResponse::json(200, std::move(body));
}

void write_metadata_field(std::string& out, const boost::json::value& metadata) {
  json::write_string(out, "metadata");
  out.push_back(':');
  json::write(out, metadata, json::WriteOptions{.pretty = false, .sorted_keys = true});
}

}  // namespace halvex::api
