// Masking texts inside longer texts, and an error's texts rewritten with its kind kept.

#include "base/text_mask.hpp"
#include "base/error_chain.hpp"

#include <boost/system/errc.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::base {
namespace {

TEST(TextMask, ReplacesEveryOccurrenceTheLongerTextFirst) {
  struct Case {
    std::vector<std::string> texts;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {{"s3cr3t"}, "/x/s3cr3t", "/x/***"},
      {{"s3cr3t"}, "s3cr3ts3cr3t and s3cr3t", "****** and ***"},
      {{"s3cr3t"}, "nothing here", "nothing here"},
      // The longer of two that start at one place, wherever they are listed.
      {{"ab", "abcd"}, "abcd ab", "*** ***"},
      {{"bc", "abcd"}, "abcd", "***"},
      // What a replacement puts in is not searched again.
      {{"*"}, "a*b", "a***b"},
      // An empty text masks nothing; a repeat is one text.
      {{"", "k", "k"}, "kin", "***in"},
      {{}, "kin", "kin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextMask(c.texts).applied(c.text, "***"), c.expected) << c.text;
  }
  EXPECT_TRUE(TextMask({""}).empty());
  EXPECT_EQ(TextMask({"b", "abc", "b"}).texts(), (std::vector<std::string>{"abc", "b"}));
}

// A value filled into a request comes back escaped in the JSON lines that show the request or
// its answer, in the log's own escaping and in a debug form; each form is masked wherever it
// stands, and nothing of the value shows around the mask.
TEST(TextMask, MasksAValueInEveryFormItIsWrittenIn) {
  struct Case {
    std::string value;
    std::vector<std::string> written;  // the value as texts show it
  };
  const Case cases[] = {
      {"q\"w\\e", {"q\"w\\e", R"(q\"w\\e)"}},
      {"a\nb\tc", {"a\nb\tc", R"(a\nb\tc)"}},
      {"bell\x01"
       "del\x7f",
       {"bell\x01"
        "del\x7f",
        R"(bell\u0001del)"
        "\x7f",
        R"(bell\u{1}del\u{7f})"}},
      {"\xc3\xbcn\xc3\xaf\xe2\x9c\x93", {"\xc3\xbcn\xc3\xaf\xe2\x9c\x93"}},
      {"bad\xff", {"bad\xff", R"(bad\xFF)"}},
  };
  for (const Case& c : cases) {
    const TextMask mask({c.value});
    EXPECT_EQ(mask.values(), std::vector<std::string>{c.value});
    for (const std::string& form : c.written) {
      EXPECT_EQ(mask.applied("{\"note\":\"<" + form + ">\"}", "***"), "{\"note\":\"<***>\"}")
          << form;
    }
  }
}

// A peer's writer may escape a value in ways of its own, and a text that holds it escaped may be
// escaped again: an ASCII-only JSON writer's \u form (either case, surrogate pairs beyond the
// first plane), any character written as an escape, and each of these inside a JSON string once
// more. Every such form is masked whole; a backslash that escapes nothing of the value is kept.
TEST(TextMask, MasksAValueInTheEscapedFormsOfOtherWritersAndEscapedAgain) {
  struct Case {
    std::string value;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"p\xc3\xa4ssw\xc3\xb6rd-77x",
       {R"(p\u00e4ssw\u00f6rd-77x)", R"(p\u00E4ssw\u00F6rd-77x)", R"(p\\u00e4ssw\\u00f6rd-77x)",
        R"(\u0070\u00e4ssw\xc3\xb6rd-77x)"}},
      {"q\"w\\e", {R"(q\\\"w\\\\e)", R"(q\u0022w\u005ce)", R"(q\\u0022w\\u005ce)"}},
      {"a\nb\x01", {R"(a\\nb\\u0001)", R"(a\u000ab\u{1})", R"(a\\u{a}b\\x01)"}},
      {"up \xf0\x9f\x98\x80", {R"(up \ud83d\ude00)", R"(up \\uD83D\\uDE00)"}},
  };
  for (const Case& c : cases) {
    const TextMask mask({c.value});
    for (const std::string& form : c.written) {
      EXPECT_EQ(mask.applied("{\"note\":\"<" + form + ">\"}", "***"), "{\"note\":\"<***>\"}")
          << form;
    }
  }
  // Escapes that stand for something else, or for nothing, are left as they are.
  const TextMask mask({"ab"});
  for (const std::string text : {R"(\u0061c \x61\x63 \ud83d a\b \uzz)", R"(\\)", "\\"}) {
    EXPECT_EQ(mask.applied(text, "***"), text) << text;
  }
  EXPECT_EQ(mask.applied(R"(x\u0061\u0062y \\\u0061b)", "***"), R"(x***y \***)");
}

TEST(ErrorChain, TextsRewrittenKeepTheErrorsKindAndMarks) {
  const auto io = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
  ErrorChain error = std::move(ErrorChain::from_io(io, "refused at s3"))
                         .with_rpc_error(-32001, "bad s3")
                         .undelivered()
                         .context("call s3");
  const ErrorChain rewritten = std::move(error).with_texts_rewritten(
      [](std::string text) { return TextMask({"s3"}).applied(std::move(text), "***"); });
  EXPECT_EQ(rewritten.full(), "call ***: refused at ***");
  EXPECT_EQ(rewritten.io_error(), io);
  EXPECT_TRUE(rewritten.is_undelivered());
  EXPECT_EQ(rewritten.rpc_error(), (ErrorChain::RpcError{-32001, "bad ***"}));
}

}  // namespace
}  // namespace halvex::base
