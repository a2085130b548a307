/*
 * Walks JSON trees recursively to fill variables into parameters and to keep secrets out of logs
 * and node outputs. Logging masks the variables before substitution and secret-named members after
 * it. For outputs, filled_secrets first gathers the secret values that a node's parameters take
 * in, and masked_output and masked_error then replace those values in what the node returns.
 * Inputs are left untouched, since each walk builds a new value.
 */
#include "graph/neural_executor/node_params.hpp"

#include "core/ipc/redact.hpp"
#include "graph/neural_executor/spawner.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <string_view>
#include <utility>
#include <vector>

namespace halvex::neural_executor {

namespace bj = boost::json;

namespace {

// Declared ahead because the two overloads call each other: a value that is an object goes to this
// one, which hands its member values back.
template <class Note>
void visit_texts(const bj::object& members, const Note& note);

// Calls `note` with every string and every member name in `value`, at any depth.
template <class Note>
void visit_texts(const bj::value& value, const Note& note) {
  if (const bj::string* text = value.if_string()) {
    note(std::string_view(*text));
  } else if (const bj::array* items = value.if_array()) {
    for (const bj::value& item : *items) visit_texts(item, note);
  } else if (const bj::object* members = value.if_object()) {
    visit_texts(*members, note);
  }
}

template <class Note>
void visit_texts(const bj::object& members, const Note& note) {
  for (const auto& member : members) {
    note(std::string_view(member.key()));
    visit_texts(member.value(), note);
  }
}

}  // namespace

bj::value expand_template_vars_in_json(const bj::value& value,
                                       const std::map<std::string, std::string>& vars) {
  if (const bj::string* text = value.if_string()) {
    // The expanded text becomes a string value and is not parsed again, so a variable holding
    // {"a":1} stays text.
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
      // Assignment through operator[] overwrites an existing name, which makes the later of two
      // colliding members win.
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
    // The name decides, not the value: API_TOKEN shows as "***" even when its value is empty.
    shown.emplace(name, core::ipc::names_a_secret(name) ? std::string(core::ipc::kMasked) : value);
  }
  return shown;
}

bj::value shown_for_log(const bj::value& configured,
                        const std::map<std::string, std::string>& vars) {
  // Both maskings are needed: the first covers a secret variable filled into a plainly named
  // member, the second a literal written under a name such as "password".
  return masked_for_log(expand_template_vars_in_json(configured, shown_variables(vars)));
}

base::TextMask filled_secrets(const neural_graph::GraphNode& node,
                              const std::map<std::string, std::string>& vars) {
  std::vector<std::string> filled;
  const auto note = [&](std::string_view text) {
    // The expanded text is dropped; the call is made for the values it adds to `filled`.
    expand_template_vars(std::string(text), vars, &filled);
  };
  // These three sources must cover everything handlers fill variables into, or a secret used
  // elsewhere would be missing from the mask.
  if (node.operation) visit_texts(node.operation->params, note);
  visit_texts(node.params, note);
  visit_texts(node.config, note);
  return base::TextMask(std::move(filled));
}

bj::value masked_output(const bj::value& value, const base::TextMask& mask) {
  // With nothing to hide, the tree is copied as it is, without a rebuild.
  if (mask.empty()) return value;
  if (const bj::string* text = value.if_string()) {
    return bj::value(mask.applied(std::string(*text), core::ipc::kMasked));
  }
  if (const bj::array* items = value.if_array()) {
    bj::array masked;
    masked.reserve(items->size());
    for (const bj::value& item : *items) masked.push_back(masked_output(item, mask));
    return masked;
  }
  if (const bj::object* members = value.if_object()) {
    bj::object masked;
    for (const auto& member : *members) {
      // Names are masked too, since a peer may echo a secret as a member name.
      masked[mask.applied(std::string(member.key()), core::ipc::kMasked)] =
          masked_output(member.value(), mask);
    }
    return masked;
  }
  return value;
}

base::ErrorChain masked_error(base::ErrorChain error, const base::TextMask& mask) {
  if (mask.empty()) return error;
  return std::move(error).with_texts_rewritten(
      [&mask](std::string text) { return mask.applied(std::move(text), core::ipc::kMasked); });
}

}  // namespace halvex::neural_executor
