// The gate with tokens issued and confirmed by the stand-in security vantle (Ed25519-signed).

#include "core/method_gate/gate.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>

namespace halvex::core::method_gate {
namespace {

namespace asio = boost::asio;

TEST(MethodGateWithFerrox, AdmitsExactlyWhatAConfirmedTokenCovers) {
  test_support::TempDir dir;
  const std::string socket = dir.file("ferrox.sock");
  auto ferrox = test_support::start_standin("ferrox", socket);
  asio::io_context io;

  const auto client = secure_channel::AtomicClient::unix(socket);
  boost::json::object claims{{"sub", "agent-7"}, {"scope", boost::json::array{"crypto.*"}}};
  const auto issued = test_support::run(
      io, client.call("auth.issue_ionic", boost::json::object{{"claims", claims}}));
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string token(issued->as_object().at("token").as_string());
  // The same token with one character of its signature changed.
  std::string forged = token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';

  const GateMode enforce{true};
  auto context_for = [&](std::optional<std::string> bearer) {
    return test_support::run(
        io, CallerContext::from_bearer_token(std::move(bearer), socket, CallerOrigin::Loopback));
  };
  const auto confirmed = context_for(token);
  ASSERT_TRUE(confirmed.claims);
  EXPECT_EQ(confirmed.claims->sub, "agent-7");

  struct Case {
    const CallerContext& context;
    std::string method;
    bool allowed;
  };
  const auto anonymous = context_for(std::nullopt);
  const auto unconfirmed = context_for(forged);
  const Case cases[] = {
      {confirmed, "crypto.sign", true},    {confirmed, "storage.put", false},
      {anonymous, "crypto.sign", false},   {anonymous, "health.check", true},
      {unconfirmed, "crypto.sign", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto refusal = MethodGate::check(enforce, c.method, c.context);
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_EQ(refusal->code, -32001);
      EXPECT_EQ(refusal->message,
                "Permission denied: method '" + c.method + "' requires a capability token");
    }
  }
  EXPECT_FALSE(unconfirmed.claims);
}

}  // namespace
}  // namespace halvex::core::method_gate
