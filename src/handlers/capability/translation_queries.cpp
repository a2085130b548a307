/*
 * Lists the translation registry, either whole or by provider. Both handlers read the registry in
 * one callback, cut the rows to the reply's room and mark the cut. They differ in where the rows
 * are made: the full listing works on pointers into the registry and must finish under its lock,
 * while the provider's names are copied out first and cut afterwards.
 */
#include "handlers/capability/translation_queries.hpp"

#include "base/json/list_budget.hpp"
#include "core/ipc/reply_bound.hpp"
#include "handlers/capability/queries.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {

namespace bj = boost::json;

// The translation's socket is left out here; handle_route_explain is where it is shown.
bj::object translation_row(const capability_translation::CapabilityTranslation& entry) {
  bj::object row;
  row["method"] = entry.method;
  row["provider"] = entry.provider;
  row["semantic"] = entry.semantic;
  return row;
}

boost::asio::awaitable<base::Result<bj::value>> handle_list_translations(
    const CapabilityHandlers& handlers, bj::value /*params*/) {
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut cut(budget);
  bj::array rows = handlers.routing.translations->read(
      [&](const capability_translation::TranslationRegistry& registry) {
        // list_all gives pointers to the registry's entries, so every row must be complete before
        // this callback returns.
        return json::cut_rows(registry.list_all(), cut,
                              [](const capability_translation::CapabilityTranslation* entry) {
                                return translation_row(*entry);
                              });
      });
  bj::object answer;
  // Taken before the next line moves the rows away.
  answer["count"] = rows.size();
  answer["translations"] = std::move(rows);
  json::mark_cut(answer, "translations", cut.omitted());
  co_return bj::value(std::move(answer));
}

boost::asio::awaitable<base::Result<bj::value>> handle_discover_translations(
    const CapabilityHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  const auto* provider_text = text_member(params, "capability");
  if (provider_text == nullptr) {
    co_return base::ErrorChain::because("Missing 'capability' field");
  }
  std::string provider(*provider_text);

  // Finding no names is not a failure: the answer then has count 0 and an empty list.
  const std::vector<std::string> names = handlers.routing.translations->read(
      [&](const capability_translation::TranslationRegistry& registry) {
        return registry.provider_translations(provider);
      });
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut cut(budget);
  bj::array translations =
      json::cut_rows(names, cut, [](const std::string& name) { return bj::value(name); });

  bj::object answer;
  answer["capability"] = provider;
  answer["count"] = translations.size();
  answer["translations"] = std::move(translations);
  json::mark_cut(answer, "translations", cut.omitted());
  co_return bj::value(std::move(answer));
}

}  // namespace halvex::capability_handlers
