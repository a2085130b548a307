// The model cache across hosts: a model registered on gate b, whose storage vantle keeps the
// family's model records and answers on b's address, is resolved by gate a over the network as
// a model of the remote gate b; with b cut off, a finds it nowhere.

#include "family/family_test.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::test_support::family {
namespace {

using namespace std::chrono_literals;

// The port on which b's storage vantle answers the other gates.
constexpr int kStoragePort = 9300;

TEST(ModelCache, AModelRegisteredOnBIsResolvedByAAsBsUntilBIsCutOff) {
  HALVEX_SKIP_WITHOUT_FAMILY();
  Family family({"a", "b"});
  const std::string storage_address = fmt::format("{}:{}", family.address("b"), kStoragePort);
  family.start_standin("b", "corlath", std::nullopt, {"--listen", storage_address});
  const std::filesystem::path model = family.gate_dir("b") / "model";
  std::filesystem::create_directories(model);
  std::ofstream(model / "model.safetensors") << "weights";

  const auto model_cache = [&](const std::string& gate, std::vector<std::string> args,
                               EnvChanges storage) {
    args.insert(args.begin(), {built_executable("halvex").value().string(), "model-cache"});
    storage.emplace_back("SPDLOG_LEVEL", "off");
    return family.run_in(gate, std::move(args), family.gate_env(gate, std::move(storage)), 120s);
  };
  const CompletedRun registered =
      model_cache("b", {"register", "org/m", model.string()},
                  {{"CORLATH_SOCKET", family.vantle_socket("b", "corlath")}});
  ASSERT_EQ(registered.status.code, 0) << registered.out << registered.err;
  ASSERT_NE(registered.out.find("  Registered successfully.\n"), std::string::npos)
      << registered.out;

  // a has no storage vantle of its own: it reaches b's over the network.
  const EnvChanges over_the_network = {{"CORLATH_SOCKET", std::nullopt},
                                       {"CORLATH_TCP", storage_address}};
  const CompletedRun resolved = model_cache("a", {"resolve", "org/m"}, over_the_network);
  ASSERT_EQ(resolved.status.code, 0) << resolved.out << resolved.err;
  for (const char* line : {"  FOUND (remote gate)\n", "    Gate:   b\n",
                           "    Transfer needed: Use mesh discovery to fetch from b\n"}) {
    EXPECT_NE(resolved.out.find(line), std::string::npos) << line << resolved.out;
  }

  family.partition("b");
  const CompletedRun cut_off = model_cache("a", {"resolve", "org/m"}, over_the_network);
  ASSERT_EQ(cut_off.status.code, 0) << cut_off.out << cut_off.err;
  EXPECT_NE(cut_off.out.find("  NOT FOUND in local cache or mesh.\n"), std::string::npos)
      << cut_off.out;
}

}  // namespace
}  // namespace halvex::test_support::family
