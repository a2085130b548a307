// The MCP tool catalogue: one tool per translation, its fixed input schema, and the
// "mcp.tools.list" answer over a registry.

#include "handlers/capability/capability_mcp.hpp"

#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace halvex::capability_handlers {
namespace {

using capability_translation::CapabilityTranslation;

// Member names stand in sorted order, "properties" before "type", because the tests compare
// serialized text, where a changed member order is a failure.
constexpr const char* kSchemaText =
    R"({"properties":{"args":{"description":"Method-specific arguments","type":"object"}},)"
    R"("type":"object"})";

// Fills in just the three texts that build_mcp_tool is tested on; the entry's other members keep
// their defaults.
CapabilityTranslation translation(std::string semantic, std::string provider, std::string method) {
  CapabilityTranslation entry;
  entry.semantic = std::move(semantic);
  entry.provider = std::move(provider);
  entry.method = std::move(method);
  return entry;
}

TEST(McpTool, DescribesTheTranslationWithMembersInKeyOrder) {
  const auto tool =
      build_mcp_tool(translation("crypto.encrypt", "ferrox", "chacha20_poly1305_encrypt"));
  ASSERT_TRUE(tool.has_value());
  // The comparison is on text because Boost.JSON's object equality ignores member order, so
  // comparing values would not notice unsorted keys. The x delimiter is needed: the text holds a
  // closing parenthesis followed by a quote, after "auto-discovered", which would end a plain raw
  // string early.
  EXPECT_EQ(boost::json::serialize(*tool),
            std::string(R"x({"description":"Invoke ferrox.chacha20_poly1305_encrypt via ferrox )x"
                        R"x((auto-discovered)","inputSchema":)x") +
                kSchemaText +
                R"(,"name":"crypto.encrypt","provider":"ferrox",)"
                R"("rpc_method":"chacha20_poly1305_encrypt"})");
}

TEST(McpTool, EmptyProviderAndMethodStillGiveATool) {
  // Empty provider and method are not refused. They are put into the sentence as they are, which
  // leaves a lone dot and two spaces after "via".
  const auto tool = build_mcp_tool(translation("x.y", "", ""));
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->at("description"), "Invoke . via  (auto-discovered)");
  EXPECT_EQ(tool->at("provider"), "");
  EXPECT_EQ(tool->at("rpc_method"), "");
}

TEST(McpParamSchema, WritesPresentMembersInKeyOrderAndLeavesOutEmptyOnes) {
  // With just a type set, the unset members are left out altogether, not written as null or as
  // empty lists.
  McpParamSchema bare;
  bare.type = "string";
  EXPECT_EQ(boost::json::serialize(bare.to_json_value().value()), R"({"type":"string"})");

  McpParamSchema full;
  full.type = "array";
  full.description = "list";
  // The required names keep the order they were given in, "b" before "a"; sorting applies to
  // object members and not to this list.
  full.required = {"b", "a"};
  full.enum_values = {boost::json::value(1), boost::json::value("two")};
  // A default of JSON null counts as present and is written as "default":null, whereas the bare
  // schema above has no such member.
  full.default_value = boost::json::value(nullptr);
  // An item schema is itself a McpParamSchema, so writing the outer one has to write the nested
  // one by the same rules.
  full.items = std::make_unique<McpParamSchema>();
  full.items->type = "integer";
  McpParamSchema zed;
  zed.type = "boolean";
  McpParamSchema alpha;
  alpha.type = "number";
  // Inserted in reverse order on purpose: "alpha" must still come out before "zed".
  full.properties.emplace("zed", std::move(zed));
  full.properties.emplace("alpha", std::move(alpha));

  EXPECT_EQ(boost::json::serialize(full.to_json_value().value()),
            R"({"default":null,"description":"list","enum":[1,"two"],)"
            R"("items":{"type":"integer"},)"
            R"("properties":{"alpha":{"type":"number"},"zed":{"type":"boolean"}},)"
            R"("required":["b","a"],"type":"array"})");
}

class McpToolsList : public ::testing::Test {
 protected:
  // The registry must exist before a test body runs, since add and registry_order go straight
  // through the pointer.
  McpToolsList() {
    handlers_.routing.family_id = "test";
    handlers_.routing.translations =
        std::make_shared<capability_translation::SharedTranslationRegistry>();
  }

  // All entries share one socket path, which the listing test expects not to find as a "socket"
  // member of a tool.
  void add(const char* semantic, const char* provider, const char* method) {
    handlers_.routing.translations->write([&](auto& registry) {
      registry.register_translation(semantic, provider, method, "/nowhere.sock", std::nullopt,
                                    false);
    });
  }

  // The default argument becomes a JSON null, the same as a call without params. A failed result
  // is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
  boost::json::value list(boost::json::value params = nullptr) {
    auto result = test_support::run(io_, handle_mcp_tools_list(handlers_, std::move(params)));
    EXPECT_TRUE(result.has_value());
    return result.value();
  }

  // Names are copied inside the read callback, as list_all hands out pointers to entries that
  // belong to the registry.
  std::vector<std::string> registry_order() {
    return handlers_.routing.translations->read([](const auto& registry) {
      std::vector<std::string> names;
      for (const auto* entry : registry.list_all()) names.push_back(entry->semantic);
      return names;
    });
  }

  boost::asio::io_context io_;
  CapabilityHandlers handlers_;
};

TEST_F(McpToolsList, EmptyRegistryGivesEmptyLists) {
  // With nothing registered all four members are still there, as zeros and empty arrays.
  EXPECT_EQ(boost::json::serialize(list()),
            R"({"provider_count":0,"providers":[],"tool_count":0,"tools":[]})");
}

TEST_F(McpToolsList, ListsEveryTranslationInRegistryOrderAndEachProviderOnce) {
  // Three of the four translations share ferrox, so the tool count of 4 and the provider count of
  // 2 cannot be mixed up.
  add("crypto.encrypt", "ferrox", "chacha20_poly1305_encrypt");
  add("crypto.hmac", "ferrox", "hmac_sha256");
  add("discovery.find", "lyrion", "find_peers");
  add("crypto.sign", "ferrox", "ed25519_sign");

  // Params are not read: an object answers the same as none.
  const boost::json::value answer = list(boost::json::object{{"ignored", true}});
  const boost::json::object& result = answer.as_object();
  // Walking the object gives its members in stored order, which a lookup by name would not show.
  std::vector<std::string> keys;
  for (const auto& member : result) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider_count", "providers", "tool_count", "tools"}));
  EXPECT_EQ(result.at("tool_count"), 4);
  EXPECT_EQ(result.at("provider_count"), 2);

  // The tools follow the registry's own walk; the providers their first appearance in it.
  std::vector<std::string> tool_names;
  std::vector<std::string> first_providers;
  std::set<std::string> seen;
  for (const auto& tool : result.at("tools").as_array()) {
    tool_names.emplace_back(tool.at("name").as_string());
    std::string provider(tool.at("provider").as_string());
    // insert reports true just for a provider not seen before, so repeated ferrox tools add one
    // name, placed where it first appeared.
    if (seen.insert(provider).second) first_providers.push_back(provider);
    EXPECT_EQ(boost::json::serialize(tool.at("inputSchema")), kSchemaText);
    EXPECT_FALSE(tool.as_object().contains("socket"));
  }
  // The expected order is read back from the registry and not written out here, so the test does
  // not depend on the order of the add calls.
  EXPECT_EQ(tool_names, registry_order());
  std::vector<std::string> providers;
  for (const auto& provider : result.at("providers").as_array()) {
    providers.emplace_back(provider.as_string());
  }
  EXPECT_EQ(providers, first_providers);
}

}  // namespace
}  // namespace halvex::capability_handlers
