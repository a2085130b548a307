/*
 * Checks JSON-RPC requests and responses as text, as JSON values and as request lines, along with
 * the ids that requests draw. Text readers refuse repeated members and give positions in their
 * errors. Value readers start from an already parsed value, where only the last of the repeats is
 * left and no position is known. Ids come from one counter for the whole process, so tests that
 * draw them either compare with an id drawn just before or run in a process of their own.
 */
#include "types/jsonrpc.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace halvex::types {
namespace {

namespace bj = boost::json;

std::string text_of(const JsonRpcRequest& request) {
  std::string out;
  request.serialize(out);
  return out;
}

// Objects nested `depth` levels deep, the outermost being the request itself.
std::string request_nested(int depth) {
  // The request object is one level and the brackets supply the rest: depth 3 gives params "[[]]".
  // The depth must be at least 1, because 0 would turn into a huge unsigned count.
  const auto inner = static_cast<std::size_t>(depth - 1);
  return R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(inner, '[') +
         std::string(inner, ']') + "}";
}

// Set only in the child's environment, it tells the test which of its two roles to play.
constexpr const char* kFirstIdChild = "HALVEX_TEST_FIRST_REQUEST_ID_CHILD";

// The counter is process-wide, so the first-id rule is checked in a fresh process running only
// this test.
TEST(RequestIds, FirstRequestOfAProcessHasIdOne) {
  // This branch is the child. It returns before the spawning code, without which each child would
  // start another.
  if (std::getenv(kFirstIdChild) != nullptr) {
    EXPECT_EQ(text_of(JsonRpcRequest::make("health", bj::object{})),
              R"({"jsonrpc":"2.0","method":"health","params":{},"id":1})");
    // The second id shows that a request line draws from the same counter as make.
    EXPECT_EQ(encode_request_line("x", nullptr),
              R"({"jsonrpc":"2.0","method":"x","params":null,"id":2})"
              "\n");
    return;
  }
  std::vector<std::string> env_text;
  // The environment array ends with a null pointer and has no stored length.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kFirstIdChild) + "=1");
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since a later push_back could move the
  // strings and leave the pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On Linux this link leads to the running test binary, whatever path it was started by. It and
  // the filter are mutable strings because argv takes pointers to non-const char.
  std::string exe = "/proc/self/exe";
  // The filter keeps other tests out of the child; any of them that drew an id first would shift
  // the expected 1 and 2.
  std::string filter = "--gtest_filter=RequestIds.FirstRequestOfAProcessHasIdOne";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number directly and does not report through errno, so 0 is the
  // value to expect.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has meaning only after a normal exit, so death by a signal has to be ruled out
  // first. Failed expectations in the child then show up as a nonzero status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RequestIds, EveryBuilderDrawsTheNextIdOfOneCounter) {
  const auto first = next_request_id();
  const auto made = JsonRpcRequest::make("a", nullptr);
  const auto line = encode_request_line("b", nullptr);
  EXPECT_EQ(made.id, bj::value(first + 1));
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","method":"b","params":null,"id":)" +
                      std::to_string(first + 2) + "}\n");
  EXPECT_EQ(next_request_id(), first + 3);
}

TEST(RequestIds, ConcurrentDrawsNeverRepeat) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 2000;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own element, so the recording needs no lock. The draws themselves are then the only thing
  // the threads contend for.
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes its own copy while the threads run.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(next_request_id());
    });
  }
  // The joins come first because the vectors may be read only after the threads have finished
  // writing.
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  // A set keeps one copy of each id, so a single repeat would bring the size below 8 * 2000 =
  // 16000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
}

TEST(RequestText, AbsentParamsAreLeftOutAndAbsentIdIsNull) {
  struct Case {
    std::optional<bj::value> params;
    std::optional<bj::value> id;
    const char* text;
  };
  // Absent params and null params differ when written: the first leave no member, the second write
  // null. An id is always written, as null when there is none.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"jsonrpc":"2.0","method":"m","id":null})"},
      {bj::value(nullptr), bj::value(7), R"({"jsonrpc":"2.0","method":"m","params":null,"id":7})"},
      {bj::value(bj::array{1, "two"}), bj::value("abc"),
       R"({"jsonrpc":"2.0","method":"m","params":[1,"two"],"id":"abc"})"},
  };
  for (const auto& c : cases) {
    // The empty braces stand for the version member, which needs no value.
    JsonRpcRequest request{{}, "m", c.params, c.id};
    EXPECT_EQ(text_of(request), c.text);
  }
}

// Reading folds null into absent, so the text is not kept as it was: params given as null are gone
// when the request is written again.
TEST(RequestText, NullParamsAndIdReadAsAbsent) {
  auto request =
      JsonRpcRequest::deserialize_str(R"({"jsonrpc":"2.0","method":"m","params":null,"id":null})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_FALSE(request->params);
  EXPECT_FALSE(request->id);
  EXPECT_EQ(text_of(*request), R"({"jsonrpc":"2.0","method":"m","id":null})");
}

TEST(RequestText, CopiesShareTheMethodText) {
  const auto request = JsonRpcRequest::make("graph.execute", bj::object{});
  const JsonRpcRequest copy = request;
  EXPECT_TRUE(copy.method.shares_with(request.method));
}

TEST(RequestReaders, AcceptedTexts) {
  struct Case {
    std::string text;
    std::string method;
    std::optional<bj::value> params;
    std::optional<bj::value> id;
  };
  // Requests may be surrounded by Unicode white space, here U+00A0, U+3000, U+2028 and U+0085, the
  // last spelt as its two bytes. These sit in ordinary literals beside the raw ones because
  // escapes are not processed in a raw string.
  const Case cases[] = {
      {R"({"id":3,"method":"m","jsonrpc":"2.0"})", "m", std::nullopt, bj::value(3)},
      {R"({"jsonrpc":"2.0","method":"m","extra":[1,{"x":null}]})", "m", std::nullopt, std::nullopt},
      {R"({"jsonrpc":"2.0","method":""})", "", std::nullopt, std::nullopt},
      {"\u00A0"
       R"({"jsonrpc":"2.0","method":"m","id":1})"
       "\r\n",
       "m", std::nullopt, bj::value(1)},
      {"\u3000\u2028 \t"
       R"({"jsonrpc":"2.0","method":"m"})"
       "\xC2\x85",
       "m", std::nullopt, std::nullopt},
      // Positional form: the id may be left off, params may not.
      {R"(["2.0","m",{"a":1},9])", "m", bj::value({{"a", 1}}), bj::value(9)},
      {R"(["2.0","m",null])", "m", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = JsonRpcRequest::deserialize_str(c.text);
    ASSERT_TRUE(request) << c.text << ": " << request.error().message;
    EXPECT_EQ(request->method.view(), c.method) << c.text;
    EXPECT_EQ(request->params, c.params) << c.text;
    EXPECT_EQ(request->id, c.id) << c.text;
  }
}

TEST(RequestReaders, RefusedTexts) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // The version must be the string itself: 2.0 as a number and "2.00" both fail. The received
  // version is quoted with its escapes decoded, so the second row expects a real line break. When
  // jsonrpc and method are both missing, jsonrpc is the one reported. The array form takes three
  // or four elements, hence the refusals at 2 and 5. Text that is empty after trimming counts as
  // ended too early.
  const Case cases[] = {
      {R"({"jsonrpc":"2.00","method":"m"})", R"(expected JSON-RPC version "2.0", got "2.00")"},
      {R"({"jsonrpc":"2\n0","method":"m"})", "expected JSON-RPC version \"2.0\", got \"2\n0\""},
      {R"({"jsonrpc":2.0,"method":"m"})", R"(expected the string "2.0")"},
      {R"({"method":"m","id":1,"params":[]})", "missing field `jsonrpc`"},
      {R"({"id":1})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0"})", "missing field `method`"},
      {R"({"jsonrpc":"2.0","method":5})", "expected a string"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b"})", "duplicate field `method`"},
      // A bad version met before the repetition is the first problem.
      {R"({"jsonrpc":"1.0","method":"a","method":"b"})", R"(got "1.0")"},
      {R"({"method":"a","method":"b","jsonrpc":"1.0"})", "duplicate field `method`"},
      {R"("{}")", "struct JsonRpcRequest"},
      {"null", "struct JsonRpcRequest"},
      {"7", "struct JsonRpcRequest"},
      {R"(["2.0","m"])", "invalid length 2"},
      {R"(["2.0","m",null,1,2])", "invalid length 5"},
      {"\u00A0"
       R"({"jsonrpc":"2.0","method":"m"}{"jsonrpc":"2.0","method":"m"})",
       "trailing characters"},
      {"", "EOF"},
      {"\u00A0\r\n", "EOF"},
      {R"({"jsonrpc":"2.0",)", "EOF"},
      {request_nested(128), "recursion limit"},
  };
  for (const auto& c : cases) {
    auto request = JsonRpcRequest::deserialize_str(c.text);
    ASSERT_FALSE(request) << c.text;
    EXPECT_NE(request.error().message.find(c.error), std::string::npos)
        << c.text << ": " << request.error().message;
  }
  // With the 128-level row above, this pins the limit from both sides: 127 levels are the deepest
  // that read.
  EXPECT_TRUE(JsonRpcRequest::deserialize_str(request_nested(127)));
}

TEST(RequestReaders, TextErrorsCarryPositionsOfTheTextAsReceived) {
  // The no-break space before the line break is trimmed, yet lines still count from the input.
  auto bad_syntax = JsonRpcRequest::deserialize_str("\u00A0\n{\"jsonrpc\":\"2.0\",x}");
  ASSERT_FALSE(bad_syntax);
  EXPECT_NE(bad_syntax.error().message.find("line 2 column 18"), std::string::npos)
      << bad_syntax.error().message;

  // A missing member can be noticed only at the closing brace, which is the 17th character here.
  auto missing = JsonRpcRequest::deserialize_str(R"({"jsonrpc":"2.0"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `method` at line 1 column 17");

  // A parsed value carries no positions, so the message ends after the member's name.
  auto from_value = JsonRpcRequest::deserialize_from_value(bj::value({{"jsonrpc", "2.0"}}));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message, "missing field `method`");
}

// The same text gets two outcomes: the text reader sees both methods and refuses, while json::read
// has already dropped "a" by the time the value reader looks. Code that must refuse repeats
// therefore has to start from the text.
TEST(RequestReaders, ValueReaderSeesTheLastOfRepeatedMembers) {
  const std::string text = R"({"jsonrpc":"2.0","method":"a","method":"b"})";
  ASSERT_FALSE(JsonRpcRequest::deserialize_str(text));
  auto value = json::read(text);
  ASSERT_TRUE(value);
  auto request = JsonRpcRequest::deserialize_from_value(std::move(*value));
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->method.view(), "b");
}

TEST(RequestReaders, ValueReaderDoesNotTrim) {
  // This value is a JSON string that happens to contain braces. It is not parsed again as text, so
  // it is refused for its type.
  EXPECT_FALSE(JsonRpcRequest::deserialize_from_value(bj::value(" {}")));
  auto request = JsonRpcRequest::deserialize_from_value(
      bj::value({{"jsonrpc", "2.0"}, {"method", "m"}, {"params", nullptr}, {"id", 4}}));
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->params);
  EXPECT_EQ(request->id, bj::value(4));
}

TEST(RequestValueForm, MembersComeInNameOrderAtEveryDepth) {
  // The params are built with z before a and y before b, so the sorted result cannot come from the
  // order of insertion.
  JsonRpcRequest request{{}, "m", bj::value({{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}), std::nullopt};
  EXPECT_EQ(json::to_text(request.to_json_value()),
            R"({"id":null,"jsonrpc":"2.0","method":"m","params":{"a":{"b":3,"y":2},"z":1}})");
  auto back = JsonRpcRequest::deserialize_from_value(request.to_json_value());
  ASSERT_TRUE(back);
  // Boost.JSON ignores member order in comparing objects, so the sorted copy equals the request.
  // The absent id also survives, being written as null and read back as absent.
  EXPECT_EQ(*back, request);
}

TEST(ResponseText, WrittenInDeclaredOrderWithAbsentMembersLeftOut) {
  // The members are version, result, error and id, in that order. The id here is a plain value and
  // not an optional, so it always appears, as null in the failure below.
  JsonRpcResponse success{{}, bj::value({{"ok", true}}), std::nullopt, bj::value(7)};
  EXPECT_EQ(success.serialize(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":7})");

  JsonRpcResponse failure{
      {}, std::nullopt, JsonRpcError{-32001, "no", bj::value({{"k", 1}})}, bj::value(nullptr)};
  EXPECT_EQ(failure.serialize(),
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"no","data":{"k":1}},"id":null})");

  // Result and error are not treated as excluding each other; when both are set, both are written.
  JsonRpcResponse both{{}, bj::value(1), JsonRpcError{5, "m", std::nullopt}, bj::value("x")};
  EXPECT_EQ(both.serialize(),
            R"({"jsonrpc":"2.0","result":1,"error":{"code":5,"message":"m"},"id":"x"})");
}

TEST(ResponseValueForm, MembersComeInNameOrder) {
  // Unlike serialize, this form sorts by name, also within error, where data comes before message.
  JsonRpcResponse response{
      {}, bj::value({{"b", 1}, {"a", 2}}), JsonRpcError{-1, "bad", bj::value(true)}, bj::value(7)};
  EXPECT_EQ(json::to_text(response.to_json_value()),
            R"({"error":{"code":-1,"data":true,"message":"bad"},"id":7,"jsonrpc":"2.0",)"
            R"("result":{"a":2,"b":1}})");
}

TEST(ResponseReaders, AcceptedTexts) {
  struct Case {
    std::string text;
    std::optional<bj::value> result;
    std::optional<JsonRpcError> error;
    bj::value id;
  };
  // A null result, error or data reads as absent, so a response with neither result nor error is
  // accepted. Codes cover the signed 64-bit range down to its minimum. The last row uses the array
  // form for the response and for the error inside it.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":null,"id":1})", std::nullopt, std::nullopt, bj::value(1)},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt, std::nullopt, bj::value(1)},
      {R"({"jsonrpc":"2.0","result":1,"id":null})", bj::value(1), std::nullopt, bj::value(nullptr)},
      {R"({"jsonrpc":"2.0","error":null,"id":2})", std::nullopt, std::nullopt, bj::value(2)},
      {R"( {"id":"a","error":{"message":"m","code":-32001,"data":null},"result":[],)"
       R"("jsonrpc":"2.0","x":1} )"
       "\n",
       bj::value(bj::array{}), JsonRpcError{-32001, "m", std::nullopt}, bj::value("a")},
      {R"({"jsonrpc":"2.0","error":{"code":-9223372036854775808,"message":""},"id":0})",
       std::nullopt, JsonRpcError{INT64_MIN, "", std::nullopt}, bj::value(0)},
      {R"(["2.0",null,[7,"m",{"d":1}],3])", std::nullopt,
       JsonRpcError{7, "m", bj::value({{"d", 1}})}, bj::value(3)},
  };
  for (const auto& c : cases) {
    auto response = JsonRpcResponse::deserialize_str(c.text);
    ASSERT_TRUE(response) << c.text << ": " << response.error().message;
    EXPECT_EQ(response->result, c.result) << c.text;
    EXPECT_EQ(response->error, c.error) << c.text;
    EXPECT_EQ(response->id, c.id) << c.text;
    // The byte reader must agree with the string reader on each accepted text.
    auto from_bytes = JsonRpcResponse::deserialize(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(*from_bytes, *response);
  }
}

TEST(ResponseReaders, RefusedTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Codes must be written as integers: -32001.0 and 1e3 have the wrong type, and
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. Repeats inside the
  // error object are refused as well. Where a text has two faults the earlier one is reported, so
  // version "x" comes before the repeated code. Unlike a request, a response must have an id.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":1})", "missing field `id`"},
      {R"({"result":1})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0 ","id":1})", R"(got "2.0 ")"},
      {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":"a","code":2},"id":1})",
       "duplicate field `code`"},
      {R"({"jsonrpc":"x","error":{"code":1,"message":"a","code":2},"id":1})", R"(got "x")"},
      {R"({"jsonrpc":"2.0","error":{"code":-32001.0,"message":"m"},"id":1})", "invalid type"},
      {R"({"jsonrpc":"2.0","error":{"code":1e3,"message":"m"},"id":1})", "invalid type"},
      {R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
       "invalid value"},
      {R"({"jsonrpc":"2.0","error":{"code":"1","message":"m"},"id":1})", "invalid type"},
      {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":1})", "missing field `code`"},
      {R"({"jsonrpc":"2.0","error":{"code":1},"id":1})", "missing field `message`"},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":2},"id":1})", "invalid type"},
      {R"({"jsonrpc":"2.0","error":"boom","id":1})", "struct JsonRpcError"},
      {"[]", "invalid length 0"},
      {"true", "struct JsonRpcResponse"},
      // Only JSON's own white space may surround a response.
      {"\u00A0"
       R"({"jsonrpc":"2.0","id":1})",
       "line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto response = JsonRpcResponse::deserialize_str(c.text);
    ASSERT_FALSE(response) << c.text;
    EXPECT_NE(response.error().message.find(c.error), std::string::npos)
        << c.text << ": " << response.error().message;
  }
}

TEST(ResponseReaders, WrittenTextReadsBack) {
  // The result mixes an integer, a fraction and a string, so a change of number kind or of nesting
  // on the way would break the comparison.
  JsonRpcResponse response{{},
                           bj::value({{"k", bj::array{1, 2.5, "x"}}}),
                           JsonRpcError::permission_denied("m"),
                           bj::value(-3)};
  auto back = JsonRpcResponse::deserialize_str(response.serialize());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, response);
}

TEST(ErrorObject, PermissionDeniedNamesTheMethod) {
  const auto error = JsonRpcError::permission_denied("graph.execute");
  EXPECT_EQ(error.code, -32001);
  EXPECT_EQ(error.message, "Permission denied: method 'graph.execute' requires a capability token");
  ASSERT_TRUE(error.data);
  // The method also travels as data, so a client can get at it without taking the message apart.
  EXPECT_EQ(json::to_text(*error.data), R"({"method":"graph.execute"})");
}

TEST(ErrorObject, ValueReaderSeesTheLastOfRepeatedMembers) {
  // json::read has kept only the last code, so this reader has no repeat to refuse; the response
  // text reader does refuse such an error object.
  auto value = json::read(R"({"code":1,"message":"a","code":2})");
  ASSERT_TRUE(value);
  auto error = JsonRpcError::deserialize(*value);
  ASSERT_TRUE(error) << error.error().message;
  EXPECT_EQ(error->code, 2);
}

TEST(Version, OnlyTheStringTwoPointZero) {
  EXPECT_TRUE(JsonRpcVersion::deserialize(bj::value("2.0")));
  auto other = JsonRpcVersion::deserialize(bj::value("2.00"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, R"(expected JSON-RPC version "2.0", got "2.00")");
  // The number prints much like the accepted string, but only a JSON string will do.
  auto number = JsonRpcVersion::deserialize(bj::value(2.0));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message.find(R"(the string "2.0")"), std::string::npos);
}

TEST(RequestLine, ParamsAlwaysWrittenAndOneNewline) {
  const auto line = encode_request_line("registry.query", bj::value({{"capability", "crypto"}}));
  // Exactly one newline, at the very end, means that a reader splitting its input on newlines gets
  // the request whole.
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  // The request reader trims white space at the ends, so the line can be passed on with its
  // newline.
  auto request = JsonRpcRequest::deserialize_str(line);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->method.view(), "registry.query");
  EXPECT_EQ(request->params, bj::value({{"capability", "crypto"}}));
  // The id depends on how many were drawn earlier in the process, so only its kind is checked.
  EXPECT_TRUE(request->id && request->id->is_number());
}

}  // namespace
}  // namespace halvex::types
