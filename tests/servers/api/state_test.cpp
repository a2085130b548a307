// The API's configuration from the environment and the construction of its shared state.

#include "servers/api/state.hpp"

#include "api_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

namespace halvex::api {
namespace {

TEST(ApiConfigFromEnv, StandaloneOnlyForTheExactWord) {
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{{"true", true},
                                                                                 {"True", false},
                                                                                 {"TRUE", false},
                                                                                 {"1", false},
                                                                                 {"yes", false},
                                                                                 {"", false}}) {
    EnvSnapshot env{{"HALVEX_STANDALONE_MODE", value}, {"HALVEX_API_SOCKET", "/x"}};
    EXPECT_EQ(ApiConfig::from_snapshot(env, "f").standalone_mode, expected) << value;
  }
  EXPECT_FALSE(ApiConfig::from_snapshot({{"HALVEX_API_SOCKET", "/x"}}, "f").standalone_mode);
}

TEST(ApiConfigFromEnv, SocketPathPrecedence) {
  test_support::TempDir dir;
  test_env::EnvScope socket_dir;
  socket_dir.set("HALVEX_SOCKET_DIR", dir.path().string());
  test_env::EnvScope vantle_socket;
  vantle_socket.unset("VANTLE_SOCKET");

  EXPECT_EQ(ApiConfig::from_snapshot(
                {{"HALVEX_API_SOCKET_PATH", "/a.sock"}, {"HALVEX_API_SOCKET", "/b.sock"}}, "f")
                .socket_path,
            "/a.sock");
  EXPECT_EQ(ApiConfig::from_snapshot({{"HALVEX_API_SOCKET_PATH", ""}}, "f").socket_path, "");
  EXPECT_EQ(ApiConfig::from_snapshot({{"HALVEX_API_SOCKET", "/b.sock"}}, "f").socket_path,
            "/b.sock");
  // The API's own family names the default socket and stays the API's family, whatever family
  // the environment names.
  const ApiConfig own =
      ApiConfig::from_snapshot({{"FAMILY_ID", "g"}, {"HALVEX_FAMILY_ID", "h"}}, "f");
  EXPECT_EQ(own.socket_path, dir.path() / "halvex-api-f.sock");
  EXPECT_EQ(own.family_id, "f");
  EXPECT_EQ(ApiConfig::from_snapshot({{"HALVEX_FAMILY_ID", "h"}}, "").socket_path,
            dir.path() / "halvex-api-.sock");
  // A ".jsonrpc.sock" twin beside the default takes its place.
  std::ofstream(dir.path() / "halvex-api-f.jsonrpc.sock") << "";
  EXPECT_EQ(ApiConfig::from_snapshot({}, "f").socket_path,
            dir.path() / "halvex-api-f.jsonrpc.sock");
}

TEST(ApiStateMake, CreatesTheGenomeStoreOrFailsWithItsError) {
  test_support::TempDir dir;
  {
    test_env::EnvScope data;
    data.set("XDG_DATA_HOME", dir.file("data"));
    auto state = ApiState::make(ApiConfig{"/x.sock", true, "f"});
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/halvex/genomes"));
    EXPECT_TRUE(state->config.standalone_mode);
    EXPECT_EQ(state->genome_factory->storage_dir(), dir.path() / "data/halvex/genomes");
    EXPECT_EQ(state->event_broadcaster.capacity(), 1024u);

    // A fresh state's discovery finds nothing.
    boost::asio::io_context io;
    auto all = test_support::run(io, state->discovery->discover_all());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
  }
  {
    // A regular file where the store should be is accepted as it is.
    std::filesystem::create_directories(dir.path() / "file/halvex");
    std::ofstream(dir.path() / "file/halvex/genomes") << "";
    test_env::EnvScope data;
    data.set("XDG_DATA_HOME", dir.file("file"));
    EXPECT_TRUE(ApiState::make(ApiConfig{}));
  }
  {
    // A store that cannot be created: a file stands where a directory must be.
    std::ofstream(dir.path() / "blocked") << "";
    test_env::EnvScope data;
    data.set("XDG_DATA_HOME", dir.file("blocked"));
    auto state = ApiState::make(ApiConfig{});
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), "Configuration error: genome storage I/O: Not a directory");
  }
}

}  // namespace
}  // namespace halvex::api
