/*
 * Turns the RPC messages of three services into binary frames and back, converts deadlines between
 * clock instants and remaining time, and renders replies as JSON. Overloads of put and get, picked
 * by a field's type, do the binary work, and generic forms for optionals, lists and variants call
 * back into them. The bytes carry neither field names nor record lengths, so put and get of a type
 * must visit the same fields in the same order. The first failed read ends a decode, and both
 * decoders add one shared context to the error. The JSON writers are separate from the frames and
 * only read finished replies.
 */
#include "vantle_sdk/messages.hpp"

#include "base/encoding.hpp"
#include "base/json/values.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace halvex::vantle_sdk {
namespace {

using base::ErrorChain;
using Status = base::Result<void>;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// The highest error number with a text of its own: the table in server_error_kind_text has 18
// entries, 0 to 17. Decoding uses the same limit, so a new kind needs this constant, the table and
// the enum changed together.
constexpr std::uint32_t kLastErrorKind = 17;

// The generic forms are declared first and defined after every record's form, so that each
// finds all the others by ordinary lookup.
template <class T>
void put(WireWriter& w, const std::optional<T>& value);
// Argument-dependent lookup does not look into an unnamed namespace, so without these declarations
// a list inside an optional, say, would find no form to call. For the same reason a new record's
// put and get belong above the generic definitions.
template <class T>
void put(WireWriter& w, const std::vector<T>& values);
template <class... Alternatives>
void put(WireWriter& w, const std::variant<Alternatives...>& value);
template <class T>
Status get(WireReader& r, std::optional<T>& out);
template <class T>
Status get(WireReader& r, std::vector<T>& out);
// Unlike the other forms this one takes a third argument, the name used when the index is bad. A
// plain get(r, field) therefore does not match a variant: a record holding one has to pass a name
// itself.
template <class... Alternatives>
Status get(WireReader& r, std::variant<Alternatives...>& out, std::string_view what);

// ---- writing ------------------------------------------------------------------------------

void put(WireWriter& w, const std::string& value) { w.text(value); }
// A string literal handed to put would land here, because pointer to bool is a standard conversion
// and beats building a std::string. Pass a std::string when text is meant.
void put(WireWriter& w, bool value) { w.boolean(value); }
void put(WireWriter& w, std::uint64_t value) { w.varint(value); }
void put(WireWriter& w, std::uint32_t value) { w.varint(value); }
// Signed values have their own form on the wire and are read back with zigzag as well. Changing a
// field between signed and unsigned changes its bytes, even where the value stays the same.
void put(WireWriter& w, std::int64_t value) { w.zigzag(value); }
void put(WireWriter& w, float value) { w.f32(value); }
void put(WireWriter& w, const Bytes& value) { w.byte_string(value); }

void put(WireWriter& w, const TraceContext& trace) {
  w.array16(trace.trace_id);
  w.varint(trace.span_id);
  // The enumerator's number is what travels, and the reader accepts one of two, so Sampling's
  // values are part of the format.
  w.varint(static_cast<std::uint32_t>(trace.sampling));
}

// The deadline is sent as time remaining, whole seconds first. Nothing is normalised here: a
// nanosecond part of a second or more goes out as it is, and the receiving side does the carrying.
void put(WireWriter& w, const CallContext& context) {
  w.varint(context.deadline.seconds);
  w.varint(context.deadline.nanoseconds);
  put(w, context.trace);
}

void put(WireWriter& w, const CancelRequest& cancel) {
  put(w, cancel.trace);
  w.varint(cancel.request_id);
}

void put(WireWriter& w, const BinaryServerError& error) {
  w.varint(static_cast<std::uint32_t>(error.kind));
  w.text(error.text);
}

void put(WireWriter& w, const ServiceRegistration& r) {
  put(w, r.name);
  put(w, r.endpoint);
  put(w, r.capabilities);
  put(w, r.protocols);
  put(w, r.family_id);
}

void put(WireWriter& w, const HealthCheckReply& r) {
  put(w, r.healthy);
  put(w, r.message);
  put(w, r.uptime_secs);
}

void put(WireWriter& w, const HealthMetricsReply& r) {
  put(w, r.healthy);
  put(w, r.cpu_usage);
  put(w, r.memory_bytes);
  put(w, r.active_connections);
  put(w, r.total_requests);
  put(w, r.total_errors);
  put(w, r.avg_latency_us);
}

void put(WireWriter& w, const VersionReply& r) {
  put(w, r.version);
  put(w, r.git_commit);
  put(w, r.build_timestamp);
  put(w, r.protocols);
}

void put(WireWriter& w, const ServiceInfo& r) {
  put(w, r.name);
  put(w, r.endpoint);
  put(w, r.capabilities);
  put(w, r.healthy);
  put(w, r.protocols);
  put(w, r.last_seen);
}

void put(WireWriter& w, const ServiceAvailability& r) {
  put(w, r.name);
  put(w, r.available);
  put(w, r.version);
  put(w, r.endpoint);
}

void put(WireWriter& w, const RegisterReply& r) {
  put(w, r.success);
  put(w, r.registration_id);
  put(w, r.error);
}

// The signature is held as bytes but travels as base64 text. That is why the option tag is written
// by hand: the generic optional form would send the raw byte string, which get does not expect.
void put(WireWriter& w, const SignReply& r) {
  put(w, r.success);
  w.option_tag(r.signature.has_value());
  if (r.signature) w.text(base::base64_encode(*r.signature));
  put(w, r.error);
}

void put(WireWriter& w, const JwtSecretReply& r) {
  put(w, r.success);
  put(w, r.secret);
  put(w, r.error);
}

void put(WireWriter& w, const LineageVerifyReply& r) {
  put(w, r.verified);
  put(w, r.family_id);
  put(w, r.generation);
  put(w, r.error);
}

// Calls and the replies that wrap a plain value.
void put(WireWriter&, const HealthCheckCall&) {}
// A call without arguments adds no bytes. The variant index written before it is all that tells
// the receiver which call was made.
void put(WireWriter&, const HealthMetricsCall&) {}
void put(WireWriter&, const VersionCall&) {}
void put(WireWriter& w, const DiscoverCall& c) { put(w, c.capability); }
void put(WireWriter&, const DiscoverAllCall&) {}
void put(WireWriter& w, const RegisterCall& c) { put(w, c.registration); }
void put(WireWriter& w, const UnregisterCall& c) { put(w, c.vantle_id); }
void put(WireWriter&, const ProtocolsCall&) {}
void put(WireWriter& w, const SignCall& c) { put(w, c.data); }
void put(WireWriter& w, const VerifyCall& c) {
  put(w, c.data);
  put(w, c.signature);
  put(w, c.public_key);
}
void put(WireWriter& w, const GetJwtSecretCall& c) { put(w, c.service_name); }
void put(WireWriter& w, const VerifyLineageCall& c) { put(w, c.vantle_id); }
void put(WireWriter& w, const DiscoverReply& r) { put(w, r.services); }
void put(WireWriter& w, const DiscoverAllReply& r) { put(w, r.services); }
void put(WireWriter& w, const UnregisterReply& r) { put(w, r.removed); }
void put(WireWriter& w, const ProtocolsReply& r) { put(w, r.services); }
void put(WireWriter& w, const VerifyReply& r) { put(w, r.valid); }

// ---- reading ------------------------------------------------------------------------------

template <class T, class R>
Status assign(T& target, R read) {
  // On failure the target keeps its old value and only the error is passed on.
  if (!read) return read.error();
  target = std::move(*read);
  return {};
}

Status get(WireReader& r, std::string& out) { return assign(out, r.text()); }
Status get(WireReader& r, bool& out) { return assign(out, r.boolean()); }
Status get(WireReader& r, std::uint64_t& out) { return assign(out, r.varint()); }
// The writer sends 32-bit values with varint, but they are read with u32. Reading them with varint
// would compile too, and the assignment would then silently cut a larger number down to 32 bits.
Status get(WireReader& r, std::uint32_t& out) { return assign(out, r.u32()); }
Status get(WireReader& r, std::int64_t& out) { return assign(out, r.zigzag()); }
Status get(WireReader& r, float& out) { return assign(out, r.f32()); }
Status get(WireReader& r, Bytes& out) { return assign(out, r.byte_string()); }

Status get(WireReader& r, TraceContext& out) {
  if (auto got = assign(out.trace_id, r.array16()); !got) return got;
  if (auto got = assign(out.span_id, r.varint()); !got) return got;
  // The count of two has to match the Sampling enum, since the cast below takes the number
  // unchecked. A third enumerator would need a larger count here.
  auto sampling = r.index(2, "the sampling decision");
  if (!sampling) return sampling.error();
  out.sampling = static_cast<Sampling>(*sampling);
  return {};
}

Status get(WireReader& r, CallContext& out) {
  if (auto got = assign(out.deadline.seconds, r.varint()); !got) return got;
  if (auto got = assign(out.deadline.nanoseconds, r.u32()); !got) return got;
  // The nanosecond field is 32 bits wide and may hold more than one second: its maximum,
  // 4,294,967,295, carries 4.
  const std::uint64_t carry = out.deadline.nanoseconds / kNanosPerSecond;
  // Written as a subtraction so that the check itself cannot wrap. With seconds at the 64-bit
  // maximum, 999,999,999 ns carries 0 and passes, while 1,000,000,000 ns carries 1 and is refused.
  // The fields stay as read; deadline_from does the adding.
  if (out.deadline.seconds > std::numeric_limits<std::uint64_t>::max() - carry) {
    return ErrorChain::because("deadline overflows when its nanoseconds carry into seconds");
  }
  return get(r, out.trace);
}

Status get(WireReader& r, BinaryServerError& out) {
  // Read as a plain number rather than with a bounded index, so that a kind unknown here does not
  // fail the whole message: 17 is kept, 18 becomes Other, and the text that follows is still read.
  auto kind = r.u32();
  if (!kind) return kind.error();
  // Classes this side does not know are "other".
  out.kind = static_cast<ServerErrorKind>(
      *kind > kLastErrorKind ? static_cast<std::uint32_t>(ServerErrorKind::Other) : *kind);
  return assign(out.text, r.text());
}

// Like the record readers below, this stops at the first field that fails and leaves the earlier
// ones filled in. That does no harm because the decoders return only the error and drop the
// half-read object.
Status get(WireReader& r, ServiceRegistration& out) {
  if (auto got = get(r, out.name); !got) return got;
  if (auto got = get(r, out.endpoint); !got) return got;
  if (auto got = get(r, out.capabilities); !got) return got;
  if (auto got = get(r, out.protocols); !got) return got;
  return get(r, out.family_id);
}

Status get(WireReader& r, HealthCheckReply& out) {
  if (auto got = get(r, out.healthy); !got) return got;
  if (auto got = get(r, out.message); !got) return got;
  return get(r, out.uptime_secs);
}

Status get(WireReader& r, HealthMetricsReply& out) {
  if (auto got = get(r, out.healthy); !got) return got;
  if (auto got = get(r, out.cpu_usage); !got) return got;
  if (auto got = get(r, out.memory_bytes); !got) return got;
  if (auto got = get(r, out.active_connections); !got) return got;
  if (auto got = get(r, out.total_requests); !got) return got;
  if (auto got = get(r, out.total_errors); !got) return got;
  return get(r, out.avg_latency_us);
}

Status get(WireReader& r, VersionReply& out) {
  if (auto got = get(r, out.version); !got) return got;
  if (auto got = get(r, out.git_commit); !got) return got;
  if (auto got = get(r, out.build_timestamp); !got) return got;
  return get(r, out.protocols);
}

Status get(WireReader& r, ServiceInfo& out) {
  if (auto got = get(r, out.name); !got) return got;
  if (auto got = get(r, out.endpoint); !got) return got;
  if (auto got = get(r, out.capabilities); !got) return got;
  if (auto got = get(r, out.healthy); !got) return got;
  if (auto got = get(r, out.protocols); !got) return got;
  return get(r, out.last_seen);
}

Status get(WireReader& r, ServiceAvailability& out) {
  if (auto got = get(r, out.name); !got) return got;
  if (auto got = get(r, out.available); !got) return got;
  if (auto got = get(r, out.version); !got) return got;
  return get(r, out.endpoint);
}

Status get(WireReader& r, RegisterReply& out) {
  if (auto got = get(r, out.success); !got) return got;
  if (auto got = get(r, out.registration_id); !got) return got;
  return get(r, out.error);
}

Status get(WireReader& r, SignReply& out) {
  if (auto got = get(r, out.success); !got) return got;
  std::optional<std::string> signature;
  if (auto got = get(r, signature); !got) return got;
  if (signature) {
    // Text that does not decode fails the whole reply instead of passing for a missing signature,
    // so an absent signature after a good read means the sender gave none.
    auto bytes = base::base64_decode(*signature);
    if (!bytes) {
      return ErrorChain::because(
          fmt::format("signature is not padded standard base64: {}", bytes.error().message));
    }
    out.signature = std::move(*bytes);
  } else {
    // Clears whatever the caller's object held before, so that a reused reply cannot keep an
    // earlier signature.
    out.signature.reset();
  }
  return get(r, out.error);
}

Status get(WireReader& r, JwtSecretReply& out) {
  if (auto got = get(r, out.success); !got) return got;
  if (auto got = get(r, out.secret); !got) return got;
  return get(r, out.error);
}

Status get(WireReader& r, LineageVerifyReply& out) {
  if (auto got = get(r, out.verified); !got) return got;
  if (auto got = get(r, out.family_id); !got) return got;
  if (auto got = get(r, out.generation); !got) return got;
  return get(r, out.error);
}

// Succeeds without touching the reader, the counterpart of the empty put. Bytes after such a call
// are left for the finish step in decode_client_message.
Status get(WireReader&, HealthCheckCall&) { return {}; }
Status get(WireReader&, HealthMetricsCall&) { return {}; }
Status get(WireReader&, VersionCall&) { return {}; }
Status get(WireReader& r, DiscoverCall& c) { return get(r, c.capability); }
Status get(WireReader&, DiscoverAllCall&) { return {}; }
Status get(WireReader& r, RegisterCall& c) { return get(r, c.registration); }
Status get(WireReader& r, UnregisterCall& c) { return get(r, c.vantle_id); }
Status get(WireReader&, ProtocolsCall&) { return {}; }
Status get(WireReader& r, SignCall& c) { return get(r, c.data); }
Status get(WireReader& r, VerifyCall& c) {
  if (auto got = get(r, c.data); !got) return got;
  if (auto got = get(r, c.signature); !got) return got;
  return get(r, c.public_key);
}
Status get(WireReader& r, GetJwtSecretCall& c) { return get(r, c.service_name); }
Status get(WireReader& r, VerifyLineageCall& c) { return get(r, c.vantle_id); }
Status get(WireReader& r, DiscoverReply& out) { return get(r, out.services); }
Status get(WireReader& r, DiscoverAllReply& out) { return get(r, out.services); }
Status get(WireReader& r, UnregisterReply& out) { return get(r, out.removed); }
Status get(WireReader& r, ProtocolsReply& out) { return get(r, out.services); }
Status get(WireReader& r, VerifyReply& out) { return get(r, out.valid); }

Status get(WireReader& r, CancelRequest& out) {
  if (auto got = get(r, out.trace); !got) return got;
  return get(r, out.request_id);
}

// ---- generic forms ----------------------------------------------------------------------

template <class T>
void put(WireWriter& w, const std::optional<T>& value) {
  // The tag is written in both cases, and an empty optional is nothing but its tag. The reader
  // needs it to know whether a value follows.
  w.option_tag(value.has_value());
  if (value) put(w, *value);
}

template <class T>
void put(WireWriter& w, const std::vector<T>& values) {
  // The element count comes first, so an empty list is just a zero count. The elements follow with
  // no separators.
  w.varint(values.size());
  for (const auto& value : values) put(w, value);
}

template <class... Alternatives>
void put(WireWriter& w, const std::variant<Alternatives...>& value) {
  // The number sent is the alternative's position in the variant's type list. Reordering the list,
  // or inserting anywhere but at the end, changes the meaning of frames exchanged with peers built
  // on the old order.
  w.varint(value.index());
  std::visit([&w](const auto& alternative) { put(w, alternative); }, value);
}

// The call goes last and is itself a variant, so its index and arguments follow the context and
// the request id.
template <class Call>
void put(WireWriter& w, const BinaryRequest<Call>& request) {
  put(w, request.context);
  w.varint(request.id);
  put(w, request.call);
}

template <class Reply>
void put(WireWriter& w, const BinaryResponse<Reply>& response) {
  w.varint(response.request_id);
  put(w, response.outcome);
}

template <class T>
Status get(WireReader& r, std::optional<T>& out) {
  auto present = r.option_tag();
  if (!present) return present.error();
  if (!*present) {
    out.reset();
    return {};
  }
  // Reads into a local first, so that the caller's optional is not replaced by a half-read value
  // when the read fails.
  T value{};
  if (auto got = get(r, value); !got) return got;
  out = std::move(value);
  return {};
}

template <class T>
Status get(WireReader& r, std::vector<T>& out) {
  // Every element takes at least one byte, so the count is checked against what is left; the
  // vector grows with the elements actually read rather than by the announced count.
  auto n = r.count(1);
  if (!n) return n.error();
  out.clear();
  for (std::size_t i = 0; i < *n; ++i) {
    T value{};
    if (auto got = get(r, value); !got) return got;
    out.push_back(std::move(value));
  }
  return {};
}

// Reads one alternative chosen at compile time. It is stored by position rather than by type,
// which also works if two alternatives share a type, and the variant is left alone when the read
// fails.
template <class Variant, std::size_t I>
Status get_alternative(WireReader& r, Variant& out) {
  std::variant_alternative_t<I, Variant> value{};
  if (auto got = get(r, value); !got) return got;
  out.template emplace<I>(std::move(value));
  return {};
}

// Bridges the index read at run time to alternatives known at compile time: the fold compares the
// index with each position and reads only on a match. With three alternatives and index 1,
// positions 0 and 2 do nothing and position 1 reads.
template <class Variant, std::size_t... I>
Status get_variant(WireReader& r, Variant& out, std::string_view what, std::index_sequence<I...>) {
  auto index = r.index(static_cast<std::uint32_t>(sizeof...(I)), what);
  if (!index) return index.error();
  // Starts as success and would stay so if no position matched, so the bound passed to r.index
  // above must equal the number of alternatives.
  Status status;
  ((*index == I ? (void)(status = get_alternative<Variant, I>(r, out)) : (void)0), ...);
  return status;
}

template <class... Alternatives>
Status get(WireReader& r, std::variant<Alternatives...>& out, std::string_view what) {
  return get_variant(r, out, what, std::index_sequence_for<Alternatives...>{});
}

// The service name is handed down only to name the call variant in an error about its index.
template <class Call>
Status get(WireReader& r, BinaryRequest<Call>& out, std::string_view service) {
  if (auto got = get(r, out.context); !got) return got;
  if (auto got = get(r, out.id); !got) return got;
  return get(r, out.call, service);
}

ErrorChain undecodable(ErrorChain error) { return std::move(error).context("undecodable message"); }

}  // namespace

// ---- whole messages -----------------------------------------------------------------------

template <class Service>
std::string encode_client_message(const BinaryClientMessage<typename Service::Call>& message) {
  WireWriter w;
  // 0 announces a request and 1 a cancel, the numbers decode_client_message branches on. A cancel
  // is thus 1, the trace, then the request id.
  w.varint(message.index());
  std::visit([&w](const auto& variant) { put(w, variant); }, message);
  return w.take();
}

template <class Service>
base::Result<BinaryClientMessage<typename Service::Call>> decode_client_message(
    std::string_view frame) {
  WireReader r(frame);
  auto which = r.index(2, "the client message");
  if (!which) return undecodable(which.error());
  BinaryClientMessage<typename Service::Call> out;
  Status status;
  if (*which == 0) {
    BinaryRequest<typename Service::Call> request;
    status = get(r, request, Service::kName);
    // Moved in even when the read failed; the status check below then returns the error and the
    // partial message is dropped.
    out = std::move(request);
  } else {
    CancelRequest cancel;
    status = get(r, cancel);
    out = std::move(cancel);
  }
  // The end-of-frame check runs only after a good read, so an earlier and more telling error is
  // not overwritten.
  if (status) status = r.finish();
  if (!status) return undecodable(status.error());
  return out;
}

// Layout: request id, outcome (0 for a reply, 1 for a server error), then the body. A reply body
// opens with its own variant index, so the second reply type answering request 7 starts with the
// values 7, 0, 1.
template <class Service>
std::string encode_response(const BinaryResponse<typename Service::Reply>& response) {
  WireWriter w;
  w.varint(response.request_id);
  w.varint(response.outcome.index());
  if (const auto* reply = std::get_if<0>(&response.outcome)) {
    put(w, *reply);
  } else {
    put(w, std::get<1>(response.outcome));
  }
  return w.take();
}

template <class Service>
base::Result<BinaryResponse<typename Service::Reply>> decode_response(std::string_view frame) {
  WireReader r(frame);
  BinaryResponse<typename Service::Reply> out;
  Status status = get(r, out.request_id);
  if (status) {
    auto which = r.index(2, "the response outcome");
    if (!which) {
      // Kept in the status instead of returned at once, so that every failure leaves through the
      // one exit below that adds the context.
      status = which.error();
    } else if (*which == 0) {
      typename Service::Reply reply;
      status = get(r, reply, Service::kName);
      out.outcome = std::move(reply);
    } else {
      BinaryServerError error;
      status = get(r, error);
      out.outcome = std::move(error);
    }
  }
  if (status) status = r.finish();
  if (!status) return undecodable(status.error());
  return out;
}

// The codec templates are defined in this source file, so other files can link only against the
// instantiations made here. A new service needs its own line below, or its callers fail at link
// time.
#define HALVEX_VANTLE_SDK_CODEC(Service)                                                          \
  template std::string encode_client_message<Service>(const BinaryClientMessage<Service::Call>&); \
  template base::Result<BinaryClientMessage<Service::Call>> decode_client_message<Service>(       \
      std::string_view);                                                                          \
  template std::string encode_response<Service>(const BinaryResponse<Service::Reply>&);           \
  template base::Result<BinaryResponse<Service::Reply>> decode_response<Service>(std::string_view);

HALVEX_VANTLE_SDK_CODEC(HealthRpc)
HALVEX_VANTLE_SDK_CODEC(DiscoveryRpc)
HALVEX_VANTLE_SDK_CODEC(SecurityRpc)
#undef HALVEX_VANTLE_SDK_CODEC

// ---- deadlines ----------------------------------------------------------------------------

WireDuration time_left(std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point now) {
  // A deadline already reached becomes a zero duration rather than a negative one. On arrival
  // deadline_from turns zero into the moment of receipt, and execute_health_request then drops the
  // request without a reply.
  if (deadline <= now) return {};
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  // The early return above guarantees a positive count, so the unsigned cast keeps its value.
  // 1,500,000,000 ns left gives 1 s and 500,000,000 ns.
  const auto total = static_cast<std::uint64_t>(left);
  return {total / kNanosPerSecond, static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

base::Result<std::chrono::steady_clock::time_point> deadline_from(
    WireDuration left, std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  // Brings the nanoseconds below one second: 2 s with 2,500,000,000 ns carries 2 and becomes 4 s
  // with 500,000,000 ns. The overflow check repeats the one made in decoding because this function
  // accepts any duration, not just a decoded one.
  const std::uint64_t carry = left.nanoseconds / kNanosPerSecond;
  if (left.seconds > std::numeric_limits<std::uint64_t>::max() - carry) {
    return ErrorChain::because("deadline overflows when its nanoseconds carry into seconds");
  }
  const std::uint64_t seconds = left.seconds + carry;
  const std::uint64_t nanos = left.nanoseconds % kNanosPerSecond;
  // A deadline beyond what the clock can show is as good as none: the clock's last instant.
  const auto room =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now).count();
  const auto room_ns = static_cast<std::uint64_t>(room < 0 ? 0 : room);
  // Comparing whole seconds first keeps the multiplication below from wrapping: past this line
  // seconds times a billion is at most room_ns, which came from a signed 64-bit count, so adding
  // under a second still fits.
  if (seconds > room_ns / kNanosPerSecond) return Clock::time_point::max();
  const std::uint64_t total = seconds * kNanosPerSecond + nanos;
  // Catches the case where the seconds fit and the fraction does not. With 10.2 s of room, 10.5 s
  // passes the test above and is stopped here. What remains can be added to now without passing
  // the clock's end.
  if (total > room_ns) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::nanoseconds(static_cast<std::int64_t>(total)));
}

// The position in the table is the kind's number, so the entries must keep the enum's order.
std::string_view server_error_kind_text(ServerErrorKind kind) {
  static constexpr std::string_view kTexts[] = {"not found",
                                                "permission denied",
                                                "connection refused",
                                                "connection reset",
                                                "connection aborted",
                                                "not connected",
                                                "address in use",
                                                "address not available",
                                                "broken pipe",
                                                "already exists",
                                                "would block",
                                                "invalid input",
                                                "invalid data",
                                                "timed out",
                                                "write zero",
                                                "interrupted",
                                                "other",
                                                "unexpected end of file"};
  const auto index = static_cast<std::uint32_t>(kind);
  // A number beyond the table, possible when an enum value was cast from an integer, gets the text
  // at 16, "other", the same fallback that decoding applies.
  return index <= kLastErrorKind ? kTexts[index] : kTexts[16];
}

// ---- JSON writers -------------------------------------------------------------------------

namespace {}  // namespace

boost::json::value to_json_value(const HealthCheckReply& reply) {
  boost::json::object out;
  out["healthy"] = reply.healthy;
  out["message"] = json::value_or_null(reply.message);
  out["uptime_secs"] = reply.uptime_secs;
  return out;
}

boost::json::value to_json_value(const HealthMetricsReply& reply) {
  boost::json::object out;
  out["healthy"] = reply.healthy;
  // JSON has no notation for NaN or infinity, so such a reading becomes null. A finite one is
  // widened to double and may show extra digits: 0.1F comes out as about 0.10000000149.
  if (std::isfinite(reply.cpu_usage)) {
    out["cpu_usage"] = static_cast<double>(reply.cpu_usage);
  } else {
    out["cpu_usage"] = nullptr;
  }
  out["memory_bytes"] = reply.memory_bytes;
  out["active_connections"] = reply.active_connections;
  out["total_requests"] = reply.total_requests;
  out["total_errors"] = reply.total_errors;
  out["avg_latency_us"] = reply.avg_latency_us;
  return out;
}

boost::json::value to_json_value(const VersionReply& reply) {
  boost::json::object out;
  out["version"] = reply.version;
  // health_reply leaves the commit and the build time unset; the keys are written all the same, so
  // readers can count on them being present.
  out["git_commit"] = json::value_or_null(reply.git_commit);
  out["build_timestamp"] = json::value_or_null(reply.build_timestamp);
  out["protocols"] = json::text_array(reply.protocols);
  return out;
}

// The three fields are passed through independently: nothing here checks that a failed
// registration carries an error or lacks an id.
boost::json::value to_json_value(const RegisterReply& reply) {
  boost::json::object out;
  out["success"] = reply.success;
  out["registration_id"] = json::value_or_null(reply.registration_id);
  out["error"] = json::value_or_null(reply.error);
  return out;
}

boost::json::value to_json_value(const SignReply& reply) {
  boost::json::object out;
  out["success"] = reply.success;
  // JSON has no byte type, so the signature is shown in the same base64 text that the binary frame
  // carries.
  if (reply.signature) {
    out["signature"] = base::base64_encode(*reply.signature);
  } else {
    out["signature"] = nullptr;
  }
  out["error"] = json::value_or_null(reply.error);
  return out;
}

boost::json::value to_json_value(const JwtSecretReply& reply) {
  boost::json::object out;
  out["success"] = reply.success;
  // The secret goes into the result as plain text, so whatever prints or stores this value holds
  // the secret too.
  out["secret"] = json::value_or_null(reply.secret);
  out["error"] = json::value_or_null(reply.error);
  return out;
}

boost::json::value to_json_value(const LineageVerifyReply& reply) {
  boost::json::object out;
  out["verified"] = reply.verified;
  out["family_id"] = json::value_or_null(reply.family_id);
  if (reply.generation) {
    out["generation"] = *reply.generation;
  } else {
    out["generation"] = nullptr;
  }
  out["error"] = json::value_or_null(reply.error);
  return out;
}

// Gives a bare array in the order of the input, and an empty array rather than null when there are
// no services.
boost::json::value to_json_value(const std::vector<ServiceInfo>& services) {
  boost::json::array out;
  out.reserve(services.size());
  for (const auto& service : services) {
    boost::json::object item;
    item["name"] = service.name;
    item["endpoint"] = service.endpoint;
    item["capabilities"] = json::text_array(service.capabilities);
    item["healthy"] = service.healthy;
    item["protocols"] = json::text_array(service.protocols);
    item["last_seen"] = service.last_seen;
    out.emplace_back(std::move(item));
  }
  return out;
}

boost::json::value to_json_value(const std::vector<ServiceAvailability>& services) {
  boost::json::array out;
  out.reserve(services.size());
  for (const auto& service : services) {
    boost::json::object item;
    item["name"] = service.name;
    item["available"] = service.available;
    item["version"] = service.version;
    item["endpoint"] = json::value_or_null(service.endpoint);
    out.emplace_back(std::move(item));
  }
  return out;
}

}  // namespace halvex::vantle_sdk
