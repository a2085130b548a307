#include "handlers/capability/capability_mcp.hpp"

#include "base/json/list_budget.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/reply_bound.hpp"

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace halvex::capability_handlers {

namespace bj = boost::json;

namespace {

// The one argument every tool takes: the method's own arguments travel as an object, so the
// catalogue needs no knowledge of any provider's parameters.
McpParamSchema generic_input_schema() {
  McpParamSchema args;
  args.type = "object";
  args.description = "Method-specific arguments";

  McpParamSchema schema;
  schema.type = "object";
  schema.properties.emplace("args", std::move(args));
  return schema;
}

// Boost.JSON reports a text or container beyond its size limits by throwing; for the catalogue
// that is an ordinary conversion failure of one tool.
template <class Build>
base::Result<bj::object> convert(Build&& build) {
  try {
    return std::forward<Build>(build)();
  } catch (const boost::system::system_error& error) {
    return base::ErrorChain::from_json(error.what());
  } catch (const std::length_error& error) {
    return base::ErrorChain::from_json(error.what());
  }
}

}  // namespace

base::Result<bj::object> McpParamSchema::to_json_value() const {
  return convert([this]() -> base::Result<bj::object> {
    // Members are inserted in ascending order of their names, which is the order objects are
    // written in.
    bj::object out;
    if (default_value) out["default"] = *default_value;
    if (description) out["description"] = *description;
    if (!enum_values.empty()) out["enum"] = bj::array(enum_values.begin(), enum_values.end());
    if (items) {
      auto nested = items->to_json_value();
      if (!nested) return nested.error();
      out["items"] = std::move(*nested);
    }
    if (!properties.empty()) {
      bj::object members;
      for (const auto& [name, node] : properties) {
        auto nested = node.to_json_value();
        if (!nested) return nested.error();
        members[name] = std::move(*nested);
      }
      out["properties"] = std::move(members);
    }
    if (!required.empty()) out["required"] = bj::array(required.begin(), required.end());
    out["type"] = type;
    return out;
  });
}

std::optional<bj::object> build_mcp_tool(
    const capability_translation::CapabilityTranslation& entry) {
  const McpParamSchema input_schema = generic_input_schema();
  auto tool = convert([&]() -> base::Result<bj::object> {
    auto schema = input_schema.to_json_value();
    if (!schema) return schema.error();
    bj::object out;
    out["description"] = fmt::format("Invoke {}.{} via {} (auto-discovered)", entry.provider,
                                     entry.method, entry.provider);
    out["inputSchema"] = std::move(*schema);
    out["name"] = entry.semantic;
    out["provider"] = entry.provider;
    out["rpc_method"] = entry.method;
    return out;
  });
  if (!tool) {
    base::module_logger(base::log_targets::kHandlersCapabilityMcp)
        ->warn("Failed to serialize MCP tool {}: {}", entry.semantic, tool.error().message());
    return std::nullopt;
  }
  return std::move(*tool);
}

bj::array mcp_tool_rows(
    const std::vector<const capability_translation::CapabilityTranslation*>& entries,
    json::ListCut& cut) {
  bj::array tools;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto tool = build_mcp_tool(*entries[i]);
    if (!tool) continue;
    bj::value row(std::move(*tool));
    if (!cut.keep(row)) {
      cut.leave_out(entries.size() - i - 1);
      break;
    }
    tools.push_back(std::move(row));
  }
  return tools;
}

bj::array mcp_distinct_providers(
    const std::vector<const capability_translation::CapabilityTranslation*>& entries,
    json::ListCut& cut) {
  bj::array providers;
  std::set<std::string_view> seen;
  for (const auto* entry : entries) {
    if (!seen.insert(entry->provider).second) continue;
    bj::value provider(entry->provider);
    if (cut.keep(provider)) providers.push_back(std::move(provider));
  }
  return providers;
}

boost::asio::awaitable<base::Result<bj::value>> handle_mcp_tools_list(
    const CapabilityHandlers& handlers, bj::value /*params*/) {
  // Both lists are built under one read lock, so they describe the same registry state; the
  // tool objects hold copies of every text and outlive the lock.
  // The providers, then the tools, take the reply's room.
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut provider_cut(budget);
  json::ListCut tool_cut(budget);
  auto [tools, providers] = handlers.routing.translations->read([&](const auto& registry) {
    const auto entries = registry.list_all();
    bj::array distinct = mcp_distinct_providers(entries, provider_cut);
    return std::pair{mcp_tool_rows(entries, tool_cut), std::move(distinct)};
  });

  bj::object result;
  result["provider_count"] = providers.size();
  result["providers"] = std::move(providers);
  json::mark_cut(result, "providers", provider_cut.omitted());
  result["tool_count"] = tools.size();
  result["tools"] = std::move(tools);
  json::mark_cut(result, "tools", tool_cut.omitted());
  co_return bj::value(std::move(result));
}

}  // namespace halvex::capability_handlers
