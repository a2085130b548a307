#pragma once

// Reading a configuration file as UTF-8 text and parsing it as TOML, with errors as texts that
// name what went wrong (and, for TOML, where).

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace halvex::base {

// Why a file could not be read as text: an operating-system error, or bytes that are not UTF-8
// (`io` then holds no error).
struct TextReadError {
  boost::system::error_code io;
  std::string message;
};

// The whole file at `path`; it must be valid UTF-8. Configuration files may be written by anyone
// who can name one, so they are read as outside files: a regular file of at most 16 MiB.
boost::system::result<std::string, TextReadError> read_utf8_file(const std::string& path);

// Why a TOML text could not be taken: what is wrong and, where known, its line and column.
struct TomlError {
  std::string description;
};

// `text` parsed as a TOML document; the error is the parser's description with its line and
// column. `source` names the document in the parser's own records.
boost::system::result<toml::table, TomlError> parse_toml(std::string_view text,
                                                         std::string_view source);

// What a value of the wrong kind is, as "invalid type" errors show it: `string "x"`,
// `integer `1``, `floating point `1.5``, `boolean `true``, "sequence", "map" or "date-time".
std::string describe_toml_value(const toml::node& node);

// "line L column C" of a node's place in its document, or the empty text when it has none.
std::string toml_position(const toml::source_region& region);

// The key path of `key` within `parent` ("parent.key", or the key alone at the top), as errors
// name a key: one with anything but bare-key characters is shown quoted, as TOML writes it.
std::string toml_key_path(std::string_view parent, std::string_view key);

}  // namespace halvex::base
