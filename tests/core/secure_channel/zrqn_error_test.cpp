/*
 * Pins the two texts of an error value, its message and its debug form, by building one value per
 * row of a table and comparing both strings exactly. An error without a detail shows a bare name
 * in debug form; one with a detail puts it in parentheses, quoted when it is a string. A single
 * loop walks the table, so another kind of error needs just another row.
 */
#include "core/secure_channel/zrqn_error.hpp"

#include <gtest/gtest.h>
#include <boost/system/errc.hpp>

#include <string>

namespace halvex::core::secure_channel {
namespace {

struct ErrorCase {
  ZrqnError error;
  std::string message;
  std::string debug;
};

TEST(ZrqnErrorTexts, DisplayAndDebugForms) {
  // The wording of a system error can differ between platforms, so the expected texts of the I/O
  // row are built from this same code.
  const auto broken_pipe = boost::system::errc::make_error_code(boost::system::errc::broken_pipe);
  const ErrorCase cases[] = {
      {ZrqnError::raw_json_rpc(), "client sent raw JSON-RPC (no ZRQN handshake)", "RawJsonRpc"},
      {ZrqnError::security_provider_not_found(),
       "security provider socket not found for ZRQN delegation", "SecurityProviderNotFound"},
      {ZrqnError::security_provider_error("no reply"), "ZRQN security provider error: no reply",
       R"(SecurityProviderError("no reply"))"},
      {ZrqnError::verification_failed(), "ZRQN family verification failed", "VerificationFailed"},
      {ZrqnError::protocol("handshake rejected: family_verification"),
       "ZRQN protocol error: handshake rejected: family_verification",
       R"(Protocol("handshake rejected: family_verification"))"},
      {ZrqnError::timeout(), "ZRQN handshake timed out", "Timeout"},
      {ZrqnError::connection_closed(), "client disconnected during ZRQN handshake",
       "ConnectionClosed"},
      {ZrqnError::io(broken_pipe), "ZRQN I/O error: " + broken_pipe.message(),
       "Io(" + base::debug_value(broken_pipe).text() + ")"},
      {ZrqnError::insecure_guard(),
       "FAMILY_ID and HALVEX_INSECURE=1 cannot coexist — production mode requires ZRQN "
       "authentication",
       "InsecureGuard"},
      {ZrqnError::no_family_seed(),
       "FAMILY_SEED not available — cannot perform ZRQN consumer handshake", "NoFamilySeed"},
      {ZrqnError::hmac(), "HMAC computation failed", "Hmac"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so one run reports all rows that differ.
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace halvex::core::secure_channel
