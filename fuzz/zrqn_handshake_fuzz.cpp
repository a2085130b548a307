// Any byte string as a line of the zrqn handshake, read as each of its messages: the readers
// refuse it or accept it cleanly, and an accepted message writes back to a line that reads as
// the same message.
#include "base/json/read.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/handshake_messages.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace zrqn = halvex::core::secure_channel;

// Aborts unless the line ends in a newline, so a writer that leaves it out fails here. Just one is
// removed: "{}\n\n" would reach the reader as "{}\n". The view points into the caller's string,
// which must outlive it.
std::string_view without_newline(const std::string& line) {
  std::string_view text(line);
  if (text.empty() || text.back() != '\n') std::abort();
  text.remove_suffix(1);
  return text;
}

void check_client_hello(std::string_view line) {
  auto hello = zrqn::parse_client_hello(line);
  if (!hello) return;
  auto written = zrqn::write_client_hello_line(*hello);
  // A hello that parses may still be declined by the writer; that is no failure, since only a line
  // that was written has to read back.
  if (!written) return;
  auto again = zrqn::parse_client_hello(without_newline(*written));
  if (!again || again->protocol != hello->protocol || again->version != hello->version ||
      again->client_ephemeral_pub != hello->client_ephemeral_pub) {
    std::abort();
  }
}

// This writer fills the caller's string and its text goes back to the reader whole, with no final
// newline demanded as there is for the client's hello.
void check_server_hello(std::string_view line) {
  auto hello = zrqn::parse_server_hello(line);
  if (!hello) return;
  std::string written;
  zrqn::write_server_hello(*hello, written);
  auto again = zrqn::parse_server_hello(written);
  if (!again || again->version != hello->version ||
      again->server_ephemeral_pub != hello->server_ephemeral_pub ||
      again->challenge != hello->challenge || again->session_id != hello->session_id) {
    std::abort();
  }
}

void check_challenge_response(std::string_view line) {
  auto response = zrqn::parse_challenge_response(line);
  (void)zrqn::challenge_response_or_error(response);
  // Comes after the conversion above, so that refused responses pass through it as well as
  // accepted ones.
  if (!response) return;
  auto written = zrqn::write_challenge_response_line(*response);
  if (!written) return;
  auto again = zrqn::parse_challenge_response(without_newline(*written));
  if (!again || again->response != response->response ||
      again->preferred_cipher != response->preferred_cipher) {
    std::abort();
  }
}

void check_handshake_complete(std::string_view line) {
  auto complete = zrqn::parse_handshake_complete(line);
  if (!complete) return;
  auto written = zrqn::write_handshake_complete(*complete);
  if (!written) return;
  auto again = zrqn::parse_handshake_complete(*written);
  if (!again || again->cipher != complete->cipher || again->session_id != complete->session_id) {
    std::abort();
  }
}

void check_handshake_error(std::string_view line) {
  auto error = zrqn::parse_handshake_error(line);
  // An empty result means the line is not a readable error message; a value here is the peer's
  // error, parsed successfully.
  if (!error) return;
  auto written = zrqn::write_handshake_error(*error);
  if (!written) return;
  auto again = zrqn::parse_handshake_error(*written);
  if (!again || again->error != error->error || again->reason != error->reason) std::abort();
}

}  // namespace

// libFuzzer calls this once before the first input; with logging off, refused inputs do not flood
// the output or slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept as received for the two from_line calls below; the other readers take the trimmed line.
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  // The connection hands the readers a UTF-8 line trimmed of white space.
  if (!halvex::base::is_valid_utf8(received)) return 0;
  const std::string_view line = halvex::base::trim_unicode_white_space(received);

  // Each check parses the line afresh, so a refusal by one does not keep it from the next. Input
  // of white space alone arrives as an empty line.
  check_client_hello(line);
  check_server_hello(line);
  check_challenge_response(line);
  check_handshake_complete(line);
  check_handshake_error(line);
  // The client's view of the server's answers, error replies included.
  (void)zrqn::server_hello_from_line(received);
  (void)zrqn::handshake_complete_from_line(received);
  // Takes whatever JSON value the line holds, not only objects. The result is dropped, so only a
  // crash or a sanitizer report can fail this step.
  if (auto value = halvex::json::read(line)) (void)zrqn::extract_request_id(std::move(*value));
  return 0;
}
