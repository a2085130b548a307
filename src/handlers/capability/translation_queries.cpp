#include "handlers/capability/translation_queries.hpp"

#include "handlers/capability/queries.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {

namespace bj = boost::json;

bj::array translation_rows(
    std::span<const capability_translation::CapabilityTranslation* const> entries) {
  bj::array rows;
  rows.reserve(entries.size());
  for (const auto* entry : entries) {
    bj::object row;
    row["method"] = entry->method;
    row["provider"] = entry->provider;
    row["semantic"] = entry->semantic;
    rows.emplace_back(std::move(row));
  }
  return rows;
}

boost::asio::awaitable<base::Result<bj::value>> handle_list_translations(
    const CapabilityHandlers& handlers, bj::value /*params*/) {
  bj::array rows = handlers.routing.translations->read(
      [](const capability_translation::TranslationRegistry& registry) {
        return translation_rows(registry.list_all());
      });
  bj::object answer;
  answer["count"] = rows.size();
  answer["translations"] = std::move(rows);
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

  const std::vector<std::string> names = handlers.routing.translations->read(
      [&](const capability_translation::TranslationRegistry& registry) {
        return registry.provider_translations(provider);
      });
  bj::array translations;
  translations.reserve(names.size());
  for (const auto& name : names) translations.emplace_back(name);

  bj::object answer;
  answer["capability"] = provider;
  answer["count"] = names.size();
  answer["translations"] = std::move(translations);
  co_return bj::value(std::move(answer));
}

}  // namespace halvex::capability_handlers
