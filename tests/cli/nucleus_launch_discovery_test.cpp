// Launch discovery of nucleus start: the built-in launch sets, the ecosystem manifest (its shape,
// where it is found, how it reorders and extends a launch set) and the search for the vantles'
// executables.

#include "cli/modes/nucleus/launch_discovery.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "host/vantle_binary.hpp"
#include "support/env_scope.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::cli {
namespace {
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// What one module logger writes while it lives, at debug level and above.
class LogCapture {
 public:
  // `level_` already holds the logger's former level when this body runs, because member
  // initialisers come first; the destructor puts it back.
  explicit LogCapture(std::string_view target) : logger_(base::module_logger(target)) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  // A copy would pop a second sink from the logger when destroyed.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    // Removes the last sink, whichever it is, so captures of one logger must end in the reverse
    // order of their start and nothing else may add a sink in between.
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  // These are formatted lines, with the logger's pattern around the message, which is why the
  // tests search them for a part instead of comparing them whole.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line;
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Reads `logger_`, so it must stay declared after it.
  spdlog::level::level_enum level_ = logger_->level();
  // Holds the latest 64 lines; older ones fall out, so a test that logs more would lose its
  // beginning.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// Compares whole vectors, so the order of the names counts as much as their presence.
TEST(LaunchSetTest, BootstrapSetsAndCompositionCandidatesPerMode) {
  const Names node{"ferrox", "lyrion", "dravik", "kellisar", "grubwick", "ombrel", "kestrum"};
  const Names nest_additions{"corlath", "zelphin", "turvex", "quenmar", "vimble"};
  // Full is the 7 names of Node, the 5 Nest additions and wistrel: 7 + 5 + 1 = 13, the size
  // checked at the end. Nest is the 4 names of Tower with the same 5 additions.
  Names full = node;
  full.insert(full.end(), nest_additions.begin(), nest_additions.end());
  full.push_back("wistrel");
  Names nest{"ferrox", "lyrion", "dravik", "kellisar"};
  nest.insert(nest.end(), nest_additions.begin(), nest_additions.end());

  struct Case {
    NucleusMode mode;
    Names bootstrap;
    Names candidates;
  };
  const Case cases[] = {
      {NucleusMode::Tower, {"ferrox", "lyrion", "dravik", "kellisar"}, {"tower"}},
      {NucleusMode::Node, node, {"tower", "compute"}},
      {NucleusMode::Nest, nest, {"tower", "nest"}},
      // Core is no superset of Tower: it leaves out dravik.
      {NucleusMode::Core, {"ferrox", "lyrion", "kellisar", "corlath", "grubwick", "vimble"}, {}},
      {NucleusMode::Full, full, {"full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(debug_form(c.mode)));
    EXPECT_EQ(bootstrap_launch_set(c.mode), c.bootstrap);
    EXPECT_EQ(composition_candidates(c.mode), c.candidates);
  }
  EXPECT_EQ(bootstrap_launch_set(NucleusMode::Full).size(), 13u);
}

// Covers parsing alone: names come back spelled as in the text ("Ferrox"), since lower-casing and
// filtering belong to resolve_launch_set.
TEST(LaunchManifestTest, ParsesTheLaunchTablesAndFailsAsAWholeOnAWrongShape) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
    std::map<std::string, Names> compositions;
    std::optional<BootOrderConfig> boot_order;
  };
  // `sequence` is required in a boot order, while `strategy` falls back to "sequential" and a
  // composition without `vantles` is an empty list. Unknown keys are ignored. A table may also be
  // written as an array that gives its fields by position: [["lyrion"], "waves", 7] is sequence,
  // strategy and an ignored extra, whereas [] lacks the sequence and fails. One wrong type
  // anywhere among these fields rejects the whole document.
  const Case cases[] = {
      {"empty document", "", true, {}, std::nullopt},
      {"sequence only",
       "[boot_order]\nsequence = [\"Ferrox\", \"lyrion\"]\n",
       true,
       {},
       BootOrderConfig{{"Ferrox", "lyrion"}, "sequential"}},
      {"strategy only", "[boot_order]\nstrategy = \"parallel\"\n", false, {}, std::nullopt},
      {"unknown keys everywhere",
       "title = \"eco\"\n[other]\nx = 1\n[compositions.tower]\ndescription = \"the tower\"\n"
       "[boot_order]\nsequence = []\nstrategy = \"waves\"\nextra = true\n",
       true,
       {{"tower", {}}},
       BootOrderConfig{{}, "waves"}},
      {"number among members",
       "[compositions.tower]\nvantles = [\"ferrox\", 3]\n",
       false,
       {},
       std::nullopt},
      {"members as a string",
       "[compositions.tower]\nvantles = \"ferrox\"\n",
       false,
       {},
       std::nullopt},
      {"compositions as an array", "compositions = [\"tower\"]\n", false, {}, std::nullopt},
      {"boot order as a string", "boot_order = \"ferrox\"\n", false, {}, std::nullopt},
      {"strategy as a number",
       "[boot_order]\nsequence = []\nstrategy = 2\n",
       false,
       {},
       std::nullopt},
      {"array forms",
       "boot_order = [[\"lyrion\"], \"waves\", 7]\n[compositions]\ntower = [[\"A\", \"b\"], 1]\n"
       "nest = []\n",
       true,
       {{"tower", {"A", "b"}}, {"nest", {}}},
       BootOrderConfig{{"lyrion"}, "waves"}},
      {"empty boot order array", "boot_order = []\n", false, {}, std::nullopt},
      {"invalid TOML", "[boot_order]\nsequence = [\"ferrox\"\n", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto manifest = LaunchManifest::parse(c.text);
    // An ASSERT, because the manifest is dereferenced below; a mismatch ends the test and leaves
    // the later cases unrun.
    ASSERT_EQ(static_cast<bool>(manifest), c.ok);
    if (!c.ok) continue;
    std::map<std::string, Names> compositions;
    // Reduces each profile to its names, so the result can be compared with the plain map of the
    // case.
    for (const auto& [name, profile] : manifest->compositions) compositions[name] = profile.vantles;
    EXPECT_EQ(compositions, c.compositions);
    // Compares optionals, so an absent boot order differs from one with an empty sequence.
    EXPECT_EQ(manifest->boot_order, c.boot_order);
  }
}

// A private tree as the working directory, with the manifest variable unset.
class ManifestSearchTest : public ::testing::Test {
 protected:
  // A value inherited from the shell would be taken before the directory search these tests are
  // about.
  void SetUp() override { env_.unset("HALVEX_ECOSYSTEM_MANIFEST"); }

  // Creates root/d0/d1/... with `levels` directories and returns the deepest, so the root is
  // ancestor number `levels` of the result; 0 gives the root itself.
  fs::path nested(int levels) const {
    fs::path dir = root_.path();
    for (int i = 0; i < levels; ++i) dir /= "d" + std::to_string(i);
    fs::create_directories(dir);
    return dir;
  }

  test_env::EnvScope env_;
  test_env::TempDir root_;
};

TEST_F(ManifestSearchTest, SearchesTheWorkingDirectoryAndSevenAncestors) {
  const fs::path manifest = root_.path() / "infra/brackmere/ecosystem_manifest.toml";
  test_env::write_file(manifest, "");
  {
    // From d0/.../d6 the root is the seventh ancestor, the last place searched. One level deeper,
    // in the next block, it is the eighth and out of reach.
    test_env::CurrentDir cwd(nested(7));
    EXPECT_EQ(locate_ecosystem_manifest(), manifest);
  }
  {
    test_env::CurrentDir cwd(nested(8));
    EXPECT_EQ(locate_ecosystem_manifest(), std::nullopt);
  }
}

// A path from the variable comes back exactly as given, here relative, while the directory search
// yields a path under the absolute root. The two forms tell which way a result was found.
TEST_F(ManifestSearchTest, VariableCountsOnlyWhenItNamesARegularFile) {
  test_env::write_file(root_.path() / "mine.toml", "");
  test_env::write_file(root_.path() / "infra/brackmere/ecosystem_manifest.toml", "");
  // The link leads to a regular file and counts as one; the result is the link's path, not its
  // target's.
  fs::create_symlink(root_.path() / "mine.toml", root_.path() / "link.toml");
  test_env::CurrentDir cwd(root_.path());
  const fs::path searched = root_.path() / "infra/brackmere/ecosystem_manifest.toml";

  struct Case {
    std::string value;
    fs::path expected;
  };
  const Case cases[] = {
      {"mine.toml", "mine.toml"},                       // relative, used as given
      {"link.toml", "link.toml"}, {"infra", searched},  // a directory
      {"missing.toml", searched}, {"", searched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The last case sets the variable to "", which is not the same as unsetting it but leads to
    // the same search.
    env_.set("HALVEX_ECOSYSTEM_MANIFEST", c.value);
    EXPECT_EQ(locate_ecosystem_manifest(), c.expected);
  }
}

// resolve_launch_set with the manifest named through the variable (or none at all), and what it
// logs.
class ResolveLaunchSetTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("HALVEX_ECOSYSTEM_MANIFEST"); }

  test_env::EnvScope env_;
  test_env::TempDir root_;
  // Declared after `root_`, so the directory exists when it is entered and this member is
  // destroyed first.
  test_env::CurrentDir cwd_{root_.path()};
};

TEST_F(ResolveLaunchSetTest, WithoutManifestTheBootstrapSetIsUsedSilently) {
  LogCapture log(base::log_targets::kModesNucleusLaunchDiscovery);
  EXPECT_EQ(resolve_launch_set(NucleusMode::Core),
            (Names{"ferrox", "lyrion", "kellisar", "corlath", "grubwick", "vimble"}));
  // The capture records from debug level up, so this rules out debug lines too. A manifest that is
  // found but matches no profile does log one, as the next test shows.
  EXPECT_TRUE(log.lines().empty());
}

// The three sources are tried in order, and one that yields no names gives way to the next.
TEST_F(ResolveLaunchSetTest, BootOrderThenCompositionsThenBootstrap) {
  struct Case {
    const char* label;
    NucleusMode mode;
    const char* manifest;
    Names expected;
    const char* logged;  // a part of the debug output
  };
  // Names are lower-cased and halvex is dropped before counting. In the first case lyrion, ferrox
  // and corlath remain, hence count=3; corlath is not in the Tower set and goes afterwards, and
  // dravik and kellisar follow in bootstrap order. Compositions differ in that they can extend the
  // set: for Node, ferrox and grubwick move to the front, the other bootstrap names follow, and
  // the unknown "extra" lands at the end.
  const Case cases[] = {
      {"boot order reorders, drops halvex and foreign names",
       NucleusMode::Tower,
       "[boot_order]\nsequence = [\"Lyrion\", \"halvex\", \"Ferrox\", \"corlath\"]\n",
       {"lyrion", "ferrox", "dravik", "kellisar"},
       "mode=Tower count=3"},
      {"boot order applies to Core",
       NucleusMode::Core,
       "[boot_order]\nsequence = [\"corlath\", \"ferrox\"]\n",
       {"corlath", "ferrox", "lyrion", "kellisar", "grubwick", "vimble"},
       "strategy=sequential count=2"},
      {"boot order beats compositions",
       NucleusMode::Tower,
       "[boot_order]\nsequence = [\"kellisar\"]\n[compositions.tower]\nvantles = [\"dravik\"]\n",
       {"kellisar", "ferrox", "lyrion", "dravik"},
       "authoritative launch sequence"},
      {"boot order of only HALVEX counts as absent",
       NucleusMode::Tower,
       "[boot_order]\nsequence = [\"HALVEX\"]\n[compositions.tower]\nvantles = [\"kellisar\"]\n",
       {"kellisar", "ferrox", "lyrion", "dravik"},
       "compositions manifest="},
      {"compositions move members first and add unknown ones",
       NucleusMode::Node,
       "[compositions.tower]\nvantles = [\"ferrox\"]\n"
       "[compositions.compute]\nvantles = [\"grubwick\", \"extra\", \"Ferrox\"]\n",
       {"ferrox", "grubwick", "lyrion", "dravik", "kellisar", "ombrel", "kestrum", "extra"},
       "mode=Node count=3"},
      {"extras keep the order the profiles name them",
       NucleusMode::Nest,
       "[compositions.nest]\nvantles = [\"zeta\", \"alpha\", \"vimble\"]\n",
       {"vimble", "ferrox", "lyrion", "dravik", "kellisar", "corlath", "zelphin", "turvex",
        "quenmar", "zeta", "alpha"},
       "count=3"},
      {"only a foreign composition", NucleusMode::Full,
       "[compositions.tower]\nvantles = [\"ferrox\"]\n", bootstrap_launch_set(NucleusMode::Full),
       "no composition profile matched — using bootstrap order"},
      {"composition keys are case-sensitive",
       NucleusMode::Tower,
       "[compositions.Tower]\nvantles = [\"kellisar\"]\n",
       {"ferrox", "lyrion", "dravik", "kellisar"},
       "no composition profile matched"},
      {"Core has no compositions", NucleusMode::Core,
       "[compositions.tower]\nvantles = [\"kellisar\"]\n", bootstrap_launch_set(NucleusMode::Core),
       "no composition profile matched"},
      {"invalid TOML loses a valid boot order",
       NucleusMode::Tower,
       "[boot_order]\nsequence = [\"kellisar\"]\n[broken\n",
       {"ferrox", "lyrion", "dravik", "kellisar"},
       "no composition profile matched"},
  };
  const fs::path manifest = root_.path() / "manifest.toml";
  // Set once for all cases; the file behind it is rewritten each time, so resolve_launch_set has
  // to read it anew on every call.
  env_.set("HALVEX_ECOSYSTEM_MANIFEST", manifest.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_env::write_file(manifest, c.manifest);
    // Built anew per case, so a line logged by an earlier case cannot satisfy this one.
    LogCapture log(base::log_targets::kModesNucleusLaunchDiscovery);
    EXPECT_EQ(resolve_launch_set(c.mode), c.expected);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

// Names are joined to directories by resolve_vantle_binary, so one holding a slash would point
// somewhere else. Such names are left out with a log line, and the rest of the list still applies.
TEST_F(ResolveLaunchSetTest, ManifestNamesMustBePlainAndAreLaunchedOnce) {
  const fs::path manifest = root_.path() / "manifest.toml";
  env_.set("HALVEX_ECOSYSTEM_MANIFEST", manifest.string());
  {
    test_env::write_file(manifest,
                         "[boot_order]\nsequence = [\"../../bin/sh\", \"Lyrion\", \"lyrion\", "
                         "\"fer rox\", \"ferrox\", \"LYRION\"]\n");
    LogCapture log(base::log_targets::kModesNucleusLaunchDiscovery);
    EXPECT_EQ(resolve_launch_set(NucleusMode::Tower),
              (Names{"lyrion", "ferrox", "dravik", "kellisar"}));
    const std::string text = log.text();
    EXPECT_NE(text.find("\"../../bin/sh\": not a plain vantle name"), std::string::npos) << text;
    EXPECT_NE(text.find("\"fer rox\": not a plain vantle name"), std::string::npos) << text;
    // Of six names two are refused, and the three spellings of lyrion become one, which leaves
    // lyrion and ferrox.
    EXPECT_NE(text.find("mode=Tower count=2"), std::string::npos) << text;
  }
  {
    // "x/y" and the empty name are dropped and "Extra" and "extra" merge, so a single name is
    // added to the full set.
    test_env::write_file(manifest,
                         "[compositions.full]\nvantles = [\"x/y\", \"Extra\", \"extra\", \"\"]\n");
    Names expected = bootstrap_launch_set(NucleusMode::Full);
    expected.push_back("extra");
    EXPECT_EQ(resolve_launch_set(NucleusMode::Full), expected);
  }
}

// Executable search from a working directory two levels below a private root (so that
// "../../verovorIre" stays inside it), with only the variables a case sets.
class BinaryResolutionTest : public ::testing::Test {
 protected:
  // PATH is cleared as well, or a ferrox installed on the host could be found.
  void SetUp() override {
    for (const char* name : {"NORVANE_DUVIDAV_BIN", "HALVEX_DUVIDAV_BIN_DIR", "PATH"}) {
      env_.unset(name);
    }
    fs::create_directories(work_);
  }

  // An executable (or, with `mode`, any file) at a path relative to the working directory.
  void place(const fs::path& relative, mode_t mode = 0755) {
    const fs::path path = work_ / relative;
    test_env::write_file(path, "#!/bin/sh\n");
    // Sets exactly these bits, whatever the umask gave the new file, so 0644 and 0600 really lack
    // the execute bit.
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
  }

  test_env::EnvScope env_;
  test_env::TempDir root_;
  // Initialised from `root_`, so it must stay declared after it.
  fs::path work_ = root_.path() / "a/b";
};

TEST_F(BinaryResolutionTest, SearchOrderFirstHitWins) {
  // The name depends on the machine running the test, so the expected paths are built from it and
  // not written out.
  const std::string arch(host::target_arch_name());
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, mode_t>> files;
    // For the three variables, no value means unset, while "" means set but empty; the search
    // treats the two differently.
    std::optional<std::string> norvane;
    std::optional<std::string> halvex_dir;
    std::optional<std::string> path_var;
    std::optional<std::string> expected;  // none: not found
  };
  // Most cases place a file the search must reach and often a rival it must not prefer. Once
  // NORVANE_DUVIDAV_BIN is set, HALVEX_DUVIDAV_BIN_DIR is not consulted, even if the first yields
  // nothing. Set to "", it tests vantles/ferrox and then ferrox in the working directory, ahead of
  // verovorIre. A file without an execute bit is passed over and the search goes on. In "PATH only
  // tests DIR/NAME" bin/ferrox is a directory, which is no hit although it can be entered, so bin2
  // supplies the result.
  const Case cases[] = {
      {"env vantles before env dir",
       {{"env/vantles/ferrox", 0755}, {"env/ferrox", 0755}},
       "env",
       std::nullopt,
       std::nullopt,
       "env/vantles/ferrox"},
      {"only NORVANE_DUVIDAV_BIN is used",
       {{"other/ferrox", 0755}},
       "env",
       "other",
       std::nullopt,
       std::nullopt},
      {"HALVEX_DUVIDAV_BIN_DIR when alone",
       {{"other/ferrox", 0755}},
       std::nullopt,
       "other",
       std::nullopt,
       "other/ferrox"},
      {"empty env dir tests vantles/NAME then NAME",
       {{"ferrox", 0755}, {"verovorIre/ferrox", 0755}},
       "",
       std::nullopt,
       std::nullopt,
       "ferrox"},
      {"verovorIre before PATH",
       {{"verovorIre/ferrox", 0755}, {"bin/ferrox", 0755}},
       std::nullopt,
       std::nullopt,
       "bin",
       "verovorIre/ferrox"},
      {"own sub-directory",
       {{"verovorIre/ferrox/ferrox", 0755}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "verovorIre/ferrox/ferrox"},
      {"architecture directory",
       {{"verovorIre/optimized/" + arch + "/ferrox", 0755}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "verovorIre/optimized/" + arch + "/ferrox"},
      {"two levels up",
       {{"../../verovorIre/vantles/ferrox", 0755}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "../../verovorIre/vantles/ferrox"},
      {"livespore stick",
       {{"livespore-usb/" + arch + "/vantles/ferrox", 0755}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "livespore-usb/" + arch + "/vantles/ferrox"},
      {"no execute bit is skipped",
       {{"verovorIre/ferrox", 0644}, {"livespore-usb/vantles/ferrox", 0750}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "livespore-usb/vantles/ferrox"},
      {"no execute bit anywhere",
       {{"verovorIre/ferrox", 0600}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"PATH only tests DIR/NAME",
       {{"bin/ferrox/ferrox", 0755}, {"bin2/ferrox", 0755}},
       std::nullopt,
       std::nullopt,
       "bin:bin2",
       "bin2/ferrox"},
      {"empty PATH entry is the working directory",
       {{"ferrox", 0755}, {"bin2/ferrox", 0755}},
       std::nullopt,
       std::nullopt,
       "bin1::bin2",
       "ferrox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Files from the previous case would otherwise be found first. `work_` goes with the tree and
    // must be back before it becomes the working directory.
    fs::remove_all(root_.path());
    fs::create_directories(work_);
    for (const auto& [file, mode] : c.files) place(file, mode);
    // All three are passed for each case, the absent ones included, so no setting carries over
    // from the case before.
    env_.put("NORVANE_DUVIDAV_BIN", c.norvane);
    env_.put("HALVEX_DUVIDAV_BIN_DIR", c.halvex_dir);
    env_.put("PATH", c.path_var);
    test_env::CurrentDir cwd(work_);

    const auto found = resolve_vantle_binary({"ferrox"});
    if (c.expected) {
      // Guards the at() below, which would throw on a missing key.
      ASSERT_EQ(found.count("ferrox"), 1u);
      // Paths compare by spelling, so the result must stay relative and without a leading "./".
      EXPECT_EQ(found.at("ferrox"), fs::path(*c.expected));
    } else {
      EXPECT_TRUE(found.empty());
    }
  }
}

TEST_F(BinaryResolutionTest, LinksNamesAndMissingVantles) {
  place("verovorIre/real-lyrion");
  // Lies where joining "sub/ferrox" to ../../verovorIre would lead, so a name with a slash has
  // something to hit if it is not refused.
  place("../../verovorIre/sub/ferrox");
  // A relative link target is resolved from the link's own directory, so this one leads to
  // verovorIre/real-lyrion.
  fs::create_symlink("real-lyrion", work_ / "verovorIre/lyrion");
  fs::create_symlink("nowhere", work_ / "verovorIre/kellisar");
  test_env::CurrentDir cwd(work_);

  {
    LogCapture log(base::log_targets::kModesNucleusProcs);
    // lyrion is asked for twice and still gives one entry, since the result is keyed by name.
    const auto found = resolve_vantle_binary({"lyrion", "kellisar", "lyrion", "sub/ferrox"});
    // A link to an executable counts; a dangling one does not; a name with "/" is no vantle name
    // even where such a path exists.
    ASSERT_EQ(found.size(), 1u);
    // The link's own path is returned, not that of the file it leads to.
    EXPECT_EQ(found.at("lyrion"), fs::path("verovorIre/lyrion"));
    const auto lines = log.lines();
    // One line for each name not found, in the order asked, and none for lyrion. The ASSERT
    // protects the indexing below.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_NE(lines[0].find("Binary not found for kellisar"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Binary not found for sub/ferrox"), std::string::npos) << lines[1];
  }
  {
    LogCapture log(base::log_targets::kModesNucleusProcs);
    // An empty request is not a failed search, so it must log nothing.
    EXPECT_TRUE(resolve_vantle_binary({}).empty());
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace halvex::cli
