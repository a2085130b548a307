/*
 * Checks how gate records, snapshots and compute entries are read from JSON, and how compute data
 * and bond types are turned back into text. Most gate cases start from one valid object and alter
 * a single member, so a refusal can be put down to that member. The gate, snapshot and bond type
 * readers give a result that tests as a bool and holds either the record or an error message, so
 * the tests check it before looking inside.
 */
#include "types/daroruradu.hpp"

#include "types/types_test_support.hpp"

#include <boost/json/value_from.hpp>

#include <gtest/gtest.h>

#include <string>

namespace halvex::types {
namespace {

using types_testing::parsed;

// A gate object in which one member can be replaced (or, with an empty value, left out).
std::string gate_text(const std::string& member = "", const std::string& value = "") {
  const std::pair<std::string, std::string> members[] = {
      {"gate_id", R"("g1")"},
      {"address", R"("local")"},
      {"is_local", "true"},
      {"vantles", R"([{"name":"ferrox","healthy":true}])"},
      {"compute", R"({"gpus":[{"name":"A","vram_mb":8192,"gate_id":"g1"}],"ram_gb":16,)"
                  R"("cpu_cores":8})"},
      {"models", R"(["m1"])"},
      {"load", "0.25"},
      {"reachable", "true"},
      {"bond_type", R"("Covalent")"},
  };
  std::string out = "{";
  for (const auto& [name, text] : members) {
    // An empty value picks the empty text here and the next check drops the member. A member name
    // that matches nothing, as with the defaults, gives the full object, so a misspelt name in a
    // test would quietly leave the gate valid.
    const std::string& used = name == member ? value : text;
    if (used.empty()) continue;
    // Only the opening brace is in place before the first written member, so a size above 1 means
    // a comma is due. Testing the size and not the index stays right when gate_id, the first
    // member, is left out.
    if (out.size() > 1) out.push_back(',');
    // The value goes in as raw JSON, so a string has to bring its own quotes.
    out += "\"" + name + "\":" + used;
  }
  return out + "}";
}

TEST(DaroruraduRecords, AGateReadsByNameAndRefusesBadMembers) {
  const auto gate = read_gate_info(parsed(gate_text()));
  ASSERT_TRUE(gate) << gate.error().message;
  EXPECT_EQ(gate->gate_id, "g1");
  EXPECT_TRUE(gate->is_local);
  ASSERT_EQ(gate->vantles.size(), 1u);
  // The template's vantle has no version member, which an object entry may omit.
  EXPECT_EQ(gate->vantles[0].version, std::nullopt);
  EXPECT_EQ(gate->compute.gpus.at(0).vram_mb, 8192u);
  EXPECT_EQ(gate->load, 0.25);
  EXPECT_EQ(gate->bond_type, BondType::Covalent);

  // An extra member is skipped.
  auto extra = parsed(gate_text());
  extra.as_object()["os"] = boost::json::array{1, "x"};
  EXPECT_TRUE(read_gate_info(extra));

  // Load takes the whole number 1, yet ram_gb refuses 16.0, -1 and "16". A vantle in array form
  // needs its third element even when that is null, though the object form may omit version. A
  // bond type is either the exact word or an object with that word as its one key and null as its
  // value.
  const struct {
    const char* member;
    const char* value;  // "" leaves the member out
    bool reads;
  } cases[] = {
      {"bond_type", "", false},
      {"models", "null", false},
      {"load", "1", true},
      {"load", "null", false},
      {"load", R"("0.5")", false},
      {"compute", R"({"gpus":[],"ram_gb":16.0,"cpu_cores":8})", false},
      {"compute", R"({"gpus":[],"ram_gb":-1,"cpu_cores":8})", false},
      {"compute", R"({"gpus":[],"ram_gb":"16","cpu_cores":8})", false},
      {"compute", R"({"gpus":[],"ram_gb":16,"cpu_cores":8})", true},
      {"vantles", R"([{"name":"v","healthy":true,"version":null}])", true},
      {"vantles", R"([{"name":"v","healthy":true,"version":3}])", false},
      {"vantles", R"([["v",true]])", false},
      {"vantles", R"([["v",true,null]])", true},
      {"vantles", R"([["v",true,"1.2"]])", true},
      {"bond_type", R"("Weak")", true},
      {"bond_type", R"({"Weak":null})", true},
      {"bond_type", R"("weak")", false},
      {"bond_type", R"({"Weak":1})", false},
      {"bond_type", "{}", false},
      {"bond_type", R"({"Weak":null,"Ionic":null})", false},
      {"bond_type", R"(["Weak"])", false},
      {"bond_type", "null", false},
  };
  for (const auto& c : cases) {
    const auto read = read_gate_info(parsed(gate_text(c.member, c.value)));
    EXPECT_EQ(static_cast<bool>(read), c.reads) << c.member << " = " << c.value;
  }
  // The table shows only whether a text reads; these three check what was read from the less usual
  // forms.
  EXPECT_EQ(read_gate_info(parsed(gate_text("load", "1")))->load, 1.0);
  EXPECT_EQ(read_gate_info(parsed(gate_text("bond_type", R"({"Weak":null})")))->bond_type,
            BondType::Weak);
  EXPECT_EQ(
      read_gate_info(parsed(gate_text("vantles", R"([["v",true,"1.2"]])")))->vantles[0].version,
      "1.2");
}

TEST(DaroruraduRecords, ArrayFormsMustHoldEveryMember) {
  // The closing bracket is left off so that the same nine elements can be closed as they are or
  // given a tenth.
  const std::string nine =
      R"(["g2","10.0.0.2",false,[],{"gpus":[],"ram_gb":0,"cpu_cores":0},[],0.0,false,"Ionic")";
  const auto gate = read_gate_info(parsed(nine + "]"));
  ASSERT_TRUE(gate) << gate.error().message;
  EXPECT_EQ(gate->address, "10.0.0.2");
  EXPECT_EQ(gate->bond_type, BondType::Ionic);
  EXPECT_FALSE(read_gate_info(parsed(nine + ",1]")));
  // Eight elements, with the bond type missing from the end.
  EXPECT_FALSE(read_gate_info(
      parsed(R"(["g2","a",false,[],{"gpus":[],"ram_gb":0,"cpu_cores":0},[],0.0,false])")));
  EXPECT_FALSE(read_gate_info(parsed(R"("g2")")));
}

TEST(DaroruraduRecords, AnEmptySnapshotReadsAndANestedFaultFailsTheWhole) {
  const char* empty =
      R"({"gates":[],"snapshot_at":"t","family_id":"fam","collective":{"total_gpus":0,"gpus":[],)"
      R"("total_ram_gb":0,"total_models":0,"models":[],"capabilities":[]}})";
  const auto state = read_plasmodium_state(parsed(empty));
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->family_id, "fam");
  EXPECT_TRUE(state->gates.empty());

  // The fault sits two levels down, in one gate's bond type. The message must still contain the
  // refused word, so the snapshot reader has to pass the inner detail on.
  auto broken = parsed(empty);
  broken.as_object()["gates"] = boost::json::array{parsed(gate_text("bond_type", R"("weak")"))};
  const auto refused = read_plasmodium_state(broken);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("weak"), std::string::npos) << refused.error().message;
}

TEST(DaroruraduRecords, ComputeEntriesAreCreditedToTheAnsweringGate) {
  // An unusable vram_mb, whether absent, negative, fractional or a string, costs only the amount,
  // which becomes 0. A name that is not a string, or an entry that is not an object, drops the
  // entry.
  const struct {
    const char* entry;
    bool kept;
    std::uint64_t vram_mb;
  } cases[] = {
      {R"({"name":"A","vram_mb":8192,"gate_id":"other"})", true, 8192},
      {R"({"name":"A"})", true, 0},
      {R"({"name":"A","vram_mb":-1})", true, 0},
      {R"({"name":"A","vram_mb":8192.5})", true, 0},
      {R"({"name":"A","vram_mb":"8192"})", true, 0},
      {R"({"name":7,"vram_mb":1})", false, 0},
      {R"(["A",1,"g"])", false, 0},
  };
  for (const auto& c : cases) {
    const auto gpu = gpu_from_compute_entry(parsed(c.entry), "g9");
    ASSERT_EQ(gpu.has_value(), c.kept) << c.entry;
    if (!gpu) continue;
    EXPECT_EQ(gpu->vram_mb, c.vram_mb) << c.entry;
    // The gate passed as the second argument wins, even over the first row's own gate_id of
    // "other".
    EXPECT_EQ(gpu->gate_id, "g9");
  }
}

TEST(DaroruraduRecords, BondTypesHaveAJsonWordAndADisplayWord) {
  EXPECT_EQ(display_name(BondType::Metallic), "metallic");
  EXPECT_EQ(as_str(BondType::Metallic), "Metallic");
  const auto unknown = read_bond_type(parsed(R"("Polar")"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("`Weak`"), std::string::npos);
}

TEST(DaroruraduRecords, ComputeWritesGpusInOrder) {
  // Boost.JSON compares objects without regard to member order but arrays by position, so this
  // fixes the order of the GPUs and not that of the members.
  const ComputeInfo info{{{"A", 8192, "g1"}, {"B", 0, "g1"}}, 16, 8};
  EXPECT_EQ(boost::json::value_from(info),
            parsed(R"({"cpu_cores":8,"gpus":[{"gate_id":"g1","name":"A","vram_mb":8192},)"
                   R"({"gate_id":"g1","name":"B","vram_mb":0}],"ram_gb":16})"));
}

}  // namespace
}  // namespace halvex::types
