// The work the spore methods do themselves: the params they build and the nest signal request
// they hand to the signal dispatch.

#include "handlers/signal/spore_methods.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvex::signal_handlers {
namespace {

// Pins the JSON that the spore functions build from a caller's params: a refusal or a reduced
// object, a wrapped nest request, and a deferred answer. Expected values are parsed from text and
// compared as JSON values, so member order plays no part. The helper passes absent params through
// as an empty optional, apart from parsed ones, which lets one table cover both.
std::optional<boost::json::value> maybe(std::optional<const char*> text) {
  if (!text) return std::nullopt;
  return boost::json::parse(*text);
}

TEST(EmitSporeParams, NeedsANonEmptyTextSporeId) {
  // The array holds the word spore_id but has no such member, so it is refused with the same
  // message as absent params.
  const std::optional<const char*> refused[] = {std::nullopt,           "{}",
                                                R"({"spore_id":null})", R"({"spore_id":7})",
                                                R"({"spore_id":""})",   R"(["spore_id"])"};
  for (const auto& params : refused) {
    const auto built = emit_spore_params(maybe(params), "fam");
    ASSERT_FALSE(built) << params.value_or("absent");
    EXPECT_EQ(built.error().message(), "nucleus.emit_spore requires a spore_id parameter");
  }
  // The family comes from the second argument, and the caller's extra member does not reach the
  // result.
  const auto built =
      emit_spore_params(boost::json::parse(R"({"spore_id":"s-1","extra":1})"), "fam-9");
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, boost::json::parse(R"({"family_id":"fam-9","spore_id":"s-1"})"));
}

TEST(NestSignal, RequestCarriesTheSignalAndTheParams) {
  // Absent params become an empty object, not null.
  EXPECT_EQ(nest_signal_request("ingest_spore", std::nullopt),
            boost::json::parse(R"({"params":{},"signal":"nest.ingest_spore"})"));
  EXPECT_EQ(nest_signal_request("emit_spore", boost::json::parse(R"({"a":[1],"b":null})")),
            boost::json::parse(R"({"params":{"a":[1],"b":null},"signal":"nest.emit_spore"})"));
}

TEST(SporeInstantiate, ParamsAreCopiedWhole) {
  EXPECT_EQ(handle_spore_instantiate(boost::json::parse("[1,2]")).at("spore_params"),
            boost::json::parse("[1,2]"));
  EXPECT_EQ(handle_spore_instantiate(std::nullopt).at("status"), "deferred");
}

}  // namespace
}  // namespace halvex::signal_handlers
