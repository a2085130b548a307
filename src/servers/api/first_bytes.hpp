#pragma once

// What the first bytes of a connection say it is. Both front doors read until these functions
// decide, so the decision is made in one place and can be checked on any bytes without a socket.

#include <string_view>

namespace halvex::api {

// The HTTP/2 client preface.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Whether `bytes` open with a kavrel signal: a tier byte (0xEC, 0xED or 0xEE) and a version byte.
bool has_kavrel_signal(std::string_view bytes);

enum class ConnectionProtocol {
  Undecided,   // more bytes are needed
  RawJsonRpc,  // newline-delimited JSON-RPC (the Unix socket only)
  Http2,       // the whole client preface came
  Http1,       // anything else
};

// The protocol of a TCP connection that has sent `bytes`: undecided while they are a proper
// prefix of the HTTP/2 preface (nothing yet included), HTTP/2 once they hold all of it.
ConnectionProtocol tcp_protocol(std::string_view bytes);

// The protocol of a connection on the API socket that has sent `bytes` after its signal: raw
// JSON-RPC when the first byte is "{" or "[", otherwise as on TCP.
ConnectionProtocol socket_protocol(std::string_view bytes);

}  // namespace halvex::api
