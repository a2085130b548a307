// The command tree: every subcommand's record with its defaults, the enroll environment
// fallbacks, usage errors, help and version requests.

#include "cli/command_tree.hpp"

#include "cli/command_description.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::cli {
namespace {

// The variables the command tree reads. Each test starts with all of them unset and gets the
// runner's values back afterwards.
class CommandTreeTest : public ::testing::Test {
 protected:
  // Each value is copied into a string before the variable is unset, because the pointer from
  // getenv may not stay valid after the environment changes. An absent variable is saved as
  // nullopt, which keeps it distinct from one that is set but empty.
  void SetUp() override {
    for (const char* name : {"FAMILY_ID", "NODE_ID", "DEVICE_ID", "SECURITY_PROVIDER_SOCKET"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // GoogleTest also runs this after a fatal assertion, so variables that a test sets and leaves
  // behind, such as FAMILY_ID in the help test, do not reach the next one. A variable that was
  // absent at the start is removed here, not set to an empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Variable name and its earlier value, with nullopt for a variable that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Puts the program name in front, where parse_cli expects argv[0]. The vector is taken by value,
// so the argument lists in the case tables are left unchanged and can still be printed by
// joined().
std::vector<std::string> command_line(std::vector<std::string> args) {
  args.insert(args.begin(), "halvex");
  return args;
}

// Used to label failures. The arguments are joined without quoting, so an argument that contains a
// space looks like two in the message.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    out += (out.empty() ? "" : " ") + arg;
  }
  return out;
}

// Parses a line that should be accepted. A refusal is recorded with ADD_FAILURE, because the fatal
// ASSERT macros cannot be used in a function that returns a value. The default Cli returned then
// lets the caller go on to its remaining rows.
Cli parsed(const std::vector<std::string>& args) {
  auto outcome = parse_cli(command_line(args));
  if (auto* request = std::get_if<ExitRequest>(&outcome)) {
    ADD_FAILURE() << joined(args) << " was refused:\n" << request->text;
    return {};
  }
  return std::get<Cli>(std::move(outcome));
}

// The counterpart of parsed(): the line should end in a help, version or error text. If it was
// accepted instead, the failure is recorded and an empty request is returned, so the caller's own
// checks still run.
ExitRequest exit_request(const std::vector<std::string>& args) {
  auto outcome = parse_cli(command_line(args));
  if (!std::holds_alternative<ExitRequest>(outcome)) {
    ADD_FAILURE() << joined(args) << " was accepted";
    return {};
  }
  return std::get<ExitRequest>(std::move(outcome));
}

// The parameter has the type of the value member, so a case table can pass any record that
// converts to it, such as Commands::Cli or EnrollArgs, and get a Commands to compare with.
Commands cmd(decltype(Commands::value) value) { return Commands{std::move(value)}; }

// The arguments leave out the program name, which command_line() adds before parsing.
struct ParseCase {
  std::vector<std::string> args;
  Commands expected;
};

// Fields that a row leaves out take the default of the record itself, so the comparison also
// requires the parser to fill in that same default. Defaults written out in a row, such as
// "graphs", "text" or "full", are pinned to that exact value. The name typed on the command line
// and the record can differ: plasmodium yields Commands::Daroruradu.
TEST_F(CommandTreeTest, EverySubcommandParsesWithItsDefaults) {
  using G = GraphCommands;
  using M = ModelCacheCommands;
  using P = PlasmodiumCommands;
  using W = WendrakeCommands;
  using N = NucleusCommands;
  const std::vector<ParseCase> cases = {
      {{"cli"}, cmd(Commands::Cli{})},
      {{"genome", "build", "-o", "out.bin"},
       cmd(Commands::Genome{{GenomeBuildArgs{.output = "out.bin"}}})},
      {{"genome", "compose", "-n", "tower", "-o", "t.bin"},
       cmd(Commands::Genome{{GenomeComposeArgs{.name = "tower", .output = "t.bin"}}})},
      {{"genome", "verify", "g.bin"}, cmd(Commands::Genome{{GenomeVerifyArgs{"g.bin"}}})},
      {{"genome", "info", "g.bin"}, cmd(Commands::Genome{{GenomeInfoArgs{"g.bin"}}})},
      {{"genome", "list"}, cmd(Commands::Genome{{GenomeListArgs{"verovorIre"}}})},
      {{"neural-api"}, cmd(Commands::NeuralApi{.graphs_dir = "graphs"})},
      {{"deploy", "g.toml"}, cmd(Commands::Deploy{.graph = "g.toml"})},
      {{"graph", "sign", "g.toml"}, cmd(Commands::Graph{{G::Sign{"g.toml"}}})},
      {{"graph", "verify", "g.toml"}, cmd(Commands::Graph{{G::Verify{"g.toml"}}})},
      {{"graph", "execute", "tower"}, cmd(Commands::Graph{{G::Execute{.graph = "tower"}}})},
      {{"api"}, cmd(Commands::Api{})},
      {{"verify-lineage", "p1"}, cmd(Commands::VerifyLineage{.path = "p1"})},
      {{"doctor"}, cmd(Commands::Doctor{.format = "text"})},
      {{"version"}, cmd(Commands::Version{})},
      {{"enroll", "--family-id", "f", "--node-id", "n"},
       cmd(EnrollArgs{.family_id = "f",
                      .node_id = "n",
                      .family_seed = ".family.seed",
                      .lineage_seed = ".lineage.seed"})},
      {{"model-cache", "import-hf"}, cmd(Commands::ModelCache{{M::ImportHf{}}})},
      {{"model-cache", "list"}, cmd(Commands::ModelCache{{M::List{}}})},
      {{"model-cache", "resolve", "a/b"}, cmd(Commands::ModelCache{{M::Resolve{"a/b"}}})},
      {{"model-cache", "register", "a/b", "/p"},
       cmd(Commands::ModelCache{{M::Register{"a/b", "/p"}}})},
      {{"model-cache", "status"}, cmd(Commands::ModelCache{{M::Status{}}})},
      {{"plasmodium", "status"}, cmd(Commands::Daroruradu{{P::Status{}}})},
      {{"plasmodium", "gates"}, cmd(Commands::Daroruradu{{P::Gates{}}})},
      {{"plasmodium", "models"}, cmd(Commands::Daroruradu{{P::Models{}}})},
      {{"wendrake", "commit", "--session-id", "s", "--agent-did", "did:a"},
       cmd(Commands::Wendrake{{W::Commit{.session_id = "s", .agent_did = "did:a"}}})},
      {{"wendrake", "branch", "--session-id", "s", "--branch-name", "b", "--agent-did", "d"},
       cmd(Commands::Wendrake{
           {W::Branch{.session_id = "s", .branch_name = "b", .agent_did = "d"}}})},
      {{"wendrake", "merge", "--source-session", "a", "--target-session", "b", "--agent-did", "d"},
       cmd(Commands::Wendrake{
           {W::Merge{.source_session = "a", .target_session = "b", .agent_did = "d"}}})},
      {{"wendrake", "diff", "--from", "c1", "--to", "c2"},
       cmd(Commands::Wendrake{{W::Diff{.from = "c1", .to = "c2"}}})},
      {{"wendrake", "status"}, cmd(Commands::Wendrake{{W::Status{}}})},
      {{"continuous", "g.toml"}, cmd(Commands::Continuous{.graph = "g.toml"})},
      {{"nucleus", "start", "--node-id", "alpha"},
       cmd(Commands::Nucleus{{N::Start{.mode = "full", .node_id = "alpha"}}})},
      {{"nucleus", "ingest", "spore-dir"},
       cmd(Commands::Nucleus{{N::Ingest{.pseudospore_dir = "spore-dir"}}})},
      {{"nucleus", "emit", "s1"}, cmd(Commands::Nucleus{{N::Emit{.spore_id = "s1"}}})},
      {{"nucleus", "attach", "cell.toml"},
       cmd(Commands::Nucleus{{N::Attach{.cell_graph = "cell.toml"}}})},
      {{"nucleus", "stop"}, cmd(Commands::Nucleus{{N::Stop{}}})},
      {{"nucleus", "status"}, cmd(Commands::Nucleus{{N::Status{}}})},
      {{"nucleus", "deploy", "m.toml"},
       cmd(Commands::Nucleus{{N::Deploy{.spore_file = "m.toml"}}})},
      {{"nucleus", "undeploy"}, cmd(Commands::Nucleus{{N::Undeploy{}}})},
  };
  for (const auto& c : cases) {
    const Cli cli = parsed(c.args);
    // EXPECT_TRUE can print no more than true or false for the two records, so the joined
    // arguments are what identifies the failing row.
    EXPECT_TRUE(cli.command == c.expected) << joined(c.args);
    // The global options sit on Cli itself, outside the subcommand's record, and need their own
    // checks.
    EXPECT_FALSE(cli.verbose) << joined(c.args);
    EXPECT_EQ(cli.log_level, "info") << joined(c.args);
  }
}

// Ports are tried at both ends of their range, 0 and 65535. Values such as "whatever", "xml" and
// "sideways" are accepted as they stand, so parsing does not check modes or formats against a
// list. In --param B=x=y the text is kept whole, with both equals signs.
TEST_F(CommandTreeTest, GivenValuesReachTheirFields) {
  using G = GraphCommands;
  using W = WendrakeCommands;
  using N = NucleusCommands;
  // Many rows initialise records by position, so they depend on the order in which the fields are
  // declared. Swapping two fields of the same type would still compile here, but the values would
  // then land in the wrong places and the rows would fail.
  const std::vector<ParseCase> cases = {
      // A subcommand's own --version is its field, not the program's version.
      {{"genome", "build", "--version", "2.1.0", "-o", "x", "--binary-x86-64", "a",
        "--binary-aarch64", "b", "--name", "n", "--description", "d"},
       cmd(Commands::Genome{{GenomeBuildArgs{"a", "b", "x", "n", "2.1.0", "d"}}})},
      // Repeatable options keep command-line order and take values verbatim.
      {{"genome", "compose", "-n", "t", "-g", "a", "-g", "b", "-o", "o"},
       cmd(Commands::Genome{{GenomeComposeArgs{"t", {"a", "b"}, "o"}}})},
      {{"graph", "execute", "id", "--param", "A=1", "--param", "B=x=y", "-n"},
       cmd(Commands::Graph{
           {G::Execute{.graph = "id", .params = {"A=1", "B=x=y"}, .dry_run = true}}})},
      {{"genome", "list", "bins"}, cmd(Commands::Genome{{GenomeListArgs{"bins"}}})},
      {{"neural-api", "--port", "0"}, cmd(Commands::NeuralApi{.port = 0})},
      {{"neural-api", "--port", "65535", "--tcp-only", "--bind-mode", "whatever", "--bind",
        "0.0.0.0", "--zrqn-optional", "--socket", "/s", "--family-id", "f", "--graphs-dir", "g"},
       cmd(Commands::NeuralApi{"g", "f", "/s", 65535, "whatever", true, "0.0.0.0", true})},
      {{"deploy", "g.toml", "-n", "--validate-only", "--skip-signature-check"},
       cmd(Commands::Deploy{"g.toml", true, true, true})},
      {{"deploy", "--dry-run", "g.toml"},
       cmd(Commands::Deploy{.graph = "g.toml", .dry_run = true})},
      {{"api", "--unix-only", "--port", "8080", "--socket", "/a", "--bind", "h"},
       cmd(Commands::Api{8080, "/a", "h", true})},
      {{"api", "-p", "0"}, cmd(Commands::Api{.port = 0})},
      {{"verify-lineage", "p1", "-d"}, cmd(Commands::VerifyLineage{"p1", true})},
      {{"doctor", "-f", "xml", "-s", "ipc"}, cmd(Commands::Doctor{false, "xml", "ipc"})},
      {{"version", "-d"}, cmd(Commands::Version{true})},
      {{"continuous", "g.toml", "-n"}, cmd(Commands::Continuous{"g.toml", true})},
      {{"enroll", "--family-id", "f", "--node-id", "n", "--device-id", "d", "--family-seed", "fs",
        "--lineage-seed", "ls", "--security-provider-socket", "/sec", "--force"},
       cmd(EnrollArgs{"f", "n", "d", "fs", "ls", "/sec", true})},
      {{"wendrake", "branch", "-n", "--session-id", "s", "--branch-name", "b", "--agent-did", "d",
        "--family-id", "f", "--socket", "/w"},
       cmd(Commands::Wendrake{{W::Branch{"s", "b", "d", "/w", "f", true}}})},
      {{"nucleus", "start", "--node-id", "a", "--tcp-only", "--port", "9000", "--mode", "odd",
        "--bind-mode", "sideways", "--bind", "h", "--family-id", "f"},
       cmd(Commands::Nucleus{{N::Start{"odd", "a", "f", 9000, "sideways", true, "h"}}})},
      {{"nucleus", "emit", "s1", "-o", "out", "-n"},
       cmd(Commands::Nucleus{{N::Emit{.spore_id = "s1", .output = "out", .dry_run = true}}})},
      {{"nucleus", "undeploy", "--vantle", "ferrox"},
       cmd(Commands::Nucleus{{N::Undeploy{.vantle = "ferrox"}}})},
      // Paths take any bytes; only text must be UTF-8.
      {{"nucleus", "ingest", "bad\xff"},
       cmd(Commands::Nucleus{{N::Ingest{.pseudospore_dir = "bad\xff"}}})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parsed(c.args).command == c.expected) << joined(c.args);
  }
}

// All three lines must give the same result, whether a global option stands before the subcommand,
// after it or on both sides. The -d belongs to doctor and has to be recognised among them.
TEST_F(CommandTreeTest, GlobalOptionsWorkBeforeAndAfterTheSubcommand) {
  const std::vector<std::vector<std::string>> lines = {
      {"-v", "--log-level", "debug", "doctor", "-d"},
      {"doctor", "-v", "--log-level", "debug", "-d"},
      {"--log-level", "debug", "doctor", "-d", "--verbose"},
  };
  for (const auto& args : lines) {
    const Cli cli = parsed(args);
    EXPECT_TRUE(cli.verbose) << joined(args);
    EXPECT_EQ(cli.log_level, "debug") << joined(args);
    EXPECT_TRUE(cli.command == cmd(Commands::Doctor{true, "text", std::nullopt})) << joined(args);
  }
  // The level is interpreted by the logging set-up, not here.
  EXPECT_EQ(parsed({"--log-level", "loud", "version"}).log_level, "loud");
  // A global option is also accepted between a command group and its subcommand.
  EXPECT_TRUE(parsed({"genome", "-v", "list"}).verbose);
}

// One enroll run: the variables set for it, the arguments after the word enroll, and the record
// that should result.
struct EnvCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  EnrollArgs expected;
};

// A command-line value wins over the environment, and the environment wins over leaving the field
// unset. With FAMILY_ID=fam1 and --family-id f2 the result is f2, while the node name still comes
// from NODE_ID. The rows do not name the seed paths, so the defaults in EnrollArgs have to match
// those the parser applies.
TEST_F(CommandTreeTest, EnrollFallsBackToTheEnvironment) {
  const std::vector<EnvCase> cases = {
      {{{"FAMILY_ID", "fam1"}, {"NODE_ID", "tower"}},
       {},
       {.family_id = "fam1", .node_id = "tower"}},
      {{{"FAMILY_ID", "fam1"}, {"NODE_ID", "tower"}},
       {"--family-id", "f2"},
       {.family_id = "f2", .node_id = "tower"}},
      // Set but empty still counts as given.
      {{{"FAMILY_ID", ""}, {"NODE_ID", "n"}}, {}, {.family_id = "", .node_id = "n"}},
      {{{"FAMILY_ID", "f"}, {"NODE_ID", "n"}, {"DEVICE_ID", "d1"}},
       {},
       {.family_id = "f", .node_id = "n", .device_id = "d1"}},
      {{{"SECURITY_PROVIDER_SOCKET", "/run/sec.sock"}},
       {"--family-id", "f", "--node-id", "n"},
       {.family_id = "f", .node_id = "n", .security_socket = "/run/sec.sock"}},
      {{{"DEVICE_ID", "from-env"}},
       {"--family-id", "f", "--node-id", "n", "--device-id", "given"},
       {.family_id = "f", .node_id = "n", .device_id = "given"}},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::string> args = {"enroll"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(parsed(args).command == cmd(c.expected)) << joined(args);
    // Cleared after each row, since the fixture only resets the variables between tests. Otherwise
    // DEVICE_ID from the fourth row would still be set in the fifth, which expects no device id.
    for (const auto& [name, value] : c.env) {
      ::unsetenv(name.c_str());
    }
  }
}

// Both missing options have to appear in a single message, the family before the node, so that a
// user does not discover them one run at a time.
TEST_F(CommandTreeTest, EnrollWithoutIdentityNamesEveryMissingOption) {
  const ExitRequest refused = exit_request({"enroll"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.stream, OutputStream::Stderr);
  const auto family = refused.text.find("--family-id <FAMILY_ID>");
  const auto node = refused.text.find("--node-id <NODE_ID>");
  // These two checks are fatal because the comparison of positions below means nothing if either
  // text was not found.
  ASSERT_NE(family, std::string::npos) << refused.text;
  ASSERT_NE(node, std::string::npos) << refused.text;
  EXPECT_LT(family, node);

  // A value that is not UTF-8 counts as unset.
  ::setenv("FAMILY_ID", "fam\xff", 1);
  ::setenv("NODE_ID", "n", 1);
  const ExitRequest invalid = exit_request({"enroll"});
  EXPECT_EQ(invalid.status, 2);
  EXPECT_NE(invalid.text.find("--family-id <FAMILY_ID>"), std::string::npos) << invalid.text;
  // The two leading spaces and the newline restrict the search to an option standing on a line of
  // its own. The bare option text could also occur in the usage line, where it would not mean that
  // the option is missing.
  EXPECT_EQ(invalid.text.find("  --node-id <NODE_ID>\n"), std::string::npos) << invalid.text;
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string named;  // a text the message must contain
};

// The rows cover missing required values, numbers out of range, unknown options, repeated options
// and surplus arguments. 65536 is one past the highest port. --tcp-only makes --port mandatory. A
// repeat is noticed across spellings, as in --detailed -d, and across levels, as in -v doctor -v,
// and the message then uses the long name. A flag refuses an attached value, as in
// --detailed=true.
TEST_F(CommandTreeTest, MalformedCommandLinesAreUsageErrors) {
  const std::vector<ErrorCase> cases = {
      {{"neural-api", "--tcp-only"}, "--port <PORT>"},
      {{"nucleus", "start", "--node-id", "a", "--tcp-only"}, "--port <PORT>"},
      {{"nucleus", "start"}, "--node-id <NODE_ID>"},
      {{"neural-api", "--port", "65536"}, "65536"},
      {{"neural-api", "--port", "abc"}, "abc"},
      {{"api", "--port", "65536"}, "65536"},
      {{"api", "-p", "x"}, "'x'"},
      {{"nucleus", "start", "--node-id", "a", "--port", "-1"}, "-1"},
      {{"genome", "build"}, "--output <OUTPUT>"},
      {{"genome", "verify"}, "<PATH>"},
      {{"verify-lineage"}, "<PATH>"},
      {{"model-cache", "resolve"}, "<MODEL_ID>"},
      {{"model-cache", "register", "a/b"}, "<PATH>"},
      {{"continuous"}, "<GRAPH>"},
      {{"nucleus", "emit"}, "<SPORE_ID>"},
      {{"wendrake", "commit", "--session-id", "s"}, "--agent-did <AGENT_DID>"},
      {{"wendrake", "diff", "--from", "a", "--to", "b", "-n"}, "-n"},
      {{"wendrake", "status", "--dry-run"}, "--dry-run"},
      {{"version", "-d", "-d"}, "--detailed"},
      {{"doctor", "--detailed", "-d"}, "--detailed"},
      {{"doctor", "--detailed=true"}, "--detailed"},
      {{"api", "--port", "1", "--port", "2"}, "--port <PORT>"},
      {{"-v", "doctor", "-v"}, "--verbose"},
      {{"graph", "execute", "g", "--params", "a=b"}, "--params"},
      {{"nucleus", "stop", "extra"}, "extra"},
      {{"genome", "verify", "a", "b"}, "'b'"},
      {{"doctor", "-f"}, "--format <FORMAT>"},
      {{"deploy", "g.toml", "--version"}, "--version"},
      {{"frobnicate"}, "frobnicate"},
      {{"genome", "frobnicate"}, "frobnicate"},
      {{"-v"}, "requires a subcommand"},
      {{"nucleus", "start", "--node-id", "bad\xff"}, "UTF-8"},
      {{"help", "frobnicate"}, "frobnicate"},
  };
  for (const auto& c : cases) {
    const ExitRequest refused = exit_request(c.args);
    EXPECT_EQ(refused.status, 2) << joined(c.args);
    EXPECT_EQ(refused.stream, OutputStream::Stderr) << joined(c.args);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the message begins with this text.
    EXPECT_EQ(refused.text.rfind("error: ", 0), 0u) << refused.text;
    EXPECT_NE(refused.text.find(c.named), std::string::npos) << joined(c.args) << "\n"
                                                             << refused.text;
    // The leading newline requires the usage to start on a new line after the error text.
    EXPECT_NE(refused.text.find("\nUsage: halvex"), std::string::npos) << refused.text;
  }
}

// A command group given without its subcommand answers with its help text instead of an error
// line. An empty command line is treated the same way, whereas -v alone is a usage error that says
// a subcommand is required, as the table of malformed lines shows.
TEST_F(CommandTreeTest, CommandsMissingTheirSubcommandShowTheirHelpOnStderr) {
  // Texts that end in a newline fix the whole first line of the help. The others fix only its
  // beginning, as for plasmodium, whose line goes on after the quoted part.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "\U0001F9E0 halvex Universal Nucleus & Orchestrator\n"},
      {{"genome"}, "Genome mode - Build and manage genomeBins"},
      {{"graph"}, "Graph operations - Sign and verify deployment graphs\n"},
      {{"model-cache"}, "Model cache - Manage cached AI models across the mesh\n"},
      {{"plasmodium"}, "Daroruradu - Over-VEZERAR collective view"},
      {{"wendrake"}, "Wendrake - Emergent version control via provenance trio coordination\n"},
      {{"nucleus"}, "VEZERAR - Start, ingest, and emit spores\n"},
  };
  for (const auto& [args, about] : cases) {
    const ExitRequest help = exit_request(args);
    // Nobody asked for this help, so it ends with status 2 on stderr. The same kind of text
    // requested with --help gives status 0 on stdout.
    EXPECT_EQ(help.status, 2) << joined(args);
    EXPECT_EQ(help.stream, OutputStream::Stderr) << joined(args);
    EXPECT_EQ(help.text.rfind(about, 0), 0u) << help.text;
    EXPECT_NE(help.text.find("Usage: halvex"), std::string::npos) << help.text;
  }
}

// This holds for the flag at the top level. After genome build, --version is an option with a
// value of its own, and after deploy it is a usage error.
TEST_F(CommandTreeTest, VersionFlagPrintsNameAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const ExitRequest version = exit_request({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.stream, OutputStream::Stdout);
    EXPECT_EQ(version.text, "halvex 4.57.0\n");
  }
}

// The subcommand names listed under "Commands:" in a help text, in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  auto at = help.find("\nCommands:\n");
  if (at == std::string::npos) {
    return names;
  }
  // Skips the heading just found: a newline, the nine characters of "Commands:" and another
  // newline make 11.
  at += 11;
  // The list ends at the first line that is not indented by two spaces, such as the blank line
  // before the next section.
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    const auto end = help.find(' ', at + 2);
    // The name runs from after the indent to the next space. For a line starting with "  cli ",
    // the space is found five characters after the line's start, and 5 - 2 leaves a length of 3.
    names.push_back(help.substr(at + 2, end - at - 2));
    at = help.find('\n', at) + 1;
  }
  return names;
}

// The long and the short help open with different texts: --help gives the architecture line, -h
// the emoji line. Both are matched from the first character.
TEST_F(CommandTreeTest, TopLevelHelpShowsTheAboutTextsAndEverySubcommand) {
  const ExitRequest long_help = exit_request({"--help"});
  EXPECT_EQ(long_help.status, 0);
  EXPECT_EQ(long_help.stream, OutputStream::Stdout);
  EXPECT_EQ(long_help.text.rfind(
                "halvex: Self-evolving ecosystem coordinator with RizUdo architecture\n\nUsage: "
                "halvex [OPTIONS] <COMMAND>\n",
                0),
            0u)
      << long_help.text;
  // The short text must not appear as well when the long help is asked for.
  EXPECT_EQ(long_help.text.find("Universal Nucleus"), std::string::npos);

  const ExitRequest short_help = exit_request({"-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.text.rfind("\U0001F9E0 halvex Universal Nucleus & Orchestrator\n\n", 0), 0u)
      << short_help.text;

  // The order is part of the expectation, so adding, removing or moving a subcommand means
  // changing this list too. The parser's own help command comes last.
  const std::vector<std::string> expected = {
      "cli",     "genome",  "neural-api", "deploy",      "graph",      "api",      "verify-lineage",
      "doctor",  "version", "enroll",     "model-cache", "plasmodium", "wendrake", "continuous",
      "nucleus", "help"};
  EXPECT_EQ(listed_commands(long_help.text), expected);
  // The padding in these lines is exact. Descriptions start 16 characters after the indent, which
  // is the 14 letters of verify-lineage plus two spaces, so a longer subcommand name would shift
  // every row.
  for (const char* line :
       {"  cli             CLI mode - System management commands (default)\n",
        "  neural-api      Neural API server mode (DEPRECATED: use `halvex api` or `halvex "
        "nucleus` instead)\n",
        "  plasmodium      Daroruradu - Over-VEZERAR collective view (slime mold coordination)\n",
        "  continuous      Continuous mode - Run a continuous coordination graph (game loops, "
        "dashboards)\n",
        "-v, --verbose", "--log-level <LOG_LEVEL>", "[default: info]", "-V, --version"}) {
    EXPECT_NE(long_help.text.find(line), std::string::npos) << line;
  }
}

// Asking for help takes precedence over missing required options, which is why nucleus start
// --help succeeds without --node-id. The --tcp-only option is accepted by the parser but left out
// of the help, and -h drops the longer paragraphs that --help shows.
TEST_F(CommandTreeTest, SubcommandHelpShowsItsOwnTexts) {
  // Texts that the help must contain and texts that it must not, compared as plain substrings.
  struct HelpCase {
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  ::setenv("FAMILY_ID", "fam1", 1);
  // FAMILY_ID is set before the rows run, so the enroll help shows its current value as [env:
  // FAMILY_ID=fam1]. The variables that are not set appear with nothing after the equals sign.
  const std::vector<HelpCase> cases = {
      {{"neural-api", "--help"},
       {"Both `api` and `nucleus` modes now include the Neural API automatically (G22).",
        "--bind-mode <MODE>", "[default: graphs]"},
       {"--tcp-only", "atomic composition"}},
      {{"neural-api", "-h"}, {"Neural API server mode (DEPRECATED"}, {"G22", "--tcp-only"}},
      {{"nucleus", "start", "--help"},
       {"--bind-mode <MODE>", "--node-id <NODE_ID>", "[default: full]"},
       {"--tcp-only", "<BIND_MODE>"}},
      {{"nucleus", "attach", "--help"},
       {"Example: halvex nucleus attach graphs/hollimar_cell.toml halvex nucleus attach "
        "graphs/gantrey_cell.toml --dry-run\n"},
       {}},
      {{"nucleus", "attach", "-h"}, {"Attach a cell (garden/protist)"}, {"Example:"}},
      {{"nucleus", "--help"},
       {"  attach    Attach a cell (garden/protist) to a running VEZERAR composition\n"},
       {"Example:"}},
      {{"enroll", "--help"},
       {"Usage: halvex enroll [OPTIONS] --family-id <FAMILY_ID> --node-id <NODE_ID>",
        "[env: FAMILY_ID=fam1]", "[env: NODE_ID=]", "[env: DEVICE_ID=]",
        "[env: SECURITY_PROVIDER_SOCKET=]", "[default: .family.seed]", "[default: .lineage.seed]",
        "--security-provider-socket <SECURITY_SOCKET>"},
       {}},
      {{"wendrake", "merge", "-h"},
       {"--source-session <SOURCE_SESSION>", "Source session ID (branch to merge from)",
        "  -n, --dry-run"},
       {}},
      {{"genome", "list", "-h"}, {"[DIRECTORY]", "[default: verovorIre]"}, {}},
      {{"graph", "execute", "-h"}, {"--param <KEY=VALUE>", "<GRAPH>"}, {"--params"}},
  };
  for (const auto& c : cases) {
    const ExitRequest help = exit_request(c.args);
    EXPECT_EQ(help.status, 0) << joined(c.args);
    EXPECT_EQ(help.stream, OutputStream::Stdout) << joined(c.args);
    for (const auto& text : c.present) {
      EXPECT_NE(help.text.find(text), std::string::npos) << joined(c.args) << ": " << text << "\n"
                                                         << help.text;
    }
    // An absent text guards against showing a hidden option, a long paragraph in the short help,
    // or a placeholder other than the intended one, such as <BIND_MODE> in place of <MODE>.
    for (const auto& text : c.absent) {
      EXPECT_EQ(help.text.find(text), std::string::npos) << joined(c.args) << ": " << text;
    }
  }
}

// The texts are compared with those of --help, so the wording is checked elsewhere and can change
// without touching this test.
TEST_F(CommandTreeTest, HelpSubcommandShowsTheNamedCommandsLongHelp) {
  EXPECT_EQ(exit_request({"help", "genome", "build"}).text,
            exit_request({"genome", "build", "--help"}).text);
  // Inside a group, help takes the name of one of that group's own subcommands.
  EXPECT_EQ(exit_request({"nucleus", "help", "attach"}).text,
            exit_request({"nucleus", "attach", "--help"}).text);
  const ExitRequest top = exit_request({"help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.text, exit_request({"--help"}).text);
}

TEST_F(CommandTreeTest, UsageLinesUseTheProgramsFileName) {
  // Calls parse_cli directly because command_line() would put halvex in front. Only the last part
  // of the path is used, so /opt/bin/hx appears as hx.
  auto outcome = parse_cli(std::vector<std::string>{"/opt/bin/hx", "deploy"});
  // Fatal, since std::get below would throw if the line had been accepted.
  ASSERT_TRUE(std::holds_alternative<ExitRequest>(outcome));
  EXPECT_NE(std::get<ExitRequest>(outcome).text.find("Usage: hx deploy [OPTIONS] <GRAPH>"),
            std::string::npos)
      << std::get<ExitRequest>(outcome).text;
}

// One description parses command line after command line (the fuzz target builds it once) with
// the outcome a fresh description gives each, whatever came before: a command with options after
// another, help, version and refusals in between.
TEST_F(CommandTreeTest, ADescriptionParsesManyCommandLinesLikeFreshOnes) {
  // Lines with options are followed by the same command without them. A port of 9000 left over
  // from the first line would show up in the second, and a leftover dry_run in the later plain
  // deploy.
  const std::vector<std::vector<std::string>> lines = {
      {"neural-api", "--port", "9000", "--tcp-only"},
      {"neural-api"},
      {"--verbose", "graph", "execute", "tower", "--param", "a=1"},
      {"graph", "execute", "tower"},
      {"neural-api", "--port", "abc"},
      {"nucleus", "start", "--node-id", "a"},
      {"nucleus", "start"},
      {"--version"},
      {"genome", "--help"},
      {"help", "deploy"},
      {"genome"},
      {"deploy", "g.toml", "--dry-run"},
      {"deploy", "g.toml"},
      {},
  };
  const auto description = cli_command();
  // The second round makes the opening lines run again after all the others, so state left behind
  // by the last lines is noticed as well.
  for (int round = 0; round < 2; ++round) {
    for (const auto& args : lines) {
      const auto reused = parse_cli(*description, command_line(args));
      const auto fresh = parse_cli(command_line(args));
      // Fatal, because the std::get calls below read the reused outcome as the same alternative
      // that the fresh one holds.
      ASSERT_EQ(reused.index(), fresh.index()) << joined(args);
      if (const auto* cli = std::get_if<Cli>(&fresh)) {
        EXPECT_EQ(std::get<Cli>(reused), *cli) << joined(args);
      } else {
        // The fresh outcome is the reference. Status, stream and text are compared one by one, so
        // a failure shows which of them differs.
        const auto& want = std::get<ExitRequest>(fresh);
        const auto& got = std::get<ExitRequest>(reused);
        EXPECT_EQ(got.status, want.status) << joined(args);
        EXPECT_EQ(got.stream, want.stream) << joined(args);
        EXPECT_EQ(got.text, want.text) << joined(args);
      }
    }
  }
}

}  // namespace
}  // namespace halvex::cli
