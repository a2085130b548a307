/*
 * Checks the forms a TransportEndpoint can take: loose text, URI, graph name and JSON. The tests
 * are mostly tables, one row per input, covering the four variants UnixSocket, AbstractSocket,
 * TcpSocket and HttpJsonRpc. The forms differ in strictness: a path that is not UTF-8 still gets a
 * URI, with replacement characters, but has no JSON form. Two flags that tell who vouches for the
 * listener travel with an endpoint without counting in its value.
 */
#include "types/endpoint.hpp"

#include "base/json/read.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <sstream>
#include <string>

namespace halvex::types {
namespace {

// Unicode white space around the text is dropped first. A known prefix or a leading @ then settles
// the variant, and other text is judged by its shape: a leading slash or a .sock or .socket ending
// makes a path, and host:port makes a TCP endpoint. That is why "/var/run/a:b.sock" stays a path
// in spite of its colon, while "a/b" and "vantle" are refused.
TEST(EndpointParse, Texts) {
  struct Case {
    std::string text;
    std::optional<TransportEndpoint> expected;
  };
  const std::optional<TransportEndpoint> none;
  const Case cases[] = {
      {"  /run/a.sock\n", UnixSocket{"/run/a.sock"}},
      {"", none},
      {" \t ", none},
      {"\u00A0\u2003/run/a.sock\u3000", UnixSocket{"/run/a.sock"}},
      {"@x", AbstractSocket{"x"}},
      {"@", AbstractSocket{""}},
      {"@a b:c", AbstractSocket{"a b:c"}},
      {"abstract://@x", none},
      {"unix://", UnixSocket{""}},
      {"unix:///run/a.sock", UnixSocket{"/run/a.sock"}},
      {"tcp://127.0.0.1:9001", TcpSocket{"127.0.0.1", 9001}},
      {"127.0.0.1:9001", TcpSocket{"127.0.0.1", 9001}},
      {"tcp://[::1]:9001", TcpSocket{"[::1]", 9001}},
      {"tcp://::1:9001", TcpSocket{"::1", 9001}},
      {"tcp://:80", TcpSocket{"", 80}},
      {"tcp://h:+80", TcpSocket{"h", 80}},
      {"tcp://h:0080", TcpSocket{"h", 80}},
      {"tcp://h:0", TcpSocket{"h", 0}},
      {"tcp://h:65535", TcpSocket{"h", 65535}},
      {"tcp://", none},
      {"tcp://h", none},
      {"tcp://h:", none},
      {"tcp://h:65536", none},
      {"tcp://h:99999999999999999999", none},
      {"tcp://h:-1", none},
      {"tcp://h:+", none},
      {"tcp://h:++80", none},
      {"tcp://h: 80", none},
      {"tcp://h:80/x", none},
      {"http://h:8080/jsonrpc", HttpJsonRpc{"h", 8080}},
      {"http://h:8080", HttpJsonRpc{"h", 8080}},
      {"http://h:8080/", none},
      {"http://h/jsonrpc", none},
      {"http:///jsonrpc", none},
      {"/var/run/a:b.sock", UnixSocket{"/var/run/a:b.sock"}},
      {"C:x", none},
      {"a.sock", UnixSocket{"a.sock"}},
      {"dir/a.sock", UnixSocket{"dir/a.sock"}},
      {"x.socket", UnixSocket{"x.socket"}},
      {"/plain", UnixSocket{"/plain"}},
      {"vantle", none},
      {"a/b", none},
      {"UNIX:///a", none},
      {"TCP://h:1", TcpSocket{"TCP://h", 1}},  // prefixes are case-sensitive
  };
  for (const auto& c : cases) {
    // The quotes make white space at the ends of a failing text visible.
    EXPECT_EQ(TransportEndpoint::parse(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(EndpointText, UriForEachVariant) {
  struct Case {
    TransportEndpoint endpoint;
    const char* uri;
  };
  // Bytes that are not UTF-8 turn into U+FFFD: \xff\xfe gives two, one for each stray byte, while
  // the cut-off sequence \xE2\x82 gives a single one. Such a URI no longer leads back to the
  // original path.
  const Case cases[] = {
      {UnixSocket{"/run/a.sock"}, "unix:///run/a.sock"},
      {UnixSocket{"/run/\xff\xfe.sock"}, "unix:///run/\uFFFD\uFFFD.sock"},
      {UnixSocket{"/a\xE2\x82"}, "unix:///a\uFFFD"},
      {AbstractSocket{"x"}, "abstract://@x"},
      {TcpSocket{"::1", 9001}, "tcp://::1:9001"},
      {TcpSocket{"", 0}, "tcp://:0"},
      {HttpJsonRpc{"h", 8080}, "http://h:8080/jsonrpc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.endpoint.to_uri(), c.uri);
    // The fmt and stream outputs must match to_uri exactly, so a log line can be compared with a
    // URI.
    EXPECT_EQ(fmt::format("{}", c.endpoint), c.uri);
    std::ostringstream shown;
    shown << c.endpoint;
    EXPECT_EQ(shown.str(), c.uri);
  }
}

TEST(EndpointText, UriParsesBackExceptForAbstractNames) {
  const TransportEndpoint endpoints[] = {
      UnixSocket{"/run/a.sock"}, UnixSocket{"relative/p"}, UnixSocket{""},
      TcpSocket{"[::1]", 1},     TcpSocket{"::1", 9001},   TcpSocket{"host", 65535},
      HttpJsonRpc{"h", 0},       HttpJsonRpc{"", 80},
  };
  for (const auto& endpoint : endpoints) {
    EXPECT_EQ(TransportEndpoint::parse(endpoint.to_uri()), endpoint) << endpoint;
  }
  EXPECT_EQ(TransportEndpoint::parse(TransportEndpoint(AbstractSocket{"x"}).to_uri()),
            std::nullopt);
}

TEST(EndpointText, CopiesShareHostAndName) {
  const TransportEndpoint tcp = TcpSocket{"example", 1};
  const TransportEndpoint copy = tcp;
  // Sharing is checked on the stored host text itself, since equal endpoints would prove nothing
  // about storage.
  EXPECT_TRUE(
      std::get<TcpSocket>(copy.address).host.shares_with(std::get<TcpSocket>(tcp.address).host));
}

TEST(EndpointGraphName, NameForEachVariant) {
  struct Case {
    TransportEndpoint endpoint;
    std::optional<std::string> name;
  };
  // A path is named by its last component without the final extension. A trailing slash or "/." is
  // ignored, so "/run/a.sock/." still gives "a", whereas the empty path, the root, "." and a path
  // ending in ".." have no name. A stem that is not UTF-8 gives none either, instead of the
  // replacement characters to_uri would use. Network variants use host:port as it stands.
  const Case cases[] = {
      {UnixSocket{"/run/vellix/ferrox-fam1.sock"}, "ferrox-fam1"},
      {UnixSocket{"/run/vellix/lyrion.tarpc.sock"}, "lyrion.tarpc"},  // only the last extension
      {UnixSocket{"corlath"}, "corlath"},
      {UnixSocket{"/run/a.sock/"}, "a"},
      {UnixSocket{"/run/a.sock/."}, "a"},
      {UnixSocket{"/run/.sock"}, ".sock"},  // a leading dot starts no extension
      {UnixSocket{"/run/a."}, "a"},
      {UnixSocket{""}, std::nullopt},
      {UnixSocket{"/"}, std::nullopt},
      {UnixSocket{"."}, std::nullopt},
      {UnixSocket{"/run/.."}, std::nullopt},
      {UnixSocket{"/run/\xff.sock"}, std::nullopt},
      {UnixSocket{"/run/\xff/ok.sock"}, "ok"},  // only the stem must be UTF-8
      {AbstractSocket{"halvex-fam1"}, "halvex-fam1"},
      {TcpSocket{"127.0.0.1", 9001}, "127.0.0.1:9001"},
      {TcpSocket{"[::1]", 80}, "[::1]:80"},
      {HttpJsonRpc{"gate.local", 8080}, "gate.local:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_graph_name(c.endpoint), c.name) << c.endpoint;
  }
}

TEST(EndpointJson, WrittenCompactTransportFirst) {
  struct Case {
    TransportEndpoint endpoint;
    const char* json;
  };
  const Case cases[] = {
      {UnixSocket{"/run/\"a\".sock"},
       R"({"transport":"UnixSocket","address":{"path":"/run/\"a\".sock"}})"},
      {AbstractSocket{"n"}, R"({"transport":"AbstractSocket","address":{"name":"n"}})"},
      {TcpSocket{"[::1]", 9001},
       R"({"transport":"TcpSocket","address":{"host":"[::1]","port":9001}})"},
      {HttpJsonRpc{"h", 0}, R"({"transport":"HttpJsonRpc","address":{"host":"h","port":0}})"},
  };
  for (const auto& c : cases) {
    // Starting with a bracket shows that write_json appends to the caller's string and does not
    // replace what is there.
    std::string out = "[";
    ASSERT_TRUE(c.endpoint.write_json(out));
    EXPECT_EQ(out, std::string("[") + c.json);
    auto back = TransportEndpoint::read_json(c.json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.endpoint);
  }
}

// Who vouches for the listener is not part of the endpoint's value: the same place compares
// equal and has the same text and JSON forms, whichever way it came; read back, it is nobody's.
TEST(EndpointWarrant, LeavesEqualityTextAndJsonAlone) {
  const TransportEndpoint plain(UnixSocket{"/run/v.sock"});
  // The third value goes through both markers, so the two flags are tried singly and one on top of
  // the other.
  for (const TransportEndpoint& marked :
       {user_named(plain), own_server(plain), own_server(user_named(plain))}) {
    EXPECT_EQ(marked, plain);
    EXPECT_EQ(marked.to_uri(), plain.to_uri());
    // Both strings start empty because write_json appends; a reused one would still hold the
    // earlier text.
    std::string marked_json;
    std::string plain_json;
    ASSERT_TRUE(marked.write_json(marked_json));
    ASSERT_TRUE(plain.write_json(plain_json));
    EXPECT_EQ(marked_json, plain_json);
    auto back = TransportEndpoint::read_json(marked_json);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->named_by_user);
    EXPECT_FALSE(back->reaches_own_server);
  }
  EXPECT_TRUE(user_named(plain).named_by_user);
  EXPECT_TRUE(own_server(plain).reaches_own_server);
  // The markers hand back a new endpoint and leave the one they were given unmarked.
  EXPECT_FALSE(plain.named_by_user || plain.reaches_own_server);
}

TEST(EndpointJson, PathThatIsNotUtf8IsNotWritten) {
  // A failed write must leave the caller's buffer as it was, so that no half-written object ends
  // up in a larger text. The error names the member at fault.
  std::string out = "prefix";
  auto written = TransportEndpoint(UnixSocket{"/run/\xff.sock"}).write_json(out);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("path"), std::string::npos);
  EXPECT_EQ(out, "prefix");
}

TEST(EndpointJson, AcceptedForms) {
  struct Case {
    const char* json;
    TransportEndpoint expected;
  };
  // Members may come in either order and unknown ones are skipped, both beside transport and
  // inside address. The outer object also has a two-element array form, transport first.
  const Case cases[] = {
      {R"({"address":{"port":1,"host":"h"},"transport":"TcpSocket"})", TcpSocket{"h", 1}},
      {R"({"extra":[{"a":1}],"transport":"HttpJsonRpc","address":{"host":"h","port":65535,"x":null}})",
       HttpJsonRpc{"h", 65535}},
      {R"(["UnixSocket",{"path":"/a"}])", UnixSocket{"/a"}},
      {R"( {"transport":"AbstractSocket","address":{"name":""}} )", AbstractSocket{""}},
  };
  for (const auto& c : cases) {
    auto endpoint = TransportEndpoint::read_json(c.json);
    ASSERT_TRUE(endpoint) << c.json << ": " << endpoint.error().message;
    EXPECT_EQ(*endpoint, c.expected) << c.json;
  }
}

TEST(EndpointJson, RefusedForms) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The port rows separate two kinds of refusal: 70000 and -1 are integers out of range, hence
  // "invalid value", while 80.0 and 8e1 are floating-point numbers and so "invalid type", although
  // both equal 80. The array form is limited to the outer level: an address given as ["h",1] is
  // refused. Repeated members are refused at both levels, even when both copies agree, as with the
  // doubled transport.
  const Case cases[] = {
      {R"({"transport":"tcpsocket","address":{"host":"h","port":1}})",
       "unknown variant `tcpsocket`, expected one of `UnixSocket`, `AbstractSocket`, "
       "`TcpSocket`, `HttpJsonRpc`"},
      {R"({"transport":"TcpSocket","address":{"host":"h","port":70000}})", "invalid value"},
      {R"({"transport":"TcpSocket","address":{"host":"h","port":-1}})", "invalid value"},
      {R"({"transport":"TcpSocket","address":{"host":"h","port":80.0}})", "invalid type"},
      {R"({"transport":"TcpSocket","address":{"host":"h","port":8e1}})", "invalid type"},
      {R"({"transport":"TcpSocket","address":{"host":7,"port":1}})", "invalid type"},
      {R"({"transport":"TcpSocket","address":{"host":"h"}})", "missing field `port`"},
      {R"({"transport":"TcpSocket","address":{"port":1}})", "missing field `host`"},
      {R"({"transport":"UnixSocket","address":{}})", "missing field `path`"},
      {R"({"transport":"TcpSocket"})", "missing field `address`"},
      {R"({"address":{"path":"/a"}})", "missing field `transport`"},
      {R"({"transport":1,"address":{"path":"/a"}})", "invalid type"},
      {R"({"transport":"UnixSocket","transport":"UnixSocket","address":{"path":"/a"}})",
       "duplicate field `transport`"},
      {R"({"transport":"UnixSocket","address":{"path":"/a"},"address":{"path":"/b"}})",
       "duplicate field `address`"},
      {R"({"transport":"UnixSocket","address":{"path":"/a","path":"/b"}})",
       "duplicate field `path`"},
      {R"(["UnixSocket",{"path":"/a","path":"/b"}])", "duplicate field `path`"},
      {R"({"transport":"TcpSocket","address":["h",1]})",
       "invalid type: sequence, expected struct variant TransportEndpoint::TcpSocket"},
      {R"(["UnixSocket"])", "invalid length 1"},
      {R"(["UnixSocket",{"path":"/a"},1])", "invalid length 3"},
      {"null", "invalid type"},
      {"true", "invalid type"},
      {"5", "invalid type"},
      {R"("unix:///a")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto endpoint = TransportEndpoint::read_json(c.json);
    ASSERT_FALSE(endpoint) << c.json;
    EXPECT_NE(endpoint.error().message.find(c.error), std::string::npos)
        << c.json << ": " << endpoint.error().message;
  }
}

TEST(EndpointJson, ReadInsideADocumentRefusesRepeatsOnlyThere) {
  const std::string text =
      R"({"entries":[{"endpoint":{"transport":"UnixSocket","address":{"path":"/a","path":"/b"}}},)"
      R"({"endpoint":{"transport":"UnixSocket","address":{"path":"/c"}},"note":1,"note":2}]})";
  // Recording repeats lets the document itself read successfully and leaves it to each later
  // reader to object to those in its own part.
  auto document = json::read_document(text, {.duplicates = json::Duplicates::kRecord});
  ASSERT_TRUE(document);
  // This refers into the document, which therefore has to outlive the reads below.
  const auto& entries = document->value.at("entries").as_array();

  // The path tells the reader where this value sits in the document, which is how a recorded
  // repeat can be matched to it. It has to point at the same element as the first argument.
  auto first =
      TransportEndpoint::read_json(entries[0].at("endpoint"), *document, "/entries/0/endpoint");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message.find("duplicate field `path`"), std::string::npos);

  // The repeated "note" belongs to the entry around the endpoint, so it does not count against the
  // endpoint.
  auto second =
      TransportEndpoint::read_json(entries[1].at("endpoint"), *document, "/entries/1/endpoint");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, TransportEndpoint(UnixSocket{"/c"}));
}

}  // namespace
}  // namespace halvex::types
