#pragma once

// What the translation registry holds: "capability.list_translations" lists every translation
// from a semantic method to a provider's method; "capability.discover_translations" (also
// "capability.discover_translation") lists the semantic methods one provider registered. Both
// only read.

#include "base/error_chain.hpp"
#include "handlers/capability/capability_call.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvex::capability_handlers {

// {"count", "translations"}: one row per translation, in the registry's own (undefined) order.
// Past the reply's bound (core::ipc::reply_list_room) the rows are cut and marked
// (json::mark_cut), "count" being the rows listed. Params are ignored; nothing fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_list_translations(
    const CapabilityHandlers& handlers, boost::json::value params);

// Params {"capability"}, which names a provider (a vantle), not a capability domain:
// {"capability", "count", "translations"} with the semantic names the provider registered, in
// registration order, repeats included, cut and marked at the reply's bound as above. Errors:
// "Missing parameters", "Missing 'capability' field".
boost::asio::awaitable<base::Result<boost::json::value>> handle_discover_translations(
    const CapabilityHandlers& handlers, boost::json::value params);

// The row of one translation: {"method", "provider", "semantic"}.
boost::json::object translation_row(const capability_translation::CapabilityTranslation& entry);

}  // namespace halvex::capability_handlers
