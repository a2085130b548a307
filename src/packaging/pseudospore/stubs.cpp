/*
 * Defines the pseudospore functions without doing their work: arguments are ignored and the file
 * system is not touched. The record readers, `load`, the receipt writers and
 * `materialize_pseudospore` report failure, while the checksum, validation and file-listing
 * functions return empty results. The record functions have the same signatures as those in
 * records.cpp, so a program can link only one of the two sets.
 */
#include "packaging/pseudospore/materialize.hpp"
#include "packaging/pseudospore/pseudospore.hpp"
#include "packaging/pseudospore/receipt.hpp"

namespace halvex::pseudospore {

// Leaves out key and position, so it yields an empty string for the errors returned below.
std::string RecordError::describe() const { return message; }
// The returned error makes the result a failure with all its texts empty; callers that test the
// result do not mistake it for an empty record.
Read<ArtifactIdentity> read_artifact_identity(const toml::node&) { return RecordError{}; }
Read<SourceRef> read_source_ref(const toml::node&) { return RecordError{}; }
Read<TargetPaper> read_target_paper(const toml::node&) { return RecordError{}; }
Read<EvolutionTiers> read_evolution_tiers(const toml::node&) { return RecordError{}; }
Read<std::vector<PseudoModule>> read_pseudo_modules(const toml::node&) { return RecordError{}; }
Read<EnvironmentTable> read_environment_table(const toml::node&) { return RecordError{}; }
Read<std::vector<ValidationModule>> read_validation_modules(const boost::json::value&,
                                                            const json::Document*,
                                                            std::string_view) {
  return RecordError{};
}
Read<std::optional<ValidationSummary>> read_validation_summary(const boost::json::value&,
                                                               const json::Document*,
                                                               std::string_view) {
  return RecordError{};
}
Read<FermentTranscript> read_ferment_transcript(std::string_view) { return RecordError{}; }
// The return type has no room for an error, so this looks like a manifest that lists no files.
std::vector<ChecksumEntry> parse_checksum_manifest(std::string_view) { return {}; }
boost::system::result<PseudoSpore, LoadError> PseudoSpore::load(const std::filesystem::path&) {
  // Returned for whatever path is given, even an existing directory; the text "not built" tells
  // the two cases apart.
  return LoadError{LoadError::Kind::NotADirectory, "not built"};
}
PseudoSporeValidation validate_pseudospore(const std::filesystem::path&) { return {}; }
std::string blake3_hex(std::string_view) { return {}; }
boost::system::result<std::vector<std::filesystem::path>, std::error_code> collect_files(
    const std::filesystem::path&) {
  // A success with no files, not an error.
  return std::vector<std::filesystem::path>{};
}
std::vector<ChecksumEntry> compute_checksums(const std::filesystem::path&,
                                             const std::vector<std::string>&) {
  return {};
}
std::string format_checksums(const std::vector<ChecksumEntry>&) { return {}; }
boost::asio::awaitable<std::error_code> materialize_pseudospore(std::filesystem::path,
                                                                std::string, std::string,
                                                                boost::json::value) {
  // The co_return makes this a coroutine, so the error is delivered when the awaitable is awaited,
  // not at the call.
  co_return std::make_error_code(std::errc::function_not_supported);
}
std::error_code write_ingest_receipt(const std::filesystem::path&, const boost::json::value&,
                                     std::string_view) {
  return std::make_error_code(std::errc::function_not_supported);
}
std::error_code write_emit_receipt(const std::filesystem::path&, const boost::json::value&,
                                   std::string_view) {
  return std::make_error_code(std::errc::function_not_supported);
}

}  // namespace halvex::pseudospore
