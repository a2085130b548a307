/*
 * Speaks a small binary RPC over a Unix socket, with its own encoder and decoder. serve_connection
 * reads a length-prefixed frame, passes its bytes to Responder::handle and writes back the reply,
 * if there is one, before reading the next frame, so replies keep the order of the requests.
 * handle decodes the request head with a Cursor, lets the handler of the configured service read
 * the arguments and build a body with Out, and joins head and body only when the whole message was
 * consumed without failure. Connections that share a Responder also share its request counter and
 * its set of registered names. Integers inside a message are little-endian, while the frame length
 * is big-endian.
 */
#include "standin_tarpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

namespace halvex::standin::tarpc {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxRegistrations = 4096;
// With as_tuple an error comes back as a value beside the byte count, so the serving loop can tell
// a normal close from a broken one without catching exceptions.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// ---- writing: the wire format's value encodings --------------------------------------------

class Out {
 public:
  // Writes an integer in its shortest form: below 251 it is the byte itself, otherwise a tag byte
  // says how many bytes follow. So 250 is FA, 251 is FB FB 00 and 300 is FB 2C 01.
  Out& num(std::uint64_t v) {
    if (v < 251) {
      s_.push_back(static_cast<char>(v));
    } else if (v < 0x10000) {
      s_.push_back(static_cast<char>(0xFB));
      le(v, 2);
    } else if (v < 0x100000000ULL) {
      s_.push_back(static_cast<char>(0xFC));
      le(v, 4);
    } else {
      s_.push_back(static_cast<char>(0xFD));
      le(v, 8);
    }
    return *this;
  }
  Out& signed_num(std::int64_t v) {
    // zig-zag: non-negative n -> 2n, negative n -> -2n - 1
    const std::uint64_t u =
        v >= 0 ? 2 * static_cast<std::uint64_t>(v) : 2 * (~static_cast<std::uint64_t>(v)) + 1;
    // The arithmetic above is unsigned, so even the smallest int64 does not overflow. For -3, ~v
    // is 2 and the result is 2 * 2 + 1 = 5.
    return num(u);
  }
  Out& flag(bool b) {
    s_.push_back(b ? 1 : 0);
    return *this;
  }
  Out& f32(float f) {
    le(std::bit_cast<std::uint32_t>(f), 4);
    return *this;
  }
  Out& str(std::string_view t) {
    num(t.size());
    s_.append(t);
    return *this;
  }
  // One presence byte, 0 or 1, and the string only after a 1. Cursor::opt_str reads the same
  // layout.
  Out& opt_str(const std::optional<std::string>& t) {
    if (!t) return flag(false);
    flag(true);
    return str(*t);
  }
  Out& strs(const std::vector<std::string>& list) {
    num(list.size());
    for (const auto& t : list) str(t);
    return *this;
  }
  // Moves the buffer out, so call it once, as the last use of the object.
  std::string take() { return std::move(s_); }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string s_;
};

}  // namespace

// ---- reading --------------------------------------------------------------------------------

// Reads values off a message; the first failure sticks and every later read yields zeros.
struct Cursor {
  // A view, not a copy: the message must outlive the cursor. Strings handed out by bytes and str
  // are copies.
  std::string_view data;
  // Never beyond data.size(), because each read checks left() before it advances; otherwise the
  // subtraction in left() would wrap.
  std::size_t at = 0;
  std::string failure;

  bool ok() const { return failure.empty(); }
  void fail(std::string why) {
    // Later failures are mostly consequences of the first, so only the first reason is kept. The
    // text must not be empty, since ok() takes an empty text to mean success.
    if (failure.empty()) failure = std::move(why);
  }
  std::size_t left() const { return data.size() - at; }

  std::uint64_t fixed(int n) {
    if (!ok() || left() < static_cast<std::size_t>(n)) {
      fail("message too short");
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      // The cast to unsigned char prevents sign extension: where char is signed, a byte such as
      // 0xFB would otherwise set all the higher bits of the result.
      v |= std::uint64_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
    }
    at += n;
    return v;
  }
  // Passes over bytes that carry nothing the stand-in uses (a trace id).
  void skip(std::size_t n) {
    if (!ok() || left() < n) {
      fail("message too short");
      return;
    }
    at += n;
  }
  std::uint64_t num() {
    // After a failed read the tag is 0, which returns 0 through the next line. Tags 254 and 255
    // are rejected; a longer form than needed is accepted, so FB 05 00 reads as 5.
    const auto tag = fixed(1);
    if (tag < 251) return tag;
    if (tag == 0xFB) return fixed(2);
    if (tag == 0xFC) return fixed(4);
    if (tag == 0xFD) return fixed(8);
    fail(fmt::format("bad integer tag {}", tag));
    return 0;
  }
  std::uint32_t num32() {
    const auto v = num();
    if (v > 0xFFFFFFFFULL) fail("integer too large for 32 bits");
    // On overflow the low 32 bits are still returned, so 0x100000000 gives 0. Callers have to test
    // ok() before acting on the value.
    return static_cast<std::uint32_t>(v);
  }
  std::string bytes() {
    const auto n = num();
    if (!ok()) return {};
    // Checked before the copy, so a forged length cannot cause a large allocation. Comparing with
    // left() also avoids computing at + n, which could wrap for a huge n.
    if (n > left()) {
      fail("length beyond the message");
      return {};
    }
    std::string out(data.substr(at, n));
    at += n;
    return out;
  }
  std::string str() {
    std::string out = bytes();
    if (ok() && !valid_utf8(out)) fail("text is not UTF-8");
    return out;
  }
  // Checked the plain way, apart from halvex's own helpers: a lead byte and its continuation
  // bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
  static bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      std::size_t n = 0;
      std::uint32_t cp = 0;
      if ((c & 0xE0) == 0xC0) {
        n = 1;
        cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        n = 2;
        cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        n = 3;
        cp = c & 0x07;
      } else {
        return false;
      }
      // The last continuation byte sits at i + n, so that index must exist. A lone C3 at the end
      // of the text has i + 1 equal to the size and is refused.
      if (i + n >= s.size()) return false;
      for (std::size_t k = 1; k <= n; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (next & 0x3F);
      }
      constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
      // kLeast is indexed by the number of continuation bytes and holds the smallest code point
      // that needs them. C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80
      // decodes to 0xD800, a surrogate.
      if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n + 1;
    }
    return true;
  }
  bool flag() {
    const auto b = fixed(1);
    if (b > 1) fail("bad boolean");
    return b == 1;
  }
  std::optional<std::string> opt_str() {
    const auto tag = fixed(1);
    if (tag > 1) fail("bad option tag");
    if (tag != 1) return std::nullopt;
    return str();
  }
  std::vector<std::string> strs() {
    const auto n = num();
    std::vector<std::string> out;
    // Each string takes at least one byte for its length, so a count above the remaining bytes
    // cannot be honest. The loop below also stops at the first failed string.
    if (n > left()) {
      fail("list count beyond the message");
      return out;
    }
    for (std::uint64_t i = 0; i < n && ok(); ++i) out.push_back(str());
    return out;
  }
};

namespace {

std::span<const std::uint8_t> raw(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The head of a response: request id, then Ok (0).
Out ok_reply(std::uint64_t id, std::uint32_t call) {
  // The call index is echoed after the Ok, and handle appends the body behind it. For id 300 and
  // call 2 the head is FB 2C 01 00 02.
  Out out;
  out.num(id).num(0).num(call);
  return out;
}

void service_info(Out& out, const Identity& me) {
  out.str(me.name)
      .str(me.jsonrpc_socket)
      .strs(me.capabilities)
      .flag(true)
      .strs({"jsonrpc", "tarpc"})
      .signed_num(me.started_epoch_s);
}

}  // namespace

std::string socket_beside(std::string_view jsonrpc_socket) {
  std::string out(jsonrpc_socket);
  // The size test comes first because size() - 5 would wrap for a shorter path and compare would
  // throw.
  if (out.size() >= 5 && out.compare(out.size() - 5, 5, ".sock") == 0) {
    out.erase(out.size() - 5);
    return out + ".tarpc.sock";
  }
  return out + ".tarpc";
}

// The JWT master is drawn afresh for each Responder, so the secrets derived from it stay the same
// for its lifetime and change with a restart.
Responder::Responder(Service service, Identity identity, crypto::Ed25519Key key)
    : service_(service),
      identity_(std::move(identity)),
      key_(std::move(key)),
      jwt_master_(crypto::random_bytes(32)) {}

// Every failure, from an empty message to an unknown call index, yields close with a reason and no
// reply. A valid Cancel yields neither close nor reply, and the connection goes on.
Handled Responder::handle(std::string_view message) {
  Cursor in{message, 0, {}};
  const auto kind = in.num32();
  if (!in.ok()) return {true, std::nullopt, in.failure};
  if (kind == 1) {  // Cancel: trace context, request id. Requests are answered at once, so
                    // there is never one to abort.
    in.skip(16);
    in.num();
    in.num32();
    in.num();
    if (in.ok() && in.left() != 0) in.fail("bytes after the message");
    if (!in.ok()) return {true, std::nullopt, in.failure};
    return {};
  }
  if (kind != 0) return {true, std::nullopt, fmt::format("client message kind {}", kind)};
  // Request: context (deadline seconds, nanoseconds, trace id, span id, sampling), id, call.
  in.num();
  // The context values are dropped, but they must be read: integers take 1 to 9 bytes, so the id
  // and the call have no fixed offset.
  in.num32();
  in.skip(16);
  in.num();
  if (in.num32() > 1) in.fail("bad sampling value");
  const std::uint64_t id = in.num();
  const std::uint32_t call = in.num32();
  // Tested before the dispatch, because failed reads return zeros and a truncated message would
  // otherwise pass for call 0.
  if (!in.ok()) return {true, std::nullopt, in.failure};
  std::optional<std::string> body;
  switch (service_) {
    case Service::Health:
      body = health(call, in);
      break;
    case Service::Discovery:
      body = discovery(call, in);
      break;
    case Service::Security:
      body = security(call, in);
      break;
  }
  if (!body) {
    return {true, std::nullopt,
            in.ok() ? fmt::format("call index {} is not served here", call) : in.failure};
  }
  // The handlers do not test the cursor themselves, so a body built from failed argument reads is
  // discarded here.
  if (!in.ok()) return {true, std::nullopt, in.failure};
  // A call without arguments ends right after its index, so even one extra byte closes the
  // connection.
  if (in.left() != 0) return {true, std::nullopt, "bytes after the message"};
  ++requests_;
  Out out = ok_reply(id, call);
  std::string reply = out.take();
  reply += *body;
  return {false, std::move(reply), {}};
}

std::optional<std::string> Responder::health(std::uint32_t call, Cursor&) {
  Out out;
  switch (call) {
    case 0: {
      // The steady clock keeps the uptime from jumping or turning negative when the system time is
      // changed.
      const auto up = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - identity_.started)
                          .count();
      out.flag(true).opt_str(identity_.name + " healthy").num(static_cast<std::uint64_t>(up));
      return out.take();
    }
    case 1:
      // handle raises the counter only after this body is built, so the call does not count
      // itself: as the first request served it reports 0, as the third 2.
      out.flag(true).f32(0.0F).num(0).num(0).num(requests_.load()).num(0).num(0);
      return out.take();
    case 2:
      out.str(identity_.version)
          .opt_str(std::nullopt)
          .opt_str(std::nullopt)
          .strs({"jsonrpc", "tarpc"});
      return out.take();
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Responder::discovery(std::uint32_t call, Cursor& in) {
  Out out;
  switch (call) {
    case 0: {  // discover: the stand-in itself when it offers the capability
      const std::string capability = in.str();
      const bool offers = std::find(identity_.capabilities.begin(), identity_.capabilities.end(),
                                    capability) != identity_.capabilities.end();
      // The answer is a list: its count, then that many entries. The count must match what is
      // written after it, here and in the calls below.
      out.num(offers ? 1 : 0);
      if (offers) service_info(out, identity_);
      return out.take();
    }
    case 1:
      out.num(1);
      service_info(out, identity_);
      return out.take();
    case 2: {  // register: name, endpoint, capabilities, protocols, family id
      const std::string name = in.str();
      // The values are not used, but they have to be read in wire order so that the cursor ends
      // exactly at the end of the message.
      in.str();
      in.strs();
      in.strs();
      in.opt_str();
      if (name.empty()) {
        out.flag(false).opt_str(std::nullopt).opt_str("registration needs a name");
        return out.take();
      }
      // One lock covers both the size check and the insertion; otherwise two connections could
      // both pass the check and exceed the limit.
      std::lock_guard lock(mutex_);
      // A name already present passes even when the registry is full, since inserting it again
      // does not grow the set.
      if (registered_.size() >= kMaxRegistrations && !registered_.count(name)) {
        out.flag(false).opt_str(std::nullopt).opt_str("registry full");
        return out.take();
      }
      registered_.insert(name);
      out.flag(true).opt_str("reg-" + name).opt_str(std::nullopt);
      return out.take();
    }
    case 3: {  // unregister: true when the name was registered
      const std::string vantle_id = in.str();
      std::lock_guard lock(mutex_);
      out.flag(registered_.erase(vantle_id) > 0);
      return out.take();
    }
    case 4:
      out.num(2);
      out.str("jsonrpc").flag(true).str("2.0").opt_str(identity_.jsonrpc_socket);
      out.str("tarpc").flag(true).str("1").opt_str(identity_.tarpc_socket);
      return out.take();
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Responder::security(std::uint32_t call, Cursor& in) {
  Out out;
  switch (call) {
    case 0: {  // sign: Ed25519 with the stand-in's key
      // Read as bytes rather than str, because the data to sign need not be UTF-8 text.
      const std::string data = in.bytes();
      const crypto::Bytes signature = key_.sign(data);
      out.flag(true).opt_str(crypto::base64_encode(signature)).opt_str(std::nullopt);
      return out.take();
    }
    case 1: {  // verify: against the stand-in's own key; the public key given is not consulted
      const std::string data = in.bytes();
      const std::string signature = in.bytes();
      in.bytes();
      // The signature is passed on as the bytes received, without decoding, whereas sign replies
      // with base64 text.
      out.flag(key_.verify(data, raw(signature)));
      return out.take();
    }
    case 2: {  // get_jwt_secret: a per-service secret derived from a random master
      const std::string service = in.str();
      if (service.empty()) {
        out.flag(false).opt_str(std::nullopt).opt_str("service_name is required");
        return out.take();
      }
      // Keying the HMAC with the master gives the same name the same secret each time, and
      // different names different ones, without storing any of them.
      const auto secret = crypto::hmac_sha256(jwt_master_, raw(service));
      out.flag(true).opt_str(crypto::hex_encode(secret)).opt_str(std::nullopt);
      return out.take();
    }
    case 3: {  // verify_lineage: a member of the family the stand-in knows
      const std::string vantle_id = in.str();
      // Nothing is looked up: once a family id is set, any id that is not empty is accepted.
      const bool verified = identity_.family_id.has_value() && !vantle_id.empty();
      out.flag(verified).opt_str(verified ? identity_.family_id : std::nullopt);
      if (verified) {
        // An optional number written by hand: presence byte 1 and the value 1, or a single 0 in
        // the other branch.
        out.flag(true).num(1);
      } else {
        out.flag(false);
      }
      out.opt_str(verified ? std::nullopt
                           : std::optional<std::string>("lineage cannot be verified"));
      return out.take();
    }
    default:
      return std::nullopt;
  }
}

asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket,
                                       std::shared_ptr<Responder> responder,
                                       std::shared_ptr<spdlog::logger> log) {
  for (;;) {
    std::array<unsigned char, 4> head{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kAsTuple);
    if (ec) {
      // End of file with no bytes read is the peer closing between frames, which is normal and not
      // logged. After 1 to 3 bytes of the length it is a broken frame.
      if (ec != asio::error::eof || n != 0) log->warn("tarpc: connection broke: {}", ec.message());
      co_return;
    }
    // Each byte is widened before the shift, since a plain unsigned char would be promoted to int
    // and could overflow at 24 bits. 00 00 01 2C gives 300.
    const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                               (std::size_t{head[2]} << 8) | std::size_t{head[3]};
    // Checked before the buffer is allocated, as the four bytes could announce almost 4 GiB.
    if (length > kMaxFrameBytes) {
      log->warn("tarpc: frame of {} bytes is over the limit; closing", length);
      co_return;
    }
    std::string message(length, '\0');
    // A length of zero reads nothing and succeeds; handle then finds the empty message too short,
    // and the connection closes.
    std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(message), kAsTuple);
    if (ec) {
      log->warn("tarpc: connection broke inside a frame: {}", ec.message());
      co_return;
    }
    Handled handled = responder->handle(message);
    if (handled.close) {
      log->warn("tarpc: malformed message ({}); closing", handled.reason);
      co_return;
    }
    if (!handled.reply) continue;
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(handled.reply->size());
    frame[0] = static_cast<char>(size >> 24);
    frame[1] = static_cast<char>(size >> 16);
    frame[2] = static_cast<char>(size >> 8);
    frame[3] = static_cast<char>(size);
    // Length and message go out as one buffer in a single write. The string is a local of the
    // coroutine, so it stays alive until the write completes.
    frame += *handled.reply;
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(frame), kAsTuple);
    if (ec) co_return;
  }
}

}  // namespace halvex::standin::tarpc
