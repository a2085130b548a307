/*
 * Turns parsed TOML nodes, JSON values and checksum text into plain records. TOML records pass
 * through `read_toml_record`, which follows a constant shape and fills one optional slot per
 * field; the public readers then move the slots into the struct by number, so shape order and slot
 * numbers must agree. JSON records first refuse repeated members, then bind the object to a shape,
 * then read its members in key order, and their faults come out as a RecordError holding only a
 * message. The checksum parser stands apart: it drops lines it cannot use and has no way to fail.
 */
#include "packaging/pseudospore/records.hpp"

#include "base/json/decode.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "packaging/pseudospore/internal/key_order.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

namespace halvex::pseudospore {

std::string RecordError::describe() const {
  std::string out = message;
  if (!key.empty()) out += fmt::format(" for key `{}`", key);
  if (!position.empty()) out += fmt::format(" at {}", position);
  return out;
}

// boost::system::result finds this function by argument-dependent lookup, so it has to stay in the
// namespace of RecordError. The source location is not used; what() carries the describe() text.
void throw_exception_from_error(const RecordError& error, const boost::source_location&) {
  throw std::runtime_error(error.describe());
}

namespace {

// ---- TOML records ---------------------------------------------------------------------------

enum class Kind { Text, U16, U32 };
// Only Required is enforced by `read_toml_record`. It treats DefaultEmpty and Optional alike,
// leaving the slot unset; the public reader makes the difference by calling `text_of` (empty
// string) or `optional_text_of` (nullopt).
enum class Presence { Required, DefaultEmpty, Optional };

// `name` is a view and owns nothing, so it must refer to text that outlives the shape, as the
// string literals below do.
struct TomlField {
  std::string_view name;
  Kind kind;
  Presence presence;
};

// A record's shape as the TOML readers need it: the name errors show ("struct X") and the fields
// in declared order. A positional array too short to reach a required field is refused.
struct TomlShape {
  std::string_view name;
  // A field's index here is also its slot in FieldValues and its place in a positional array.
  // Inserting a field anywhere but at the end shifts the numbers the public readers use.
  std::vector<TomlField> fields;
};

using FieldValue = std::variant<std::string, std::uint64_t>;
using FieldValues = std::vector<std::optional<FieldValue>>;

// The position is that of the node passed in. For a missing field this is the enclosing record, as
// the field itself has no place in the document.
RecordError fault_at(std::string message, std::string key, const toml::node& node) {
  return RecordError{std::move(message), std::move(key), base::toml_position(node.source())};
}

RecordError type_fault(const toml::node& node, std::string_view expected, std::string key) {
  return fault_at(
      fmt::format("invalid type: {}, expected {}", base::describe_toml_value(node), expected),
      std::move(key), node);
}

// These words complete the "expected ..." part of a message, so changing them changes the error
// text users see.
std::string_view expectation(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::U16:
      return "u16";
    case Kind::U32:
      return "u32";
  }
  return "a value";
}

// Reads one value strictly by kind, with no conversion: an integer under a Text field and a float
// or string under a number field are type faults. Numbers of either width are returned as uint64,
// so the variant needs just two alternatives.
Read<FieldValue> read_field(const toml::node& node, const TomlField& field) {
  const std::string key(field.name);
  if (field.kind == Kind::Text) {
    if (const auto* text = node.as_string()) return FieldValue(text->get());
    return type_fault(node, expectation(field.kind), key);
  }
  const auto* integer = node.as_integer();
  if (!integer) return type_fault(node, expectation(field.kind), key);
  const std::int64_t n = integer->get();
  const std::uint64_t max = field.kind == Kind::U16 ? std::numeric_limits<std::uint16_t>::max()
                                                    : std::numeric_limits<std::uint32_t>::max();
  // TOML integers are signed 64-bit, so both ends are tested. For a U16 field 65535 passes, while
  // 65536 and -1 are refused with the number in the message. The narrowing in `optional_int_of`
  // relies on this check.
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    return fault_at(
        fmt::format("invalid value: integer `{}`, expected {}", n, expectation(field.kind)), key,
        node);
  }
  return FieldValue(static_cast<std::uint64_t>(n));
}

// The field values of a record, each set one present or absent; required fields are checked.
Read<FieldValues> read_toml_record(const toml::node& node, const TomlShape& shape) {
  // One unset slot per shape field, whatever the node holds. Callers can therefore index by field
  // number without checking the size.
  FieldValues values(shape.fields.size());
  const auto* table = node.as_table();
  if (const auto* array = node.as_array()) {
    // The smaller of the two lengths keeps both subscripts in range, whether the array is shorter
    // or longer than the shape.
    const std::size_t count = std::min(array->size(), shape.fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      auto value = read_field(*array->get(i), shape.fields[i]);
      if (!value) return value.error();
      values[i] = std::move(*value);
    }
    // Values beyond the last field are left unread.
    for (std::size_t i = count; i < shape.fields.size(); ++i) {
      // Two strings for kArtifactShape fill slots 0 and 1; slot 2, `type`, is required, so the
      // fault reads "invalid length 2, expected struct ArtifactIdentity with 7 elements". Three
      // strings are enough, since the later fields may be absent.
      if (shape.fields[i].presence == Presence::Required) {
        return fault_at(fmt::format("invalid length {}, expected {} with {} elements",
                                    array->size(), shape.name, shape.fields.size()),
                        {}, node);
      }
    }
    return values;
  }
  if (!table) {
    const auto type = node.type();
    // Such a node leaves `table` null and goes on to the required check with no slot filled:
    // kSourceShape then gives three empty strings, kArtifactShape the fault "missing field
    // `name`".
    if (type != toml::node_type::date && type != toml::node_type::time &&
        type != toml::node_type::date_time) {
      return type_fault(node, shape.name, {});
    }
    // A date or time stands where a table would: read as a table without any field name.
  }
  if (table) {
    // Keys in ascending byte order, so that of several faults the one under the first key is
    // reported whatever the document's own order.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    // The entries borrow key text and node addresses from the table, which is not modified while
    // they are in use.
    for (const auto& [key, value] : *table) entries.emplace_back(key.str(), &value);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // If both `version` and `date` have the wrong type, the fault names `date`, although `version`
    // is declared first.
    for (const auto& [key, value] : entries) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].name != key) continue;
        auto read = read_field(*value, shape.fields[i]);
        if (!read) return read.error();
        values[i] = std::move(*read);
        break;
      }
    }
  }
  // Runs after the present fields have been read, so a badly typed field is reported ahead of a
  // missing one. Among several missing fields the first in declared order is named.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!values[i] && shape.fields[i].presence == Presence::Required) {
      return fault_at(fmt::format("missing field `{}`", shape.fields[i].name), {}, node);
    }
  }
  return values;
}

// Moves the string out of its slot, so each slot may be taken once per record. The index must
// belong to a Text field; on a number slot std::get would throw instead of returning a fault.
std::string text_of(FieldValues& values, std::size_t i) {
  if (!values[i]) return {};
  return std::move(std::get<std::string>(*values[i]));
}

// Keeps an absent field (nullopt) apart from one that is present but empty. It also empties the
// slot's string by moving it.
std::optional<std::string> optional_text_of(FieldValues& values, std::size_t i) {
  if (!values[i]) return std::nullopt;
  return std::move(std::get<std::string>(*values[i]));
}

// Int must match the field's Kind: uint16_t for U16, uint32_t for U32. `read_field` has already
// bounded the value to that width, so the cast loses nothing.
template <class Int>
std::optional<Int> optional_int_of(const FieldValues& values, std::size_t i) {
  if (!values[i]) return std::nullopt;
  return static_cast<Int>(std::get<std::uint64_t>(*values[i]));
}

// The shapes hold vectors and are therefore built during dynamic initialisation; the readers must
// not be called from static initialisers in other source files, where a shape may still be empty.
const TomlShape kArtifactShape{"struct ArtifactIdentity",
                               {{"name", Kind::Text, Presence::Required},
                                {"version", Kind::Text, Presence::Required},
                                {"type", Kind::Text, Presence::Required},
                                {"date", Kind::Text, Presence::DefaultEmpty},
                                {"origin", Kind::Text, Presence::DefaultEmpty},
                                {"experiment", Kind::U32, Presence::Optional},
                                {"license", Kind::Text, Presence::DefaultEmpty}}};
// With no required field, an empty table or an empty array is a valid record of three empty
// strings.
const TomlShape kSourceShape{"struct SourceRef",
                             {{"repo", Kind::Text, Presence::DefaultEmpty},
                              {"commit", Kind::Text, Presence::DefaultEmpty},
                              {"branch", Kind::Text, Presence::DefaultEmpty}}};
const TomlShape kTargetShape{"struct TargetPaper",
                             {{"paper_doi", Kind::Text, Presence::DefaultEmpty},
                              {"paper_title", Kind::Text, Presence::DefaultEmpty},
                              {"paper_authors", Kind::Text, Presence::DefaultEmpty},
                              {"paper_year", Kind::U16, Presence::Optional},
                              {"paper_pdb", Kind::Text, Presence::Optional},
                              {"paper_system", Kind::Text, Presence::Optional}}};
const TomlShape kEvolutionShape{"struct EvolutionTiers",
                                {{"tier_0", Kind::Text, Presence::Optional},
                                 {"tier_1", Kind::Text, Presence::Optional},
                                 {"tier_2", Kind::Text, Presence::Optional},
                                 {"tier_3", Kind::Text, Presence::Optional},
                                 {"acceptance_test", Kind::Text, Presence::Optional}}};
// `checks` is a number in slot 2 here, but a list in slot 4 of kValidationModuleShape, so slot
// numbers cannot be carried over between the two module records.
const TomlShape kModuleShape{"struct PseudoModule",
                             {{"name", Kind::Text, Presence::Required},
                              {"status", Kind::Text, Presence::DefaultEmpty},
                              {"checks", Kind::U32, Presence::Optional},
                              {"checks_total", Kind::U32, Presence::Optional},
                              {"checks_passed", Kind::U32, Presence::Optional},
                              {"description", Kind::Text, Presence::DefaultEmpty}}};

// ---- JSON records ---------------------------------------------------------------------------

using json::Decoded;

// The name order fixes the case labels in `read_validation_module`; a reordering has to be made in
// both places.
const json::RecordShape kValidationModuleShape{
    "struct ValidationModule",
    {"name", "status", "checks_total", "checks_passed", "checks", "errata"},
    1};
const json::RecordShape kSummaryShape{
    "struct ValidationSummary", {"modules_total", "modules_pass", "modules_in_flight"}, 0};
const json::RecordShape kTranscriptShape{
    "struct FermentTranscript",
    {"dataset_id", "spring", "spring_version", "braid_id", "dag_session_id", "timestamp"},
    0};

// Key and position are left empty, so describe() on a JSON fault returns the bare message.
RecordError from_json(json::ReadError error) {
  return RecordError{std::move(error.message), {}, {}};
}

// A null document passes, because repetitions cannot be seen in the parsed value alone.
Decoded<void> refuse_repeated(const json::Document* document, std::string_view pointer) {
  if (!document) return {};
  return json::no_duplicate(*document, pointer);
}

// When the lookup gives nothing, `out` keeps what the caller put there, which for the summary
// counts is their initial 0. It is also untouched on a fault.
Decoded<void> read_u32_member(const json::RecordFields& fields, std::size_t index,
                              std::uint32_t& out) {
  const auto* value = fields.get(index);
  if (!value) return {};
  auto number = json::get_int<std::uint32_t>(*value);
  if (!number) return number.error();
  out = *number;
  return {};
}

// Asks the record through `optional` instead of `get`, and leaves `out` as nullopt when nothing
// comes back, so a missing count stays distinct from a count of 0.
Decoded<void> read_optional_u32_member(const json::RecordFields& fields, std::size_t index,
                                       std::optional<std::uint32_t>& out) {
  const auto* value = fields.optional(index);
  if (!value) return {};
  auto number = json::get_int<std::uint32_t>(*value);
  if (!number) return number.error();
  out = *number;
  return {};
}

// Only the outer value is checked to be an array. Its elements are copied uninspected, so objects,
// numbers and nulls may be mixed, and the copies do not depend on the source value.
Decoded<void> read_value_list_member(const json::RecordFields& fields, std::size_t index,
                                     std::vector<boost::json::value>& out) {
  const auto* value = fields.get(index);
  if (!value) return {};
  if (!value->is_array()) return json::invalid_type(*value, "a sequence");
  out.assign(value->get_array().begin(), value->get_array().end());
  return {};
}

// The order of the steps decides which fault wins: a repeated member comes before a wrong type,
// and a wrong type in a present member before a missing `name`.
Decoded<ValidationModule> read_validation_module(const boost::json::value& value,
                                                 const json::Document* document,
                                                 std::string_view pointer) {
  if (auto unique = refuse_repeated(document, pointer); !unique) return unique.error();
  auto fields = json::record_fields(value, kValidationModuleShape);
  if (!fields) return fields.error();
  ValidationModule module;
  // The callback receives a slot number, and the slots arrive in an order set by the object's
  // keys. No case may therefore rely on another having run.
  auto read = internal::read_in_key_order(value, kValidationModuleShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return json::read_text_member(*fields, 0, module.name);
      case 1:
        return json::read_text_member(*fields, 1, module.status);
      case 2:
        return read_optional_u32_member(*fields, 2, module.checks_total);
      case 3:
        return read_optional_u32_member(*fields, 3, module.checks_passed);
      case 4:
        return read_value_list_member(*fields, 4, module.checks);
      // Stands for slot 5, `errata`. A field added to the shape would also land here until it is
      // given a case of its own.
      default:
        return read_value_list_member(*fields, 5, module.errata);
    }
  });
  if (!read) return read.error();
  if (auto r = json::require_members(*fields, {0}); !r) return r.error();
  return module;
}

}  // namespace

// Absent `date`, `origin` and `license` become empty strings, while an absent `experiment` stays
// nullopt, so that it differs from experiment 0.
Read<ArtifactIdentity> read_artifact_identity(const toml::node& value) {
  auto values = read_toml_record(value, kArtifactShape);
  if (!values) return values.error();
  return ArtifactIdentity{text_of(*values, 0), text_of(*values, 1),
                          text_of(*values, 2), text_of(*values, 3),
                          text_of(*values, 4), optional_int_of<std::uint32_t>(*values, 5),
                          text_of(*values, 6)};
}

Read<SourceRef> read_source_ref(const toml::node& value) {
  auto values = read_toml_record(value, kSourceShape);
  if (!values) return values.error();
  return SourceRef{text_of(*values, 0), text_of(*values, 1), text_of(*values, 2)};
}

Read<TargetPaper> read_target_paper(const toml::node& value) {
  auto values = read_toml_record(value, kTargetShape);
  if (!values) return values.error();
  return TargetPaper{text_of(*values, 0),          text_of(*values, 1),
                     text_of(*values, 2),          optional_int_of<std::uint16_t>(*values, 3),
                     optional_text_of(*values, 4), optional_text_of(*values, 5)};
}

// Every tier is optional, so an empty table succeeds with five nullopts.
Read<EvolutionTiers> read_evolution_tiers(const toml::node& value) {
  auto values = read_toml_record(value, kEvolutionShape);
  if (!values) return values.error();
  return EvolutionTiers{optional_text_of(*values, 0), optional_text_of(*values, 1),
                        optional_text_of(*values, 2), optional_text_of(*values, 3),
                        optional_text_of(*values, 4)};
}

// One bad element fails the whole list; the modules read before it are discarded with the local
// vector. An empty array gives an empty list.
Read<std::vector<PseudoModule>> read_pseudo_modules(const toml::node& value) {
  const auto* array = value.as_array();
  if (!array) return type_fault(value, "a sequence", {});
  std::vector<PseudoModule> modules;
  modules.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto values = read_toml_record(*array->get(i), kModuleShape);
    if (!values) {
      RecordError error = std::move(values.error());
      // Prefixes the element's index, counted from 0. A wrong type under `checks` in the second
      // module turns key "checks" into "1.checks"; a missing `name` has no key of its own and gets
      // just "1".
      error.key = error.key.empty() ? std::to_string(i) : fmt::format("{}.{}", i, error.key);
      return error;
    }
    modules.push_back(PseudoModule{
        text_of(*values, 0), text_of(*values, 1), optional_int_of<std::uint32_t>(*values, 2),
        optional_int_of<std::uint32_t>(*values, 3), optional_int_of<std::uint32_t>(*values, 4),
        text_of(*values, 5)});
  }
  return modules;
}

// Unlike the record readers this accepts nothing but a table, not even an array or a date, and
// checks none of its contents. The result is a deep copy, so it can outlive the parsed document.
Read<EnvironmentTable> read_environment_table(const toml::node& value) {
  const auto* table = value.as_table();
  if (!table) return type_fault(value, "a map", {});
  return *table;
}

Read<std::vector<ValidationModule>> read_validation_modules(const boost::json::value& value,
                                                            const json::Document* document,
                                                            std::string_view pointer) {
  if (!value.is_array()) return from_json(json::invalid_type(value, "a sequence"));
  const auto& array = value.get_array();
  std::vector<ValidationModule> modules;
  modules.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    // Extends the JSON Pointer so the repetition check looks at this element: "/modules" and index
    // 2 give "/modules/2", and the default empty pointer gives "/2".
    const std::string element_pointer = fmt::format("{}/{}", pointer, i);
    auto module = read_validation_module(array[i], document, element_pointer);
    // The element's index is not put into the error's key, in contrast to `read_pseudo_modules`.
    if (!module) return from_json(std::move(module.error()));
    modules.push_back(std::move(*module));
  }
  return modules;
}

Read<std::optional<ValidationSummary>> read_validation_summary(const boost::json::value& value,
                                                               const json::Document* document,
                                                               std::string_view pointer) {
  // A successful result holding nullopt, not a fault; callers have to test the result and then the
  // optional.
  if (value.is_null()) return std::optional<ValidationSummary>();
  if (auto unique = refuse_repeated(document, pointer); !unique) {
    return from_json(std::move(unique.error()));
  }
  auto fields = json::record_fields(value, kSummaryShape);
  if (!fields) return from_json(std::move(fields.error()));
  ValidationSummary summary;
  // Parallel to the names in kSummaryShape, so slot i writes through counts[i]. A count that is
  // absent keeps its initial 0.
  std::uint32_t* const counts[] = {&summary.modules_total, &summary.modules_pass,
                                   &summary.modules_in_flight};
  auto read = internal::read_in_key_order(
      value, kSummaryShape, [&](std::size_t i) { return read_u32_member(*fields, i, *counts[i]); });
  if (!read) return from_json(std::move(read.error()));
  return std::optional<ValidationSummary>(summary);
}

Read<FermentTranscript> read_ferment_transcript(std::string_view text) {
  // Repetitions have to be recorded during parsing, or the check that follows would have nothing
  // to find. The empty pointer passed there denotes the root value.
  auto document = json::read_document(text, {json::kDefaultMaxBytes, json::Duplicates::kRecord});
  if (!document) return from_json(std::move(document.error()));
  if (auto unique = json::no_duplicate(*document, ""); !unique) {
    return from_json(std::move(unique.error()));
  }
  auto fields = json::record_fields(document->value, kTranscriptShape);
  if (!fields) return from_json(std::move(fields.error()));
  FermentTranscript transcript;
  std::string* const texts[] = {&transcript.dataset_id, &transcript.spring};
  std::optional<std::string>* const optional_texts[] = {
      &transcript.spring_version, &transcript.braid_id, &transcript.dag_session_id,
      &transcript.timestamp};
  auto read = internal::read_in_key_order(document->value, kTranscriptShape, [&](std::size_t i) {
    // Slots 0 and 1 are plain strings; slots 2 to 5 map to optional_texts 0 to 3, so `timestamp`,
    // slot 5, is written through entry 3.
    return i < 2 ? json::read_text_member(*fields, i, *texts[i])
                 : json::read_optional_text_member(*fields, i, *optional_texts[i - 2]);
  });
  if (!read) return from_json(std::move(read.error()));
  return transcript;
}

std::vector<ChecksumEntry> parse_checksum_manifest(std::string_view text) {
  std::vector<ChecksumEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Advances before any `continue` below, so a skipped line cannot stall the loop. A last line
    // without a newline moves `start` to the end of the text.
    start = end == std::string_view::npos ? text.size() : end + 1;
    // A '\r' is taken as part of the line ending only when a '\n' follows it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The empty test must come first, since front() on an empty view is undefined. The line is not
    // yet trimmed, which is why '#' counts only in the first column.
    if (line.empty() || line.front() == '#') continue;
    // The first pair of spaces splits the line, so a path may contain further pairs: "ab12  dir/a
    // b" gives "ab12" and "dir/a  b". A third space in the separator is trimmed from the path, and
    // a line starting with two spaces has an empty hash and is skipped.
    const std::size_t separator = line.find("  ");
    if (separator == std::string_view::npos) continue;
    const auto hash = base::trim_unicode_white_space(line.substr(0, separator));
    const auto path = base::trim_unicode_white_space(line.substr(separator + 2));
    if (hash.empty() || path.empty()) continue;
    entries.push_back(ChecksumEntry{std::string(hash), std::string(path)});
  }
  return entries;
}

}  // namespace halvex::pseudospore
