/*
 * Checks how errors are built and worded: a SystemError puts a prefix chosen by its kind before
 * the detail, and SystemError::internal also attaches a context with a random id and a creation
 * time. The remaining tests cover the text form of that id's type and the message and debug forms
 * of ConnectionNotFound.
 */
#include "base/system_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::base {
namespace {

using Kind = SystemError::Kind;

TEST(SystemError, MessageIsTheKindPrefixFollowedByTheDetail) {
  const struct {
    Kind kind;
    std::string message;
  } cases[] = {
      {Kind::Configuration, "Configuration error: d"},
      {Kind::InvalidInput, "Invalid input: d"},
      {Kind::Discovery, "Discovery error: d"},
      {Kind::Network, "Network error: d"},
      {Kind::Security, "Security error: d"},
      {Kind::Resource, "Resource error: d"},
      {Kind::Integration, "Integration error: d"},
      {Kind::Internal, "Internal error: d"},
      {Kind::Timeout, "Timeout error: d"},
      {Kind::Authorization, "Authorization error: d"},
      {Kind::Validation, "Validation error: d"},
      {Kind::ExternalService, "External service error: d"},
      {Kind::Data, "Data error: d"},
      {Kind::Unknown, "Unknown error: d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemError(c.kind, "d").message(), c.message);
  }
}

TEST(SystemError, EmptyDetailKeepsTheTrailingBlank) {
  EXPECT_EQ(SystemError(Kind::Resource, "").message(), "Resource error: ");
}

// Braces in the detail must come out unchanged; read as a format string, the unmatched "}" would
// be an error.
TEST(SystemError, DetailIsNotAFormatString) {
  EXPECT_EQ(SystemError(Kind::Data, "{} {0} }{").message(), "Data error: {} {0} }{");
}

TEST(SystemError, InternalCarriesCodeAndFreshContext) {
  // Both errors are made between two clock readings, so created_at must lie within them; the
  // bounds are inclusive because the clock may not advance between calls.
  const UtcTime before = now_utc();
  const auto first = SystemError::internal("Cannot read /proc/stat", "CPU_READ_FAILED");
  const auto second = SystemError::internal("Cannot read /proc/stat", "CPU_READ_FAILED");
  const UtcTime after = now_utc();

  EXPECT_EQ(first.kind(), Kind::Internal);
  EXPECT_EQ(first.message(), "Internal error: Cannot read /proc/stat");
  EXPECT_EQ(first.code(), "CPU_READ_FAILED");
  // ASSERT stops the test here, as the lines below dereference both contexts.
  ASSERT_NE(first.context(), nullptr);
  ASSERT_NE(second.context(), nullptr);
  EXPECT_NE(first.context()->error_id, second.context()->error_id);
  EXPECT_EQ(first.context()->error_id.version(), 4);
  EXPECT_GE(first.context()->created_at, before);
  EXPECT_LE(first.context()->created_at, after);
  EXPECT_TRUE(first.context()->breadcrumbs.empty());
  EXPECT_EQ(first.context()->retry_delay_ms, 1000u);
}

TEST(SystemError, InternalWithoutCodeLeavesTheMessageAlone) {
  const auto error = SystemError::internal("Cannot read /proc/stat (second read)");
  EXPECT_FALSE(error.code().has_value());
  EXPECT_EQ(error.detail(), "Cannot read /proc/stat (second read)");
  EXPECT_EQ(error.message(), "Internal error: Cannot read /proc/stat (second read)");
}

TEST(SystemError, CopiesAreTheSameError) {
  const auto error = SystemError::internal("boom", "X");
  const SystemError copy = error;
  // A copy keeps the id, whereas a second call to internal() with the same texts gets a new one.
  // An error built directly from kind and detail has no context at all.
  EXPECT_EQ(copy.context()->error_id, error.context()->error_id);
  EXPECT_EQ(SystemError(Kind::Network, "down").context(), nullptr);
}

TEST(Uuid, RandomV4HasTheVersionAndVariantBits) {
  const std::string text = Uuid::random_v4().to_string();
  // The length must hold before the fixed positions below are indexed.
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-') << text;
  EXPECT_EQ(text[14], '4') << text;
  // The variant's top two bits are 10, so this digit runs from binary 1000 to 1011, that is 8 to
  // b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
}

TEST(ConnectionNotFound, MessageAndDebugForm) {
  const ConnectionNotFound error{"lyrion", "ferrox"};
  // The three escaped bytes are the UTF-8 form of the arrow U+2192.
  EXPECT_EQ(error.message(), "connection not found: lyrion \xe2\x86\x92 ferrox");
  EXPECT_EQ(error.debug(), R"(ConnectionNotFound { from: "lyrion", to: "ferrox" })");
  EXPECT_EQ(debug_value(error).pretty(),
            "ConnectionNotFound {\n"
            "    from: \"lyrion\",\n"
            "    to: \"ferrox\",\n"
            "}");
}

}  // namespace
}  // namespace halvex::base
