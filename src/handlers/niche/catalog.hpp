#pragma once

// The niche catalog: ready-made deployments for one purpose each (an infrastructure atomic, a
// science vantle, a game engine, a provenance operation), compiled in and fixed. Each names the
// deployment graph that realises it, the resources it expects and the parameters it takes.

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace halvex::niche_handlers {

struct NicheResources {
  std::uint32_t cpu_cores = 0;
  std::uint32_t memory_mb = 0;
  std::optional<std::uint32_t> gpu_count;  // none: the niche needs no GPU
  std::uint32_t storage_gb = 0;
};

// A parameter's default: a boolean or a number.
using NicheDefault = std::variant<bool, double>;

struct NicheParameter {
  std::string_view name;  // upper case with underscores
  std::string_view type;  // "path", "enum", "boolean", "float" or "string"
  std::optional<std::string_view> description;
  std::optional<NicheDefault> default_value;
  std::span<const std::string_view> values;  // the choices of an "enum"; empty: not set
  std::optional<bool> required;
};

struct NicheTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view category;
  // The deployment graph's id; its file is "<graph_id>.toml" in the graphs directory.
  std::string_view graph_id;
  NicheResources required_resources;
  std::span<const NicheParameter> parameters;
};

// The catalog as a JSON array of template objects, members in ascending key order. Members of a
// parameter that are not set are left out; a default that is not finite is written as null.
boost::json::array niche_templates_json();

// The graph id of the template with exactly this id (bytes compared, case kept); none when no
// template has it.
std::optional<std::string_view> niche_graph_id(std::string_view template_id);

}  // namespace halvex::niche_handlers
