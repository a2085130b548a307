#include "host/neural_api_socket.hpp"

#include "host/path_env_fixture.hpp"
#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::write_file;

class NeuralApiSocketTest : public path_env::PathEnvTest {};

TEST_F(NeuralApiSocketTest, NeuralApiSocketPathTakesTheFirstExistingCandidate) {
  const fs::path runtime = tmp_.path() / "run";
  env_.set("HALVEX_SOCKET_DIR", runtime.string());
  const std::string family = "f-" + tmp_.path().filename().string();
  const fs::path explicit_path = tmp_.path() / "explicit.sock";
  const fs::path from_env = tmp_.path() / "env.sock";
  const fs::path in_runtime = runtime / ("neural-api-" + family + ".sock");

  if (!fs::exists("/tmp/vellix/neural-api.sock")) {
    EXPECT_EQ(neural_api_socket_path(family, explicit_path), std::nullopt);
  }

  write_file(in_runtime, "");
  EXPECT_EQ(neural_api_socket_path(family, explicit_path), in_runtime);

  // A missing explicit path still lets the environment's socket through.
  env_.set("NEURAL_API_SOCKET", from_env.string());
  write_file(from_env, "");
  EXPECT_EQ(neural_api_socket_path(family, explicit_path), from_env);

  write_file(explicit_path, "");
  EXPECT_EQ(neural_api_socket_path(family, explicit_path), explicit_path);
}

TEST_F(NeuralApiSocketTest, NeuralApiSocketPathKeepsTheFamilyIdInsideTheFileName) {
  const fs::path runtime = tmp_.path() / "run";
  env_.set("HALVEX_SOCKET_DIR", runtime.string());
  // "neural-api-" + "/../../outside" would lead out of the runtime directory.
  fs::create_directories(runtime / "neural-api-");
  write_file(tmp_.path() / "outside.sock", "");
  EXPECT_EQ(neural_api_socket_path("/../../outside", std::nullopt), std::nullopt);
}

// Every command and task reaches a Neural API server as a client of its own server, and counts
// its socket as the user's word only when a flag gave it or NEURAL_API_SOCKET names it.
TEST_F(NeuralApiSocketTest, TheEndpointOfANeuralApiServerIsTheUsersWordOnlyWhenTheyNamedIt) {
  const fs::path named = tmp_.path() / "named.sock";
  const fs::path derived = tmp_.path() / "neural-api-f.sock";
  env_.set("NEURAL_API_SOCKET", named.string());
  struct Case {
    fs::path socket;
    bool given_by_flag;
    bool named_by_user;
  };
  for (const Case& c : {Case{derived, false, false}, Case{derived, true, true},
                        Case{named, false, true}, Case{named, true, true}}) {
    SCOPED_TRACE(c.socket.string() + (c.given_by_flag ? " given" : ""));
    const types::TransportEndpoint endpoint = neural_api_endpoint(c.socket, c.given_by_flag);
    EXPECT_EQ(endpoint.to_uri(), "unix://" + c.socket.string());
    EXPECT_TRUE(endpoint.reaches_own_server);
    EXPECT_EQ(endpoint.named_by_user, c.named_by_user);
  }
  EXPECT_EQ(neural_api_endpoint(std::string("\0gate", 5)).to_uri(), "abstract://@gate");
}

// A vantle may be named anything but what the gate's own names reserve: "neural-api" and every
// name whose socket would be taken for a Neural API server's.
TEST(ReservedVantleName, OnlyNamesThatNameANeuralApiSocketAreReserved) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {
      {"neural-api", true},
      {"my-neural-api-x", true},
      {"halvex-neural", true},
      {"halvex-neural-2", true},
      {"neural", false},
      {"neuralnet", false},
      {"neural_api", false},
      {"Neural-API", false},
      {"halvex", false},
      {"lyrion", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = reserved_vantle_name_problem(c.name);
    if (c.reserved) {
      EXPECT_EQ(problem,
                fmt::format("Vantle name '{}' is reserved for this gate's own Neural API", c.name));
    } else {
      EXPECT_EQ(problem, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace halvex::host
