/*
 * Pins the exact text of debug forms, which are built as a unit, a tuple or named fields and then
 * shown on one line with text() or spread over indented lines with pretty(). Field values pass
 * through the same conversions that debug_quoted, debug_duration and debug_value expose directly,
 * so the tests check those pieces alone as well as inside a form. The expected strings are
 * compared whole, so a change of one space, escape or comma fails a test.
 */
#include "base/debug_form.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::base {
namespace {

using namespace std::chrono_literals;

TEST(DebugForm, ShowsEachVariantShape) {
  EXPECT_EQ(DebugForm::unit("FamilySeedNotFound").text(), "FamilySeedNotFound");
  EXPECT_EQ(DebugForm::tuple("BinaryNotFound", "halvex").text(), R"(BinaryNotFound("halvex"))");
  const std::uint64_t required = 10;
  const std::uint64_t available = 4;
  EXPECT_EQ(
      DebugForm::named("InsufficientSpace", {{"required", required}, {"available", available}})
          .text(),
      "InsufficientSpace { required: 10, available: 4 }");
}

// A form without fields drops its brackets or braces altogether, on one line and in the pretty
// form alike.
TEST(DebugForm, EmptyFieldListsShowTheBareName) {
  EXPECT_EQ(DebugForm::tuple("Hmac").text(), "Hmac");
  EXPECT_EQ(DebugForm::named("Marker", {}).pretty(), "Marker");
}

// A form given as a field is shown unquoted, whereas a plain string in the same position would get
// quotation marks.
TEST(DebugForm, NestedValuesKeepTheirOwnForm) {
  const auto inner = DebugForm::named("InvalidSeedLength", {{"expected", 32}, {"found", 16}});
  EXPECT_EQ(DebugForm::tuple("Outer", inner, DebugForm::unit("InvalidPath")).text(),
            "Outer(InvalidSeedLength { expected: 32, found: 16 }, InvalidPath)");
}

TEST(DebugForm, PrettyFormPutsEachFieldOnItsOwnIndentedLine) {
  const auto inner = DebugForm::named("InvalidSeedLength", {{"expected", 32}, {"found", 16}});
  // Each level indents by four spaces, and every field ends in a comma, the last one included. The
  // nested form closes at its own indent before its comma.
  EXPECT_EQ(DebugForm::tuple("Wrapped", inner, "x").pretty(),
            "Wrapped(\n"
            "    InvalidSeedLength {\n"
            "        expected: 32,\n"
            "        found: 16,\n"
            "    },\n"
            "    \"x\",\n"
            ")");
  EXPECT_EQ(DebugForm::unit("Timeout").pretty(), "Timeout");
}

TEST(DebugForm, QuotesTextsWithEscapes) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"line\nfeed\ttab\rreturn", R"("line\nfeed\ttab\rreturn")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"it's caf\xc3\xa9 \xe2\x86\x92 ok", "\"it's caf\xc3\xa9 \xe2\x86\x92 ok\""},
      {"bad \xff byte", R"("bad \xFF byte")"},
      {"cut \xe2\x86", R"("cut \xE2\x86")"},
      {"overlong \xc0\xaf", R"("overlong \xC0\xAF")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xED\xA0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.shown) << c.shown;
    // The same behind plain text of every length up to two words, and before it.
    for (std::size_t n = 1; n <= 17; ++n) {
      const std::string plain(n, 'a');
      // The expected text is the shown form without its outer quotation marks, set between the
      // plain runs. For the cut sequence this also proves that a following letter is not swallowed
      // as a continuation byte.
      EXPECT_EQ(debug_quoted(plain + c.text + plain),
                "\"" + plain + c.shown.substr(1, c.shown.size() - 2) + plain + "\"")
          << c.shown << " behind " << n;
    }
  }
}

TEST(DebugForm, DurationsCarryTheirUnit) {
  // The unit is the largest of s, ms, µs and ns that gives at least one whole unit, and trailing
  // zeros of the fraction are dropped: 1500ms is 1.5s, but 250ms stays 250ms. Nothing goes above
  // seconds, so 120s is not turned into minutes, and zero is shown in ns.
  const struct {
    std::chrono::nanoseconds duration;
    std::string shown;
  } cases[] = {
      {5s, "5s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1s + 1ns, "1.000000001s"},
      {12500ns, "12.5\xc2\xb5s"},
      {1us, "1\xc2\xb5s"},
      {7ns, "7ns"},
      {0ns, "0ns"},
      {-250ms, "-250ms"},
      {120s, "120s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_duration(c.duration), c.shown);
  }
  EXPECT_EQ(DebugForm::named("Timeout", {{"timeout", std::chrono::seconds(5)}}).text(),
            "Timeout { timeout: 5s }");
}

TEST(DebugForm, FieldValuesOfEveryShape) {
  const UtcTime noon = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;
  const std::uint64_t tick = 42;
  EXPECT_EQ(DebugForm::named("TickCompleted", {{"graph_id", "tower"},
                                               {"tick", tick},
                                               {"duration_us", std::uint64_t{1500}},
                                               {"budget_overruns", std::uint64_t{0}},
                                               {"timestamp", noon}})
                .text(),
            R"(TickCompleted { graph_id: "tower", tick: 42, duration_us: 1500, )"
            R"(budget_overruns: 0, timestamp: 2024-05-01T12:00:00Z })");
  // The fraction of a second appears only when there is one; exactly noon is shown without it.
  EXPECT_EQ(debug_value(noon + 250ms).text(), "2024-05-01T12:00:00.250Z");

  EXPECT_EQ(DebugForm::tuple("SeedFileNotFound", std::filesystem::path("/x/\"a\".seed")).text(),
            R"(SeedFileNotFound("/x/\"a\".seed"))");
  EXPECT_EQ(DebugForm::tuple("Flags", true, -3, std::optional<int>(5), std::optional<int>()).text(),
            "Flags(true, -3, Some(5), None)");

  // The number and the message come from the platform's own error table, so the expected text
  // holds for systems where ENOENT is 2 with this wording.
  const boost::system::error_code missing(ENOENT, boost::system::system_category());
  EXPECT_EQ(debug_value(missing).text(),
            R"(Error { category: "system", code: 2, message: "No such file or directory" })");
}

}  // namespace
}  // namespace halvex::base
