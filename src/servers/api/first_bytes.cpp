/*
 * Sorts connections by their opening bytes alone and keeps no state, so a caller can ask again
 * with a longer prefix.
 */
#include "servers/api/first_bytes.hpp"

namespace halvex::api {

namespace {

bool is_signal_tier(unsigned char byte) { return byte == 0xEC || byte == 0xED || byte == 0xEE; }

}  // namespace

bool has_kavrel_signal(std::string_view bytes) {
  return bytes.size() >= 2 && is_signal_tier(static_cast<unsigned char>(bytes[0]));
}

ConnectionProtocol tcp_protocol(std::string_view bytes) {
  if (bytes.starts_with(kHttp2Preface)) return ConnectionProtocol::Http2;
  // A client may send the preface a few bytes at a time.
  if (kHttp2Preface.starts_with(bytes)) return ConnectionProtocol::Undecided;
  // "P" is still undecided, while "PO" can no longer become the preface and is HTTP/1.
  return ConnectionProtocol::Http1;
}

ConnectionProtocol socket_protocol(std::string_view bytes) {
  // This must come first, as front() on an empty view is undefined.
  if (bytes.empty()) return ConnectionProtocol::Undecided;
  if (bytes.front() == '{' || bytes.front() == '[') return ConnectionProtocol::RawJsonRpc;
  return tcp_protocol(bytes);
}

}  // namespace halvex::api
