#pragma once

// The receipts an ingest or emit leaves in the pseudoSpore directory: the identifiers the
// provenance graph reported, the family id and the time. Nothing reads them back.

#include <boost/json/value.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace halvex::pseudospore {

// Writes {dir}/receipts/nucleus_ingest.toml (creating receipts/ with its parents) from the
// "result" of the ingest's dispatch answer; identifiers the result lacks read "pending". The file
// is replaced whole. Returns the operating system's error, or an empty code.
std::error_code write_ingest_receipt(const std::filesystem::path& dir,
                                     const boost::json::value& result, std::string_view family_id);

// The same for {dir}/receipts/nucleus_emit.toml after an emit, from the emission's result.
std::error_code write_emit_receipt(const std::filesystem::path& dir,
                                   const boost::json::value& result, std::string_view family_id);

}  // namespace halvex::pseudospore
