#include "graph/neural_executor/node_params.hpp"

#include "core/ipc/redact.hpp"
#include "graph/neural_executor/spawner.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace halvex::neural_executor {

namespace json = boost::json;

json::value expand_template_vars_in_json(const json::value& value,
                                         const std::map<std::string, std::string>& vars) {
  if (const json::string* text = value.if_string()) {
    return json::value(expand_template_vars(std::string(*text), vars));
  }
  if (const json::array* items = value.if_array()) {
    json::array expanded;
    expanded.reserve(items->size());
    for (const json::value& item : *items) {
      expanded.push_back(expand_template_vars_in_json(item, vars));
    }
    return expanded;
  }
  if (const json::object* members = value.if_object()) {
    json::object expanded;
    for (const auto& member : *members) {
      expanded[expand_template_vars(std::string(member.key()), vars)] =
          expand_template_vars_in_json(member.value(), vars);
    }
    return expanded;
  }
  return value;
}

json::value masked_for_log(const json::value& value) {
  return core::ipc::redact_secrets(value, core::ipc::kMasked);
}

std::map<std::string, std::string> shown_variables(const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> shown;
  for (const auto& [name, value] : vars) {
    shown.emplace(name, core::ipc::names_a_secret(name) ? std::string(core::ipc::kMasked) : value);
  }
  return shown;
}

json::value shown_for_log(const json::value& configured,
                          const std::map<std::string, std::string>& vars) {
  return masked_for_log(expand_template_vars_in_json(configured, shown_variables(vars)));
}

}  // namespace halvex::neural_executor
