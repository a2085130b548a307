#pragma once

// Writing the result of an emit out as a pseudoSpore directory that the loader accepts.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <system_error>

namespace halvex::pseudospore {

// Writes scope.toml, validation.json, receipts/environment.toml,
// provenance/ferment_transcript.json, data/content.json, README.md and last
// receipts/checksums.blake3 into `output`, an existing directory, one file after another (each
// file replaced whole). The braid and the content come from `result` ("/nodes/resolve_braid/
// result", else its member "braid"; "/nodes/retrieve_content/result", else "content"). The
// checksum list covers data/, provenance/ and receipts/ but never the checksum list itself nor
// the receipts, which change after the scan. The first failure ends the run and is returned
// as the operating system gave it; files already written stay. An empty code is success.
boost::asio::awaitable<std::error_code> materialize_pseudospore(std::filesystem::path output,
                                                                std::string spore_id,
                                                                std::string family_id,
                                                                boost::json::value result);

}  // namespace halvex::pseudospore
