#pragma once

// The `cli` subcommand: a short status report of this machine, from the file system alone (how
// many vantle sockets there are, whether the working directory holds a family seed and
// deployment graphs), the quick commands, and one tip chosen from what was found. It reaches no
// socket and logs nothing; nothing it finds is an error.

#include "cli/terminal_style.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace halvex::cli {

// Where the vantle sockets are counted, in order: HALVEX_SOCKET_DIR when set, where a server of
// this gate was told to put them; XDG_RUNTIME_DIR/halvex when that is set; /run/vellix. A
// directory named twice is counted once.
std::vector<std::filesystem::path> cli_socket_dirs();

// The socket files of these directories that stand for a vantle: the extension is exactly
// "sock" and the name holds ferrox, lyrion, grubwick, kestrum, ombrel, corlath or vimble. A
// Neural API server's socket is never a vantle's. Each such file counts once per directory it is
// found in; a directory that is missing or cannot be listed adds nothing.
std::size_t count_vantle_sockets(std::span<const std::filesystem::path> socket_dirs);

// The whole report, every line ended by a line break, with the family seed ".family.seed" and
// the graphs directory "graphs" looked for in `working_dir`.
std::string cli_overview_text(std::span<const std::filesystem::path> socket_dirs,
                              const std::filesystem::path& working_dir, const Painter& painter);

// Prints the report for the working directory on standard output. Always succeeds.
void run_cli_mode();

}  // namespace halvex::cli
