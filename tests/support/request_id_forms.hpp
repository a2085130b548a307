#pragma once

// The forms a request's id may take, each with the text its reply must give back: numbers a
// double would write otherwise, strings, null, and a member given twice (the last one counts, in
// either order). Every JSON-RPC listener's test runs the same table.

#include <string_view>

namespace halvex::test_support {

struct RequestIdForm {
  // The members of the request that carry its id, written into the request object as they are.
  std::string_view members;
  // The id's text in the reply.
  std::string_view echoed;
};

inline constexpr RequestIdForm kRequestIdForms[] = {
    {R"("id":7)", "7"},
    {R"("id":1.50)", "1.50"},
    {R"("id":1e2)", "1e2"},
    {R"("id":2E-3)", "2E-3"},
    {R"("id":-0)", "-0"},
    {R"("id":-0.0)", "-0.0"},
    {R"("id":18446744073709551616)", "18446744073709551616"},
    {R"("id":18446744073709551617)", "18446744073709551617"},
    {R"("id":-9223372036854775809)", "-9223372036854775809"},
    {R"("id":12345678901234567890123)", "12345678901234567890123"},
    {R"("id":"abc")", R"("abc")"},
    {R"("id":"1e2")", R"("1e2")"},
    {R"("id":"abc","params":{},"id":1.50)", "1.50"},
    {R"("id":2.50,"params":{},"id":"s")", R"("s")"},
    {R"("id":7,"params":{},"id":2.50)", "2.50"},
};

}  // namespace halvex::test_support
