#pragma once

// The `doctor` subcommand: runs the health checks of this installation (all of them, or one
// chosen by keyword), collects them in a report with an overall status and recommendations, and
// prints the report as styled text or as JSON. It needs no server, no vantle and no network.
//
// A report that finds problems is still a successful run: the process ends with status 0 whatever
// the overall status. Only an unknown keyword or a check that cannot list its directory fails.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"
#include "cli/modes/doctor/check.hpp"
#include "cli/terminal_style.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// "Binary Health": the running executable's path and size, when its path is known, and the
// program's fixed facts.
DoctorCheck doctor_check_binary(const std::optional<std::filesystem::path>& executable);

// "Dependencies": fixed facts about the code base, always Healthy.
DoctorCheck doctor_check_dependencies();

struct DoctorReport {
  std::vector<DoctorCheck> checks;
  CheckStatus overall_status = CheckStatus::Healthy;
  std::vector<std::string> recommendations;

  // Appends the check; the overall status becomes the most severe seen.
  void add_check(DoctorCheck check);
  // Appends the advice for the not-healthy checks that have one, in check order.
  void generate_recommendations();
  // {"checks": [{"name", "status", "details"}], "overall_status", "recommendations"}, two-space
  // indented, without a final newline.
  std::string serialize() const;
};

// The report as text lines without line ends; prints nothing.
std::vector<std::string> render_doctor_report(const DoctorReport& report, const Painter& painter);

// The five lines a full run prints before its checks.
std::vector<std::string> doctor_header(const Painter& painter);

// What the command overview found in the working directory, for its closing tip.
enum class SetupTipKind {
  FamilySeedMissing,  // no ".family.seed"
  GraphsDirMissing,   // seed present, no "graphs"
  Ready,              // both present
};
std::string overview_setup_tip(SetupTipKind kind, const Painter& painter);

// Whether styled text goes to standard output: CLICOLOR_FORCE set to anything but "0" turns it on;
// else NO_COLOR set turns it off; else it is on for a terminal unless CLICOLOR is "0".
bool stdout_colour_enabled();

// What the checks look at on this host. The process's own values in production; a test points
// them at fixtures.
struct DoctorHost {
  std::filesystem::path root = "/";   // where /proc and the root filesystem are found
  std::filesystem::path working_dir;  // where "graphs" and "verovorIre/vantles" are found
  std::optional<std::filesystem::path> executable;  // none when the platform cannot tell

  static DoctorHost of_process();
};

// Where the mode's output goes, a piece at a time (the header before the checks run).
using DoctorOutput = std::function<void(std::string_view)>;

// One run of the mode on `host`, writing to `output`.
base::Result<void> run_doctor_mode_on(const Commands::Doctor& options, const DoctorHost& host,
                                      const Painter& painter, const DoctorOutput& output);

// The `doctor` subcommand: runs on this host and writes to standard output.
base::Result<void> run_doctor_mode(Commands::Doctor options);

}  // namespace halvex::cli
