/*
 * Checks what SocketRegistry::parse accepts and what it refuses. One test feeds it well-formed
 * documents, written as objects and as positional arrays, and compares the version and every entry
 * with expected values. The other runs through a table of texts that must all fail. The tests
 * share no state.
 */
#include "core/socket_discovery/internal/socket_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::core::socket_discovery {
namespace {

TEST(SocketRegistryParse, DefaultsAndEveryMember) {
  // Blanks around the document are allowed, and a missing version reads as "1.0".
  auto minimal = SocketRegistry::parse(R"(  {"entries": []}  )");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(minimal->version, "1.0");
  EXPECT_TRUE(minimal->entries.empty());

  // Members without a counterpart in the compared values ("encryption", "host", "note") must not
  // fail the parse. The numbers are the largest that 32 and 64 unsigned bits hold;
  // 18446744073709551615 would lose its last digits if it passed through a double.
  auto full = SocketRegistry::parse(R"({
    "encryption": "/run/x/ferrox.sock",
    "version": "2",
    "entries": [
      {"vantle": "ferrox", "socket": "/a.sock"},
      {"vantle": "Ferrox", "socket": "/b.sock", "capabilities": ["crypto", "security"],
       "pid": 4294967295, "updated_at": 18446744073709551615, "host": "gate-1", "note": null},
      {"vantle": "ferrox", "socket": "/c.sock", "pid": null, "updated_at": null},
      ["lyrion", "/d.sock"]
    ]
  })");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->version, "2");
  ASSERT_EQ(full->entries.size(), 4u);
  // Entries keep document order and the case of their names, and the same name may come more than
  // once.
  EXPECT_EQ(full->entries[0], (SocketRegistryEntry{"ferrox", "/a.sock", {}, {}, {}}));
  EXPECT_EQ(full->entries[1],
            (SocketRegistryEntry{
                "Ferrox", "/b.sock", {"crypto", "security"}, 4294967295u, 18446744073709551615u}));
  EXPECT_EQ(full->entries[2], (SocketRegistryEntry{"ferrox", "/c.sock", {}, {}, {}}));
  EXPECT_EQ(full->entries[3], (SocketRegistryEntry{"lyrion", "/d.sock", {}, {}, {}}));

  // Positions stand for members here: version, then entries; in an entry vantle, socket,
  // capabilities, pid. The fifth, updated_at, is left out and reads as nullopt.
  auto as_array = SocketRegistry::parse(R"(["1.1", [["corlath", "/e.sock", ["storage"], 7]]])");
  ASSERT_TRUE(as_array) << as_array.error().message;
  EXPECT_EQ(as_array->version, "1.1");
  ASSERT_EQ(as_array->entries.size(), 1u);
  EXPECT_EQ(as_array->entries[0],
            (SocketRegistryEntry{"corlath", "/e.sock", {"storage"}, 7u, std::nullopt}));
}

TEST(SocketRegistryParse, OneFaultRejectsTheWholeFile) {
  // Several cases sit just past an accepted one: pid 4294967296 is one more than the maximum, 12.0
  // and 1e3 are whole numbers in a form that is refused, and null is refused for capabilities
  // though pid may be null.
  const char* cases[] = {
      "",
      "   ",
      "[]",
      "42",
      R"({"version": "1.0"})",
      R"({"entries": {}})",
      R"({"entries": null})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock"}, {"vantle": "lyrion"}]})",
      R"({"entries": [{"socket": "/a.sock"}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": 5}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock", "pid": -1}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock", "pid": 4294967296}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock", "pid": 12.0}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock", "updated_at": -5}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock", "updated_at": 1e3}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock", "capabilities": null}]})",
      R"({"entries": [{"vantle": "ferrox", "socket": "/a.sock", "capabilities": ["a", 1]}]})",
      R"({"entries": [{"vantle": null, "socket": "/a.sock"}]})",
      R"({"version": 2, "entries": []})",
      R"({"version": null, "entries": []})",
      R"({"entries": [], "entries": []})",
      R"({"entries": [{"vantle": "a", "vantle": "b", "socket": "/a.sock"}]})",
      R"({"entries": []} {"entries": []})",
      R"({"entries": []} x)",
      R"(["1.0"])",
      R"(["1.0", [], "surplus"])",
      R"({"entries": [["ferrox"]]})",
      R"({"entries": [["ferrox", "/a.sock", [], null, null, "surplus"]]})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(SocketRegistry::parse(text)) << text;
  }
}

}  // namespace
}  // namespace halvex::core::socket_discovery
