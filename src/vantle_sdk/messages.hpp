#pragma once

// The messages of the binary RPC: the client and server envelopes, the call context, and the
// three services with their calls and reply records. A record goes on the wire as its fields in
// declared order (wire.hpp has the encoding of each kind of value).
//
// The call and reply enumerations are std::variants whose alternative index is the index on the
// wire; the reply to the call of index k is the reply alternative of index k.

#include "base/error_chain.hpp"
#include "types/announcement.hpp"
#include "vantle_sdk/wire.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::vantle_sdk {

using types::ServiceRegistration;

// ---- envelopes ----------------------------------------------------------------------------

enum class Sampling : std::uint32_t { Sampled = 0, NotSampled = 1 };

struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::uint64_t span_id = 0;
  Sampling sampling = Sampling::NotSampled;

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// The time left until the caller's deadline, as written on the wire.
struct WireDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend bool operator==(const WireDuration&, const WireDuration&) = default;
};

struct CallContext {
  WireDuration deadline;
  TraceContext trace;

  friend bool operator==(const CallContext&, const CallContext&) = default;
};

// The time left from `now` until `deadline`; zero when it has passed.
WireDuration time_left(std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point now);
// The receiver's deadline for `left`: `now` plus the duration, nanoseconds of a full second or
// more carried into the seconds. A duration too long for the clock gives the clock's maximum.
// Fails when the carry overflows the seconds.
base::Result<std::chrono::steady_clock::time_point> deadline_from(
    WireDuration left, std::chrono::steady_clock::time_point now);

// The classes of a server's refusal; the index is the value on the wire.
enum class ServerErrorKind : std::uint32_t {
  NotFound = 0,
  PermissionDenied = 1,
  ConnectionRefused = 2,
  ConnectionReset = 3,
  ConnectionAborted = 4,
  NotConnected = 5,
  AddrInUse = 6,
  AddrNotAvailable = 7,
  BrokenPipe = 8,
  AlreadyExists = 9,
  WouldBlock = 10,
  InvalidInput = 11,
  InvalidData = 12,
  TimedOut = 13,
  WriteZero = 14,
  Interrupted = 15,
  Other = 16,
  UnexpectedEof = 17,
};

// "not found", "permission denied", ... as the wire's table names them.
std::string_view server_error_kind_text(ServerErrorKind kind);

struct BinaryServerError {
  ServerErrorKind kind = ServerErrorKind::Other;
  std::string text;

  friend bool operator==(const BinaryServerError&, const BinaryServerError&) = default;
};

template <class Call>
struct BinaryRequest {
  CallContext context;
  std::uint64_t id = 0;
  Call call;

  friend bool operator==(const BinaryRequest&, const BinaryRequest&) = default;
};

struct CancelRequest {
  TraceContext trace;
  std::uint64_t request_id = 0;

  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};

// Index 0 Request, 1 Cancel.
template <class Call>
using BinaryClientMessage = std::variant<BinaryRequest<Call>, CancelRequest>;

// Index 0 Ok (the reply), 1 Err.
template <class Reply>
struct BinaryResponse {
  std::uint64_t request_id = 0;
  std::variant<Reply, BinaryServerError> outcome;

  friend bool operator==(const BinaryResponse&, const BinaryResponse&) = default;
};

// ---- records carried by the services ------------------------------------------------------

struct HealthCheckReply {
  bool healthy = false;
  std::optional<std::string> message;
  std::uint64_t uptime_secs = 0;

  friend bool operator==(const HealthCheckReply&, const HealthCheckReply&) = default;
};

struct HealthMetricsReply {
  bool healthy = false;
  float cpu_usage = 0.0F;
  std::uint64_t memory_bytes = 0;
  std::uint32_t active_connections = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t total_errors = 0;
  std::uint64_t avg_latency_us = 0;

  friend bool operator==(const HealthMetricsReply&, const HealthMetricsReply&) = default;
};

struct VersionReply {
  std::string version;
  std::optional<std::string> git_commit;
  std::optional<std::string> build_timestamp;
  std::vector<std::string> protocols;

  friend bool operator==(const VersionReply&, const VersionReply&) = default;
};

struct ServiceInfo {
  std::string name;
  std::string endpoint;
  std::vector<std::string> capabilities;
  bool healthy = false;
  std::vector<std::string> protocols;
  std::int64_t last_seen = 0;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

struct ServiceAvailability {
  std::string name;
  bool available = false;
  std::string version;
  std::optional<std::string> endpoint;

  friend bool operator==(const ServiceAvailability&, const ServiceAvailability&) = default;
};

struct RegisterReply {
  bool success = false;
  std::optional<std::string> registration_id;
  std::optional<std::string> error;

  friend bool operator==(const RegisterReply&, const RegisterReply&) = default;
};

// The signature travels as padded standard base64 text and is held as its bytes: a text that is
// not canonical base64 makes the reply undecodable.
struct SignReply {
  bool success = false;
  std::optional<Bytes> signature;
  std::optional<std::string> error;

  friend bool operator==(const SignReply&, const SignReply&) = default;
};

struct JwtSecretReply {
  bool success = false;
  std::optional<std::string> secret;
  std::optional<std::string> error;

  friend bool operator==(const JwtSecretReply&, const JwtSecretReply&) = default;
};

struct LineageVerifyReply {
  bool verified = false;
  std::optional<std::string> family_id;
  std::optional<std::uint32_t> generation;
  std::optional<std::string> error;

  friend bool operator==(const LineageVerifyReply&, const LineageVerifyReply&) = default;
};

// ---- services -----------------------------------------------------------------------------

// HealthRpc: 0 health_check, 1 health_metrics, 2 version; no call fields.
struct HealthCheckCall {
  friend bool operator==(const HealthCheckCall&, const HealthCheckCall&) = default;
};
struct HealthMetricsCall {
  friend bool operator==(const HealthMetricsCall&, const HealthMetricsCall&) = default;
};
struct VersionCall {
  friend bool operator==(const VersionCall&, const VersionCall&) = default;
};

struct HealthRpc {
  using Call = std::variant<HealthCheckCall, HealthMetricsCall, VersionCall>;
  using Reply = std::variant<HealthCheckReply, HealthMetricsReply, VersionReply>;
  static constexpr std::string_view kName = "HealthRpc";
  static constexpr std::string_view kRequestNames[] = {
      "HealthRpc.health_check", "HealthRpc.health_metrics", "HealthRpc.version"};
};

// DiscoveryRpc: 0 discover, 1 discover_all, 2 register, 3 unregister, 4 protocols.
struct DiscoverCall {
  std::string capability;
  friend bool operator==(const DiscoverCall&, const DiscoverCall&) = default;
};
struct DiscoverAllCall {
  friend bool operator==(const DiscoverAllCall&, const DiscoverAllCall&) = default;
};
struct RegisterCall {
  ServiceRegistration registration;
  friend bool operator==(const RegisterCall&, const RegisterCall&) = default;
};
struct UnregisterCall {
  std::string vantle_id;
  friend bool operator==(const UnregisterCall&, const UnregisterCall&) = default;
};
struct ProtocolsCall {
  friend bool operator==(const ProtocolsCall&, const ProtocolsCall&) = default;
};

// Replies whose type alone would not tell the call apart.
struct DiscoverReply {
  std::vector<ServiceInfo> services;
  friend bool operator==(const DiscoverReply&, const DiscoverReply&) = default;
};
struct DiscoverAllReply {
  std::vector<ServiceInfo> services;
  friend bool operator==(const DiscoverAllReply&, const DiscoverAllReply&) = default;
};
struct UnregisterReply {
  bool removed = false;
  friend bool operator==(const UnregisterReply&, const UnregisterReply&) = default;
};
struct ProtocolsReply {
  std::vector<ServiceAvailability> services;
  friend bool operator==(const ProtocolsReply&, const ProtocolsReply&) = default;
};

struct DiscoveryRpc {
  using Call =
      std::variant<DiscoverCall, DiscoverAllCall, RegisterCall, UnregisterCall, ProtocolsCall>;
  using Reply =
      std::variant<DiscoverReply, DiscoverAllReply, RegisterReply, UnregisterReply, ProtocolsReply>;
  static constexpr std::string_view kName = "DiscoveryRpc";
  static constexpr std::string_view kRequestNames[] = {
      "DiscoveryRpc.discover", "DiscoveryRpc.discover_all", "DiscoveryRpc.register",
      "DiscoveryRpc.unregister", "DiscoveryRpc.protocols"};
};

// SecurityRpc: 0 sign, 1 verify, 2 get_jwt_secret, 3 verify_lineage.
struct SignCall {
  Bytes data;
  friend bool operator==(const SignCall&, const SignCall&) = default;
};
struct VerifyCall {
  Bytes data;
  Bytes signature;
  Bytes public_key;
  friend bool operator==(const VerifyCall&, const VerifyCall&) = default;
};
struct GetJwtSecretCall {
  std::string service_name;
  friend bool operator==(const GetJwtSecretCall&, const GetJwtSecretCall&) = default;
};
struct VerifyLineageCall {
  std::string vantle_id;
  friend bool operator==(const VerifyLineageCall&, const VerifyLineageCall&) = default;
};

struct VerifyReply {
  bool valid = false;
  friend bool operator==(const VerifyReply&, const VerifyReply&) = default;
};

struct SecurityRpc {
  using Call = std::variant<SignCall, VerifyCall, GetJwtSecretCall, VerifyLineageCall>;
  using Reply = std::variant<SignReply, VerifyReply, JwtSecretReply, LineageVerifyReply>;
  static constexpr std::string_view kName = "SecurityRpc";
  static constexpr std::string_view kRequestNames[] = {"SecurityRpc.sign", "SecurityRpc.verify",
                                                       "SecurityRpc.get_jwt_secret",
                                                       "SecurityRpc.verify_lineage"};
};

// ---- encoding and decoding ----------------------------------------------------------------

// Whole messages. A decoder takes exactly one message: a frame with bytes left over after it,
// or one that ends before it, is refused.
template <class Service>
std::string encode_client_message(const BinaryClientMessage<typename Service::Call>& message);
template <class Service>
base::Result<BinaryClientMessage<typename Service::Call>> decode_client_message(
    std::string_view frame);
template <class Service>
std::string encode_response(const BinaryResponse<typename Service::Reply>& response);
template <class Service>
base::Result<BinaryResponse<typename Service::Reply>> decode_response(std::string_view frame);

// The writers of the reply records as JSON values. Absent optional fields are null; a
// cpu_usage that is not finite is null; a signature is padded standard base64 text.
boost::json::value to_json_value(const HealthCheckReply& reply);
boost::json::value to_json_value(const HealthMetricsReply& reply);
boost::json::value to_json_value(const VersionReply& reply);
boost::json::value to_json_value(const RegisterReply& reply);
boost::json::value to_json_value(const SignReply& reply);
boost::json::value to_json_value(const JwtSecretReply& reply);
boost::json::value to_json_value(const LineageVerifyReply& reply);
boost::json::value to_json_value(const std::vector<ServiceInfo>& services);
boost::json::value to_json_value(const std::vector<ServiceAvailability>& services);

}  // namespace halvex::vantle_sdk
