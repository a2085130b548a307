// What a connection's first bytes make of it: the signal check of the API socket, and the
// protocol on the socket (after the signal) and on TCP, including bytes that leave it open.

#include "servers/api/first_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::api::first_bytes_tests {
namespace {

using P = ConnectionProtocol;

TEST(FirstBytes, SignalNeedsATierAndAVersionByte) {
  struct Case {
    std::string bytes;
    bool signalled;
  };
  const Case cases[] = {
      {"", false},         {"\xEC", false},
      {"\xEC\x01", true},  {std::string("\xED\x00GET", 5), true},
      {"\xEE\xFF{", true}, {"\xEB\x01", false},
      {"\xEF\x01", false}, {"GET / HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_kavrel_signal(c.bytes), c.signalled) << testing::PrintToString(c.bytes);
  }
}

TEST(FirstBytes, ProtocolOnTheSocketAndOnTcp) {
  const std::string preface(kHttp2Preface);
  struct Case {
    std::string bytes;
    P socket;
    P tcp;
  };
  const Case cases[] = {
      {"", P::Undecided, P::Undecided},
      {"{\"jsonrpc\":\"2.0\"}", P::RawJsonRpc, P::Http1},
      {"[", P::RawJsonRpc, P::Http1},
      {"P", P::Undecided, P::Undecided},
      {preface.substr(0, preface.size() - 1), P::Undecided, P::Undecided},
      {preface, P::Http2, P::Http2},
      {preface + "\x00\x00\x12", P::Http2, P::Http2},
      // A preface that turns into something else is HTTP/1.1 from the byte that differs.
      {"PRI * HTTP/1.1\r\n", P::Http1, P::Http1},
      {"GET /api/v1/health HTTP/1.1\r\n", P::Http1, P::Http1},
      {" {", P::Http1, P::Http1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_protocol(c.bytes), c.socket) << testing::PrintToString(c.bytes);
    EXPECT_EQ(tcp_protocol(c.bytes), c.tcp) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace halvex::api::first_bytes_tests
