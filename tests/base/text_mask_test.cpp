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
