#pragma once

// The MCP tool catalogue: every translated semantic method offered as a Model Context Protocol
// tool (a name, a description and an input schema), so that an MCP client can use the
// capabilities of all vantles without knowing them in advance. The catalogue is derived from the
// translation registry at every call; it has no configuration and no state of its own.

#include "base/error_chain.hpp"
#include "base/json/list_budget.hpp"
#include "handlers/capability/capability_call.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::capability_handlers {

// One node of the JSON Schema subset tools describe their arguments with: a tool's whole input
// schema as well as each named parameter inside it.
struct McpParamSchema {
  std::string type;                                  // a JSON Schema type name, "object"
  std::map<std::string, McpParamSchema> properties;  // the named parameters of an object
  std::vector<std::string> required;                 // the parameters that must be given
  std::optional<std::string> description;
  std::unique_ptr<McpParamSchema> items;            // the element schema of an array
  std::vector<boost::json::value> enum_values;      // written as "enum"
  std::optional<boost::json::value> default_value;  // written as "default"

  // The node as a JSON object with its members in ascending order of their names; empty lists,
  // empty maps and absent members are left out. Fails only when a member is too large for a JSON
  // value.
  base::Result<boost::json::object> to_json_value() const;
};

// The tool one translation stands for: "name" (the semantic method), "description"
// ("Invoke <provider>.<method> via <provider> (auto-discovered)"), "inputSchema" (one optional
// object parameter "args"), "provider" and "rpc_method". None, after the warning
// "Failed to serialize MCP tool {}: {}", when the tool cannot be written as JSON.
std::optional<boost::json::object> build_mcp_tool(
    const capability_translation::CapabilityTranslation& entry);

// The tools of `entries`, in their order, leaving out those that cannot be written, as long as
// `cut` keeps them.
boost::json::array mcp_tool_rows(
    const std::vector<const capability_translation::CapabilityTranslation*>& entries,
    json::ListCut& cut);

// The distinct provider names of `entries`, each once, in the order of first appearance, as long
// as `cut` keeps them.
boost::json::array mcp_distinct_providers(
    const std::vector<const capability_translation::CapabilityTranslation*>& entries,
    json::ListCut& cut);

// "mcp.tools.list" and "mcp.tools_list": the tools of every translation in the registry's own
// (unspecified) order, with "tool_count", the distinct "providers" and "provider_count". The
// providers, then the tools, take the reply's room (core::ipc::reply_list_room); what does not
// fit is left out and counted (json::mark_cut), the counts being of what is listed. Params are
// not read; the method has no failure of its own.
boost::asio::awaitable<base::Result<boost::json::value>> handle_mcp_tools_list(
    const CapabilityHandlers& handlers, boost::json::value params);

}  // namespace halvex::capability_handlers
