#pragma once

// What the family tests share: the skip when namespaces cannot be made, and the scripts of the
// stand-in vantles that play each gate's providers.

#include "family/family_harness.hpp"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support::family {

// Skips the test, with the reason, when a family cannot be made here.
#define HALVEX_SKIP_WITHOUT_FAMILY(...)                                                     \
  do {                                                                                      \
    if (const auto why = ::halvex::test_support::family::family_unavailable(__VA_ARGS__)) { \
      GTEST_SKIP() << *why;                                                                 \
    }                                                                                       \
  } while (false)

// A stand-in ferrox whose signatures name the gate it runs on, so that an answer shows which
// gate's provider made it.
boost::json::value signer_script(const std::string& gate);

// Starts the gate with a signer of its own and a discovery vantle, started with
// `discovery_args` and `discovery_script`, without which the gate's start would wait for one.
void start_signing_gate(Family& family, const std::string& gate,
                        const std::vector<std::string>& discovery_args = {},
                        const std::optional<boost::json::value>& discovery_script = std::nullopt);

// The port of the mesh, on which a peer of the collective is probed when its address names none.
inline constexpr int kMeshPort = 8080;

// The arguments with which a gate's mesh vantle answers HTTP JSON-RPC on the gate's address and
// the mesh port, where the other gates probe it.
std::vector<std::string> mesh_port_args(const Family& family, const std::string& gate);

// A mesh vantle's script that reports its gate's figures: one GPU, memory, cores and load.
boost::json::value mesh_figures(const std::string& gpu, int vram_mb, int ram_gb, int cores,
                                double load);

// A discovery vantle's script that names `peers` by their addresses alone.
boost::json::value mesh_peers(const Family& family, const std::vector<std::string>& peers);

// The params of a capability.call of crypto.sign, for `gate` when not empty.
boost::json::value sign_call(const std::string& gate = {});

// The error a gate answers for a handler's failure `message`.
boost::json::value internal_error(const std::string& message);

// Registers each of `gates` with `at` by its endpoint over the bridge; fails the test when one
// is refused.
void register_gates(const Family& family, const std::string& at,
                    const std::vector<std::string>& gates);

}  // namespace halvex::test_support::family
