#pragma once

// The records inside a pseudoSpore directory's documents and their readers. Each reader is a pure
// function of a parsed value: it returns the whole record or the first fault it meets, never a
// part of one. A record is accepted as a table (object) of its fields by name, or as an array of
// its field values in declared order; keys that name no field are skipped unread.

#include "base/json/read.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::pseudospore {

// Why a record could not be read. `message` is the fault itself ("missing field `name`",
// "invalid type: integer `1`, expected a string", ...); `key` the dotted key of the offending
// value inside the value read and `position` its "line L column C" in the document, each empty
// when not known.
struct RecordError {
  std::string message;
  std::string key;
  std::string position;

  // The message with its key and position: "{message} for key `{key}` at {position}".
  std::string describe() const;
};

template <class T>
using Read = boost::system::result<T, RecordError>;

// Lets Read<T>::value() report the fault when a caller insists on a value.
[[noreturn]] void throw_exception_from_error(const RecordError& error,
                                             const boost::source_location& location);

// scope.toml [artifact]: what the artifact is.
struct ArtifactIdentity {
  std::string name;
  std::string version;
  std::string type;
  std::string date;
  std::string origin;
  std::optional<std::uint32_t> experiment;
  std::string license;
};

// scope.toml [source]: where its source lives.
struct SourceRef {
  std::string repo;
  std::string commit;
  std::string branch;
};

// scope.toml [target]: the paper it refers to.
struct TargetPaper {
  std::string paper_doi;
  std::string paper_title;
  std::string paper_authors;
  std::optional<std::uint16_t> paper_year;
  std::optional<std::string> paper_pdb;
  std::optional<std::string> paper_system;
};

// scope.toml [evolution]: the texts of the evolution tiers and of the acceptance test.
struct EvolutionTiers {
  std::optional<std::string> tier_0;
  std::optional<std::string> tier_1;
  std::optional<std::string> tier_2;
  std::optional<std::string> tier_3;
  std::optional<std::string> acceptance_test;
};

// One [[module]] of scope.toml. `checks` is a count here.
struct PseudoModule {
  std::string name;
  std::string status;
  std::optional<std::uint32_t> checks;
  std::optional<std::uint32_t> checks_total;
  std::optional<std::uint32_t> checks_passed;
  std::string description;
};

// One element of validation.json's "modules". `checks` and `errata` hold any JSON values.
struct ValidationModule {
  std::string name;
  std::string status;
  std::optional<std::uint32_t> checks_total;
  std::optional<std::uint32_t> checks_passed;
  std::vector<boost::json::value> checks;
  std::vector<boost::json::value> errata;
};

// validation.json's "summary".
struct ValidationSummary {
  std::uint32_t modules_total = 0;
  std::uint32_t modules_pass = 0;
  std::uint32_t modules_in_flight = 0;
};

// provenance/ferment_transcript.json.
struct FermentTranscript {
  std::string dataset_id;
  std::string spring;
  std::optional<std::string> spring_version;
  std::optional<std::string> braid_id;
  std::optional<std::string> dag_session_id;
  std::optional<std::string> timestamp;
};

// One listed file of receipts/checksums.blake3: the expected BLAKE3 digest and the path relative
// to the pseudoSpore directory, both non-empty.
struct ChecksumEntry {
  std::string hash;
  std::string path;

  friend bool operator==(const ChecksumEntry&, const ChecksumEntry&) = default;
};

// [hardware], [software] or [timestamps] of receipts/environment.toml: a free table, held whole
// and ordered by key.
using EnvironmentTable = toml::table;

Read<ArtifactIdentity> read_artifact_identity(const toml::node& value);
Read<SourceRef> read_source_ref(const toml::node& value);
Read<TargetPaper> read_target_paper(const toml::node& value);
Read<EvolutionTiers> read_evolution_tiers(const toml::node& value);
// The value of scope.toml's `module` key: an array whose elements are tables or positional
// arrays.
Read<std::vector<PseudoModule>> read_pseudo_modules(const toml::node& value);
Read<EnvironmentTable> read_environment_table(const toml::node& value);

// The JSON readers. A parsed value has already folded repeated members into one; give the
// document it was read from (read with repetitions recorded) and the JSON Pointer of `value` in
// it, and a repeated field is refused with "duplicate field `{}`".
Read<std::vector<ValidationModule>> read_validation_modules(
    const boost::json::value& value, const json::Document* document = nullptr,
    std::string_view pointer = {});
// None for null.
Read<std::optional<ValidationSummary>> read_validation_summary(
    const boost::json::value& value, const json::Document* document = nullptr,
    std::string_view pointer = {});
// The whole document's text: exactly one JSON value, white space around it.
Read<FermentTranscript> read_ferment_transcript(std::string_view text);

// The lines of receipts/checksums.blake3 that name a file, in line order. Never fails: comment
// lines ('#' in the first column), blank lines and lines without a two-space separator or with
// an empty hash or path after trimming are skipped.
std::vector<ChecksumEntry> parse_checksum_manifest(std::string_view text);

}  // namespace halvex::pseudospore
