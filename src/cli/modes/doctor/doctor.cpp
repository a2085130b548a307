/*
 * Runs the health checks, gathers them in a DoctorReport and writes it as styled text or JSON.
 * run_doctor_mode supplies the real host, the colour choice and standard output, and
 * run_doctor_mode_on does the work with whatever it is given. A keyword selects a single check
 * through subsystem_of and run_check; without one the checks run in a fixed order after the header
 * is written. Checks have to be added before recommendations are generated, and both before the
 * report is rendered or serialized, since each step reads what the earlier ones stored.
 */
#include "cli/modes/doctor/doctor.hpp"

#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "base/logging.hpp"
#include "cli/modes/doctor/checks_config.hpp"
#include "cli/modes/doctor/checks_system.hpp"
#include "cli/modes/doctor/checks_vantle.hpp"
#include "cli/modes/version.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDoctorLanguage = "C++";
constexpr std::size_t kRuleWidth = 63;

std::string rule_line(const Painter& painter) {
  std::string rule;
  // The rule character takes three bytes in UTF-8, so it is appended as a string: 63 columns make
  // 189 bytes. The width counts characters, not bytes.
  for (std::size_t i = 0; i < kRuleWidth; ++i) rule.append("═");
  return painter.paint(rule, {Colour::BrightBlack});
}

std::string_view status_mark(CheckStatus status) {
  switch (status) {
    case CheckStatus::Healthy:
      return "✅";
    case CheckStatus::Warning:
      // This mark carries a trailing space of its own, so a warning's heading has two spaces
      // before the check's name.
      return "⚠️ ";
    case CheckStatus::Critical:
      return "❌";
  }
  // Reached only by a value outside the enumeration, which is shown as the most severe status.
  return "❌";
}

std::string overall_text(CheckStatus status, const Painter& painter) {
  switch (status) {
    case CheckStatus::Healthy:
      return painter.paint("✅ HEALTHY", {Colour::BrightGreen});
    case CheckStatus::Warning:
      return painter.paint("⚠️  HEALTHY (warnings)", {Colour::BrightYellow});
    case CheckStatus::Critical:
      break;
  }
  return painter.paint("❌ CRITICAL", {Colour::BrightRed});
}

// Matched against the names the checks give themselves, so renaming a check without changing this
// table silently loses its advice. Checks not listed, such as "Configuration", add no
// recommendation even when they are not Healthy.
std::optional<std::string_view> recommendation_for(std::string_view check_name) {
  if (check_name == "Vantle Discovery") return "Start missing vantles for full functionality";
  if (check_name == "System Resources") return "System resources under pressure - consider scaling";
  if (check_name == "Graphs Directory") return "Create graphs/ directory and add deployment graphs";
  return std::nullopt;
}

// The one check a `--subsystem` keyword selects.
enum class Subsystem { Binary, Config, Graphs, Vantles, VerovorIre, System };

// Keywords are matched exactly and in lower case: "Config" gives nullopt, which the caller reports
// as an unknown subsystem.
std::optional<Subsystem> subsystem_of(std::string_view keyword) {
  if (keyword == "binary") return Subsystem::Binary;
  if (keyword == "config") return Subsystem::Config;
  if (keyword == "graphs") return Subsystem::Graphs;
  if (keyword == "vantles") return Subsystem::Vantles;
  if (keyword == "verovorire") return Subsystem::VerovorIre;
  if (keyword == "system") return Subsystem::System;
  return std::nullopt;
}

// Only the binary, graphs, executables and system checks look at `host`. The configuration and
// vantle checks find their directories themselves, so a DoctorHost pointing at fixtures does not
// redirect them.
base::Result<DoctorCheck> run_check(Subsystem subsystem, const DoctorHost& host) {
  switch (subsystem) {
    case Subsystem::Binary:
      return doctor_check_binary(host.executable);
    case Subsystem::Config:
      return doctor_check_config_file();
    case Subsystem::Graphs:
      return doctor_check_graphs_dir(host.working_dir);
    case Subsystem::Vantles:
      return doctor_check_vantle_health();
    case Subsystem::VerovorIre:
      return doctor_check_duvidav_bin(host.working_dir);
    case Subsystem::System:
      // Leaves the switch for the return below, so that every path through the function returns a
      // check.
      break;
  }
  return doctor_check_system(host.root);
}

// Joins the lines first, so that the output receives them as one piece; each line, the last
// included, ends in a newline.
void write_lines(const DoctorOutput& output, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text.append(line).push_back('\n');
  output(text);
}

}  // namespace

DoctorCheck doctor_check_binary(const std::optional<fs::path>& executable) {
  DoctorCheck check{"Binary Health", CheckStatus::Healthy, {}};
  if (executable) {
    check.details.push_back(fmt::format("Binary: {}", display_path(*executable)));
    struct stat info {};
    // When the file cannot be examined the size line is left out and the status stays as it is.
    // This can happen on Linux when the executable was deleted while running, as the link then
    // names a path that is gone.
    if (::stat(executable->c_str(), &info) == 0) {
      check.details.push_back(
          fmt::format("Size: {:.1f}M", bytes_to_mb(static_cast<std::uint64_t>(info.st_size))));
    }
  } else {
    check.details.emplace_back("Could not determine binary path");
    check.raise(CheckStatus::Warning);
  }
  check.details.push_back(fmt::format("Version: {}", kHalvexVersion));
  check.details.emplace_back("Modes: 7/7 available");
  check.details.emplace_back("RizUdo: ✅ Compliant");
  return check;
}

DoctorCheck doctor_check_dependencies() {
  return DoctorCheck{"Dependencies",
                     CheckStatus::Healthy,
                     {fmt::format("Pure {}: Evolving to 100%", kDoctorLanguage),
                      "RizUdo: ✅ Compliant", "quorra: ⏳ In progress"}};
}

void DoctorReport::add_check(DoctorCheck check) {
  // Relies on the CheckStatus values being ordered by severity. Healthy, Warning, Healthy added in
  // turn leave Warning. The status is read only here, so a check must have its final status before
  // it is added.
  if (check.status > overall_status) overall_status = check.status;
  checks.push_back(std::move(check));
}

// Appends without clearing, so a second call would repeat the advice. Checks added afterwards are
// not covered.
void DoctorReport::generate_recommendations() {
  for (const auto& check : checks) {
    if (check.status == CheckStatus::Healthy) continue;
    if (const auto advice = recommendation_for(check.name)) recommendations.emplace_back(*advice);
  }
}

std::string DoctorReport::serialize() const {
  // Every text here is valid UTF-8 (paths are shown in their lossy form), so writing cannot fail.
  boost::json::array check_array;
  for (const auto& check : checks) {
    boost::json::array details = json::text_array(check.details);
    boost::json::object entry;
    entry["name"] = check.name;
    entry["status"] = check_status_name(check.status);
    // `details` is moved, not copied, into the entry, and the entry into the array; neither may be
    // used after that.
    entry["details"] = std::move(details);
    check_array.emplace_back(std::move(entry));
  }
  boost::json::array advice = json::text_array(recommendations);
  boost::json::object report;
  report["checks"] = std::move(check_array);
  report["overall_status"] = check_status_name(overall_status);
  report["recommendations"] = std::move(advice);
  return json::to_pretty_text(report);
}

std::vector<std::string> render_doctor_report(const DoctorReport& report, const Painter& painter) {
  const TextStyle bold{Colour::None, true};
  std::vector<std::string> lines;
  for (const auto& check : report.checks) {
    lines.push_back(
        fmt::format("{} {}", status_mark(check.status), painter.paint(check.name, bold)));
    for (const auto& detail : check.details) lines.push_back(fmt::format("   {}", detail));
    // An empty line closes each check and sets the last one apart from the rule.
    lines.emplace_back();
  }
  lines.push_back(rule_line(painter));
  lines.push_back(fmt::format("{}: {}", painter.paint("Overall Health", bold),
                              overall_text(report.overall_status, painter)));
  // Single-check runs never generate recommendations, so for them the text ends with the overall
  // line.
  if (!report.recommendations.empty()) {
    lines.emplace_back();
    lines.push_back(fmt::format("{}:", painter.paint("Recommendations", bold)));
    for (const auto& recommendation : report.recommendations) {
      lines.push_back(
          fmt::format("  {} {}", painter.paint("•", {Colour::BrightCyan}), recommendation));
    }
  }
  return lines;
}

std::vector<std::string> doctor_header(const Painter& painter) {
  return {painter.paint("🧠 halvex Doctor", {Colour::BrightCyan, true}), "",
          painter.paint("Health Diagnostics:", {Colour::None, true}), rule_line(painter), ""};
}

std::string overview_setup_tip(SetupTipKind kind, const Painter& painter) {
  switch (kind) {
    case SetupTipKind::FamilySeedMissing:
      return painter.paint("💡 Tip: Run 'halvex spore imprint' to create your family seed",
                           {Colour::BrightYellow});
    case SetupTipKind::GraphsDirMissing:
      return painter.paint("💡 Tip: Create a 'graphs/' directory with deployment TOML files",
                           {Colour::BrightYellow});
    case SetupTipKind::Ready:
      break;
  }
  return painter.paint("💡 Tip: Run 'halvex neural-api' to start the orchestration server",
                       {Colour::BrightGreen});
}

bool stdout_colour_enabled() {
  // Only the exact value "0" fails to force colour; an empty value forces it. With "0" the
  // decision passes on to the tests below, so it does not turn colour off by itself.
  if (const char* force = std::getenv("CLICOLOR_FORCE"); force && std::string_view(force) != "0") {
    return true;
  }
  // Only the presence of the variable counts, whatever its value.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  return ::isatty(STDOUT_FILENO) == 1 && !(clicolor && std::string_view(clicolor) == "0");
}

DoctorHost DoctorHost::of_process() {
  DoctorHost host;
  host.working_dir = doctor_working_dir();
  std::error_code ec;
  auto executable = fs::read_symlink("/proc/self/exe", ec);
  // On failure `executable` stays empty, which doctor_check_binary turns into a Warning instead of
  // an error. `root` keeps its default "/".
  if (!ec) host.executable = std::move(executable);
  return host;
}

base::Result<void> run_doctor_mode_on(const Commands::Doctor& options, const DoctorHost& host,
                                      const Painter& painter, const DoctorOutput& output) {
  DoctorReport report;
  if (options.subsystem) {
    const auto subsystem = subsystem_of(*options.subsystem);
    // An unknown keyword is refused before anything is written, so the output stays empty.
    if (!subsystem) {
      return base::ErrorChain::because(fmt::format("Unknown subsystem: {}", *options.subsystem));
    }
    auto check = run_check(*subsystem, host);
    if (!check) return check.error();
    report.add_check(std::move(*check));
  } else {
    // Written before the checks run, so it has already gone out if one of them fails below.
    write_lines(output, doctor_header(painter));
    // This order is the order of the checks in the report, and so of the recommendations too.
    for (const auto subsystem : {Subsystem::Binary, Subsystem::Config, Subsystem::Graphs,
                                 Subsystem::Vantles, Subsystem::VerovorIre, Subsystem::System}) {
      auto check = run_check(subsystem, host);
      // The report so far is dropped: a half-finished diagnosis would mislead.
      if (!check) return check.error();
      report.add_check(std::move(*check));
    }
    // Applies to full runs only; with a keyword the `detailed` option has no effect.
    if (options.detailed) report.add_check(doctor_check_dependencies());
    if (report.overall_status != CheckStatus::Healthy) report.generate_recommendations();
  }

  // Any format other than exactly "json" gives text. serialize ends without a newline, so one is
  // added here.
  if (options.format == "json") {
    output(report.serialize() + "\n");
  } else {
    write_lines(output, render_doctor_report(report, painter));
  }
  return {};
}

base::Result<void> run_doctor_mode(Commands::Doctor options) {
  const DoctorOutput to_stdout = [](std::string_view text) {
    // Log lines are written by a thread of their own: the ones logged before come first.
    base::flush_log_lines();
    // A string_view need not end in a NUL, so the length is passed explicitly.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed after each piece, so that the header shows while the checks are still running, even
    // when standard output is buffered.
    std::fflush(stdout);
  };
  return run_doctor_mode_on(options, DoctorHost::of_process(), Painter(stdout_colour_enabled()),
                            to_stdout);
}

}  // namespace halvex::cli
