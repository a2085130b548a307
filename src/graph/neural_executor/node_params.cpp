#include "graph/neural_executor/node_params.hpp"

#include "core/ipc/redact.hpp"
#include "graph/neural_executor/spawner.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace halvex::neural_executor {

namespace bj = boost::json;

bj::value expand_template_vars_in_json(const bj::value& value,
                                       const std::map<std::string, std::string>& vars) {
  if (const bj::string* text = value.if_string()) {
    return bj::value(expand_template_vars(std::string(*text), vars));
  }
  if (const bj::array* items = value.if_array()) {
    bj::array expanded;
    expanded.reserve(items->size());
    for (const bj::value& item : *items) {
      expanded.push_back(expand_template_vars_in_json(item, vars));
    }
    return expanded;
  }
  if (const bj::object* members = value.if_object()) {
    bj::object expanded;
    for (const auto& member : *members) {
      expanded[expand_template_vars(std::string(member.key()), vars)] =
          expand_template_vars_in_json(member.value(), vars);
    }
    return expanded;
  }
  return value;
}

bj::value masked_for_log(const bj::value& value) {
  return core::ipc::redact_secrets(value, core::ipc::kMasked);
}

std::map<std::string, std::string> shown_variables(const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> shown;
  for (const auto& [name, value] : vars) {
    shown.emplace(name, core::ipc::names_a_secret(name) ? std::string(core::ipc::kMasked) : value);
  }
  return shown;
}

bj::value shown_for_log(const bj::value& configured,
                        const std::map<std::string, std::string>& vars) {
  return masked_for_log(expand_template_vars_in_json(configured, shown_variables(vars)));
}

}  // namespace halvex::neural_executor
