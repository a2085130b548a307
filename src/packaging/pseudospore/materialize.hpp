#pragma once

// Writing the result of an emit out as a pseudoSpore directory that the loader accepts.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvex::pseudospore {

// Writes scope.toml, validation.json, receipts/environment.toml,
// provenance/ferment_transcript.json, data/content.json, README.md and last
// receipts/checksums.blake3 into `output`, an existing directory, one file after another (each
// file replaced whole). The braid and the content come from `result` ("/nodes/resolve_braid/
// result", else its member "braid"; "/nodes/retrieve_content/result", else "content"). The
// checksum list covers data/, provenance/ and receipts/ but never the checksum list itself nor
// the receipts, which change after the scan. The first failure ends the run and is returned
// as the operating system gave it; files already written stay. An empty code is success. No file
// is written through a link (ELOOP), at its name or in the place of its directory.
boost::asio::awaitable<std::error_code> materialize_pseudospore(std::filesystem::path output,
                                                                std::string spore_id,
                                                                std::string family_id,
                                                                boost::json::value result);

// Writes `bytes` as the whole content of `path`, a file of a pseudoSpore directory, which is a
// place others may write too: a link at the file's name or in the place of its directory is
// refused (ELOOP) rather than written through, and so is a FIFO or a device. The operating
// system's error, or an empty code.
std::error_code write_spore_file(const std::filesystem::path& path, std::string_view bytes);

// Why an emit could not write its spore into `spore_dir` as it is now without following a link or
// writing into something else than a directory or a regular file: "Spore directory path is a
// symbolic link: {path}" or "... is not a directory: {path}" for the spore directory, "Spore path
// is a symbolic link: {path}", "... is not a directory: {path}" or "... is not a regular file:
// {path}" for its sub-directories and the files an emit writes there. None when it can; what is
// missing is made by the emit.
std::optional<std::string> emit_place_problem(const std::filesystem::path& spore_dir);

}  // namespace halvex::pseudospore
