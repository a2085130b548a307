// Provider lookup from the run's environment: which of the two entries wins, what counts as an
// existing socket path, and that nothing but the context's own map is read.

#include "graph/neural_executor/provider_lookup.hpp"

#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvex::neural_executor {
namespace {

TEST(ProviderLookupTest, SocketEntryWinsOnlyWhenSomethingIsThere) {
  test_support::TempDir dir;
  const std::string file = dir.file("ferrox.sock");
  std::ofstream(file) << "";
  const std::string missing = dir.file("missing.sock");
  const std::string endpoint = "tcp://127.0.0.1:1";
  test_env::EnvScope process_env;
  process_env.set("SECURITY_ENDPOINT", "from-the-process");

  struct Case {
    const char* label;
    ExecutionContext::Env env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"existing socket path before the endpoint",
       {{"SECURITY_SOCKET", file}, {"SECURITY_ENDPOINT", endpoint}},
       file},
      {"a directory counts as existing",
       {{"SECURITY_SOCKET", dir.path().string()}},
       dir.path().string()},
      {"missing socket path: the endpoint as it stands",
       {{"SECURITY_SOCKET", missing}, {"SECURITY_ENDPOINT", endpoint}},
       endpoint},
      {"empty socket path: the endpoint",
       {{"SECURITY_SOCKET", ""}, {"SECURITY_ENDPOINT", "x"}},
       "x"},
      {"missing socket path alone is no provider", {{"SECURITY_SOCKET", missing}}, std::nullopt},
      {"keys are matched exactly",
       {{"security_SOCKET", file}, {"Security_Endpoint", endpoint}},
       std::nullopt},
      // The process environment set above is never read.
      {"nothing in the run's environment", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto context = ExecutionContext::make(c.env);
    boost::asio::io_context io;
    EXPECT_EQ(test_support::run(io, find_capability_provider(context, "security")), c.expected);
  }

  // The key stem is the capability upper-cased.
  const auto context = ExecutionContext::make({{"CRYPTO_ENDPOINT", endpoint}});
  boost::asio::io_context io;
  EXPECT_EQ(test_support::run(io, find_capability_provider(context, "crypto")), endpoint);
}

}  // namespace
}  // namespace halvex::neural_executor
