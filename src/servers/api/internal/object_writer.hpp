#pragma once

// Writes one JSON object member by member, straight into the reply's text, for the replies whose
// members are known in advance: the first member opens the object without a separator and the
// writer's end closes it.

#include "base/json/write.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api::internal {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the key and leaves the text ready for the value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::write_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) { json::write_string(key(name), value); }
  void uint(std::string_view name, std::uint64_t value) { json::write_uint(key(name), value); }
  void number(std::string_view name, double value) { json::write_double(key(name), value); }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    auto& out = key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::write_string(out, values[i]);
    }
    out.push_back(']');
  }
  // A member that is null when absent.
  void nullable_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name).append("null");
    }
  }
  // Members left out when absent.
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  template <class Unsigned>
  void optional_uint(std::string_view name, const std::optional<Unsigned>& value) {
    if (value) uint(name, *value);
  }
  void optional_number(std::string_view name, const std::optional<double>& value) {
    if (value) number(name, *value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace halvex::api::internal
