// Any byte string as an endpoint text from outside, and as the JSON form of an endpoint: the
// readers refuse it or give an endpoint whose own forms read back as the same endpoint.
#include "base/unicode_text.hpp"
#include "types/endpoint.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using halvex::types::TransportEndpoint;

void check_json_round_trip(const TransportEndpoint& endpoint) {
  std::string written;
  if (!endpoint.write_json(written)) return;  // a text member that is not UTF-8
  auto again = TransportEndpoint::read_json(written);
  if (!again || !(*again == endpoint)) std::abort();
}

// The texts of the forms that the reader itself knows ("tcp://", "http://", "unix://") read
// back as the endpoint they came from.
void check_uri_round_trip(const TransportEndpoint& endpoint) {
  if (std::holds_alternative<halvex::types::AbstractSocket>(endpoint.address)) return;
  if (const auto* unix_socket = std::get_if<halvex::types::UnixSocket>(&endpoint.address)) {
    // Bytes that are not UTF-8 show as U+FFFD in the text form.
    if (!halvex::base::is_valid_utf8(unix_socket->path)) return;
  }
  auto again = TransportEndpoint::parse(endpoint.to_uri());
  if (!again || !(*again == endpoint)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto endpoint = TransportEndpoint::parse(text)) {
    check_uri_round_trip(*endpoint);
    check_json_round_trip(*endpoint);
  }
  if (auto endpoint = TransportEndpoint::read_json(text)) check_json_round_trip(*endpoint);
  return 0;
}
