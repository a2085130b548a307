// The stand-in's security methods and zrqn server mode, checked from outside: the program is
// started from the build tree and spoken to over its socket, and every value it produces is
// recomputed here with OpenSSL directly (not with halvex's secure channel code, which the
// stand-in exists to test).

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/secure_channel/zrqn_constants.hpp"
#include "standin/json_members.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using boost::json::value;
using standin_json::member_at;
using Bytes = std::vector<std::uint8_t>;
namespace channel = core::secure_channel;

// The longest wait for a child's socket and for each single read. It is a ceiling, not a delay:
// the waits end as soon as something happens.
constexpr auto kLimit = 20s;

// --- OpenSSL, used directly -----------------------------------------------------------------

std::string b64(const Bytes& bytes) {
  // One byte more than the text needs, because EVP_EncodeBlock also writes a closing NUL. 32 bytes
  // take 4 * 11 + 1 = 45, and the returned count of 44 leaves the NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes unb64(std::string_view text) {
  // EVP_DecodeBlock counts padding as data, so the buffer is sized for full groups of three. For
  // 44 characters it reports 33 bytes, and the loop below drops one for the single "=", leaving
  // 32.
  Bytes out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << "not base64: " << text;
  // A failed decode returns a negative number; it becomes an empty result here so that the cast
  // does not turn it into a huge size.
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && !out.empty(); ++it) {
    out.pop_back();
  }
  return out;
}

// The URL form of base64 as used in tokens: no padding, "-" for "+" and "_" for "/".
std::string b64url(std::string_view text) {
  std::string out = b64(Bytes(text.begin(), text.end()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes random(std::size_t n) {
  Bytes out(n);
  EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  return out;
}

struct KeyPair {
  // Parentheses make 32 zeroed bytes; braces would make a single byte of value 32. The key getters
  // in x25519_pair write into this space and do not grow it.
  Bytes private_key = Bytes(32);
  Bytes public_key = Bytes(32);
};

KeyPair x25519_pair() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  KeyPair pair;
  // Passed to both getters as the room available and set by them to the length written. A raw
  // X25519 key is 32 bytes either way, so the value still fits the second call.
  std::size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(key, pair.private_key.data(), &n), 1);
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, pair.public_key.data(), &n), 1);
  EVP_PKEY_free(key);
  return pair;
}

Bytes x25519(const Bytes& private_key, const Bytes& peer_public) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  Bytes secret(32);
  std::size_t n = secret.size();
  // The context must be initialised for derivation before the peer key can be set on it.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, secret.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return secret;
}

Bytes hmac(const Bytes& key, const Bytes& data) {
  Bytes mac(32);
  unsigned int n = 0;
  // An empty vector's data() may be null, and OpenSSL's HMAC interface gives a null key a meaning
  // of its own. Pointing at this byte with length zero says "empty" without ambiguity.
  static const unsigned char kNone = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kNone : data.data(), data.size(), mac.data(), &n);
  EXPECT_EQ(n, 32u);
  return mac;
}

// Covers the extract and expand steps in one derive call. For the channel, the key is the X25519
// secret, the salt is both nonces and the info is the label of a direction.
Bytes hkdf(const Bytes& key, const Bytes& salt, std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(32);
  std::size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A whole frame: u32 BE N | nonce | ciphertext | tag.
std::string seal(const Bytes& key, std::string_view plaintext) {
  const Bytes nonce = random(12);
  std::string out(16 + plaintext.size() + 16, '\0');
  // The length counts nonce, ciphertext and tag but not its own four bytes. The 40-byte ping
  // request used below gives 68, so the frame starts with 00 00 00 44 and is 72 bytes long.
  const auto n = static_cast<std::uint32_t>(plaintext.size() + 28);
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 4);
  // The ciphertext begins after the 4-byte length and the 12-byte nonce.
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())),
      1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, cipher + len, &len), 1);
  // The tag can be fetched only after Final, and its place is computed from the plaintext size
  // because Final has overwritten `len`.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, cipher + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The plaintext of a frame body (nonce | ciphertext | tag), or none when it does not open.
std::optional<std::string> open(const Bytes& key, std::string body) {
  // Nonce and tag alone take 28 bytes; anything shorter would make the unsigned subtraction below
  // wrap.
  if (body.size() < 28) return std::nullopt;
  auto* data = reinterpret_cast<unsigned char*>(body.data());
  const std::size_t length = body.size() - 28;
  std::string plain(length, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Final does the check against the tag set just before it, so the decrypted text may be handed
  // out only when the whole chain has succeeded.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), data) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, data + 12,
                              static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, data + 12 + length) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// --- a raw client of the stand-in's socket ---------------------------------------------------

class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    const auto address = unix_address(path);
    EXPECT_TRUE(address);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd_, address->data(), address->length), 0) << path;
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  void send(std::string_view bytes) {
    // A stream socket may accept only part of the bytes, so the rest is sent again until nothing
    // is left. MSG_NOSIGNAL turns writing to a closed peer into an error here instead of a signal
    // that kills the test program.
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_json(const value& v) { send(json::to_text(v) + "\n"); }

  // The next line without its newline; none when the peer closed (or nothing came in time).
  std::optional<std::string> line() {
    for (;;) {
      // The buffer is searched before the socket is read, because one read can bring several
      // lines, or a line and the start of a frame. What follows the newline stays for the next
      // call.
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string out = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  value json_line() {
    const auto text = line();
    // A closed connection gives null, so lookups on the answer find nothing and the test fails on
    // its own expectation.
    if (!text) return nullptr;
    auto parsed = json::read(*text);
    EXPECT_TRUE(parsed) << *text;
    return parsed ? *parsed : value(nullptr);
  }
  // Reads binary frames from the same buffer line() uses, which lets a test change from lines to
  // frames on one connection without losing bytes. Nothing is consumed when the peer closes before
  // `n` bytes are there.
  std::optional<std::string> exactly(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // True once the peer has closed the connection.
  bool closed() {
    while (fill()) buffer_.clear();
    // The loop above also stops when a wait times out; only `eof_` tells a closed connection from
    // one that has merely gone quiet. Bytes still arriving before the close are thrown away.
    return eof_;
  }

 private:
  // Appends whatever one read delivers and returns false on timeout, close or error. The limit
  // applies to each wait, so a peer that keeps sending can hold a caller for longer than kLimit.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) {
      return false;
    }
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An error such as a reset counts as the end of the connection, just like an orderly close.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

value request(std::string_view method, value params, int id = 1) {
  object out;
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  out["params"] = std::move(params);
  out["id"] = id;
  return out;
}

// Unlike member_at, this records a failure when the text is missing, and returns an empty string
// so that the caller can go on.
std::string text_at(const value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const value* found = v.find_pointer(pointer, ec);
  if (!found || !found->is_string()) {
    ADD_FAILURE() << "no text at " << pointer << " in " << json::to_text(v);
    return {};
  }
  return std::string(found->get_string());
}

// --- fixture ---------------------------------------------------------------------------------

class StandinCryptoTest : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts `vantle` on its own socket with `env` over a cleared environment.
  ChildProcess start(const std::string& vantle, const std::string& socket, Env env,
                     std::vector<std::string> flags = {}) {
    auto program = built_executable("verovorIre/" + vantle);
    EXPECT_TRUE(program);
    SpawnOptions options;
    // An entry without a value removes the variable, so settings in the environment of whoever
    // runs the tests cannot change the child's behaviour.
    for (const char* name : {"FERROX_SOCKET", "VIMBLE_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT",
                             "STANDIN_SCRIPT", "STANDIN_ZRQN", "STANDIN_IONIC_SEED", "FAMILY_SEED",
                             "HALVEX_FAMILY_SEED", "FERROX_FAMILY_SEED"}) {
      options.env.emplace_back(name, std::nullopt);
    }
    // Added after the removals, because a test may set a variable that is also in the list above,
    // such as FAMILY_SEED; the order lets its value take effect.
    for (auto& change : env) options.env.push_back(std::move(change));
    std::vector<std::string> argv{program->string(), "server", "--socket", socket};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = ChildProcess::spawn(std::move(argv), std::move(options));
    EXPECT_TRUE(child);
    // Returns only after the socket wait, so callers can connect at once without retrying.
    EXPECT_TRUE(wait_for_unix_socket(socket, deadline_in(kLimit), &*child));
    return std::move(*child);
  }

  ChildProcess start_ferrox(Env env = {}) { return start("ferrox", socket_, std::move(env)); }

  value call(std::string_view method, value params) {
    auto client = LineClient::connect_unix(socket_);
    EXPECT_TRUE(client);
    return client->call(method, params).value();
  }

  // Must precede `socket_`, whose initialiser asks this directory for a path.
  TempDir dir_;
  std::string socket_ = dir_.file("ferrox.sock");
};

TEST_F(StandinCryptoTest, DerivedSecretsAgreeAndBadKeysAreRefused) {
  ChildProcess ferrox = start_ferrox();
  const value a = call("x25519_generate_ephemeral", object());
  const value b = call("x25519_generate_ephemeral", object());
  // Takes the secret key from one generated pair and the public key from the other, so calling it
  // with the arguments swapped plays the opposite side of the exchange.
  const auto derive = [&](const value& own, const value& peer) {
    object params;
    params["secret_key"] = text_at(own, "/result/secret_key");
    params["peer_public"] = text_at(peer, "/result/public_key");
    return text_at(call("crypto.x25519_derive_secret", params), "/result/shared_secret");
  };
  const std::string ab = derive(a, b);
  EXPECT_EQ(ab, derive(b, a));
  // The same secret as X25519 computed here from the raw keys.
  EXPECT_EQ(ab, hex(x25519(unb64(text_at(a, "/result/secret_key")),
                           unb64(text_at(b, "/result/public_key")))));

  // This secret key also serves below as a peer's public key: X25519 accepts 32 bytes of this kind
  // as a public value, so it is well formed in either place.
  const std::string good = text_at(a, "/result/secret_key");
  // Each row has one faulty parameter and, where the other is present, a valid one. The error
  // message has to name the faulty one, which `names` holds.
  const struct {
    value params;
    const char* names;
  } bad[] = {
      {object{{"secret_key", "not base64!"}, {"peer_public", good}}, "secret_key"},
      {object{{"secret_key", good}, {"peer_public", b64(Bytes(31, 9))}}, "peer_public"},
      {object{{"secret_key", good}}, "peer_public"},
      // A low-order point: its "shared secret" would be all zeros.
      {object{{"secret_key", good}, {"peer_public", b64(Bytes(32, 0))}}, "peer_public"},
  };
  for (const auto& c : bad) {
    const value answer = call("crypto.x25519_derive_secret", c.params);
    EXPECT_EQ(member_at(answer, "/error/code"), -32602) << json::to_text(c.params);
    EXPECT_NE(text_at(answer, "/error/message").find(c.names), std::string::npos);
  }
}

TEST_F(StandinCryptoTest, HmacReadsHexKeysAndBase64DataAsTheirBytes) {
  ChildProcess ferrox = start_ferrox();
  const Bytes secret = random(32);
  const Bytes challenge = random(32);
  const struct {
    std::string key;
    std::string data;
    Bytes key_bytes;
    Bytes data_bytes;
  } cases[] = {
      // The client handshake's call: the shared secret as hex, the challenge as base64.
      {hex(secret), b64(challenge), secret, challenge},
      {"family seed", "hello world", text_bytes("family seed"), text_bytes("hello world")},
      // 62 hex digits are no 32-byte key; unpadded base64 is no base64 here.
      {hex(secret).substr(2), "QQ", text_bytes(hex(secret).substr(2)), text_bytes("QQ")},
      {"", "", {}, {}},
  };
  for (const auto& c : cases) {
    const value answer = call("hmac_sha256", object{{"key", c.key}, {"data", c.data}});
    EXPECT_EQ(text_at(answer, "/result/hmac"), b64(hmac(c.key_bytes, c.data_bytes)))
        << c.key << " / " << c.data;
  }
  // Missing data is an error, whereas the empty data in the last row above is valid.
  EXPECT_EQ(member_at(call("hmac_sha256", object{{"key", "k"}}), "/error/code"), -32602);
}

TEST_F(StandinCryptoTest, IonicTokensVerifyOnlyUntamperedAndUnexpired) {
  const std::string seed(64, '7');
  ChildProcess ferrox = start_ferrox({{"STANDIN_IONIC_SEED", seed}});
  const auto issue = [&](value claims) {
    return text_at(call("auth.issue_ionic", object{{"claims", std::move(claims)}}),
                   "/result/token");
  };
  const auto verify = [&](const std::string& token) {
    return call("auth.verify_ionic", object{{"token", token}});
  };
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string token = issue(object{{"sub", "alice"}, {"exp", now + 3600}});
  // The whole result is compared: apart from the validity only the subject is returned, not the
  // expiry.
  EXPECT_EQ(member_at(verify(token), "/result"), (object{{"valid", true}, {"sub", "alice"}}));
  // An expiry of 0 stands for a token that does not expire; the value 1 further down is a real
  // time, long past.
  EXPECT_EQ(member_at(verify(issue(object{{"sub", "bob"}, {"exp", 0}})), "/result/valid"), true);

  // The header is what it says, and the payload is the claims' JSON.
  const auto first = token.find('.');
  // The two dots split the token into header, payload and signature, and the cuts below are made
  // at these positions.
  const auto second = token.find('.', first + 1);
  EXPECT_EQ(token.substr(0, first), b64url(R"({"alg":"EdDSA","typ":"ionic"})"));

  std::string tampered = token;
  // Replaces just the text between the dots and keeps header and signature. The new claims are
  // well formed and unexpired, so only the signature can give the change away.
  tampered.replace(first + 1, second - first - 1,
                   b64url(json::to_text(object{{"sub", "mallory"}, {"exp", now + 3600}})));
  const std::string invalid[] = {
      tampered,
      issue(object{{"sub", "alice"}, {"exp", 1}}),  // expired in 1970
      token.substr(0, second),                      // no signature
      "a.b.c",
  };
  // The refusals look alike whatever the cause, and none of them returns a subject.
  for (const auto& t : invalid) {
    EXPECT_EQ(member_at(verify(t), "/result"), (object{{"valid", false}})) << t;
  }

  // A second process with the same seed accepts the first one's tokens.
  const std::string other_socket = dir_.file("other.sock");
  ChildProcess other = start("ferrox", other_socket, {{"STANDIN_IONIC_SEED", seed}});
  // Both processes were given the same seed and share nothing else here, so the signing key must
  // follow from the seed alone.
  EXPECT_EQ(member_at(LineClient::connect_unix(other_socket)
                          ->call("auth.verify_ionic", object{{"token", token}})
                          .value(),
                      "/result/valid"),
            true);
}

TEST_F(StandinCryptoTest, SessionsVerifyTheX25519AnswerOrTheFamilySeedAnswerOnce) {
  ChildProcess ferrox = start_ferrox({{"FAMILY_SEED", "  s3cret seed\n"}});
  const KeyPair client = x25519_pair();
  const auto create = [&](const std::string& client_pub) {
    return member_at(call("zrqn.session.create", object{{"client_ephemeral_pub", client_pub},
                                                        {"family_seed_ref", "env:FAMILY_SEED"}}),
                     "/result");
  };
  // Sends back the values of the created session with the client's answer. The public key is
  // passed separately because the session reply is not where it comes from.
  const auto verify = [&](const value& session, const std::string& client_pub,
                          const std::string& response) {
    object params;
    params["challenge"] = member_at(session, "/challenge");
    params["client_ephemeral_pub"] = client_pub;
    params["client_response"] = response;
    params["server_ephemeral_pub"] = member_at(session, "/server_ephemeral_pub");
    params["session_id"] = member_at(session, "/session_id");
    return member_at(call("zrqn.session.verify", params), "/result");
  };

  // The client handshake's answer: HMAC keyed by the X25519 shared secret.
  const value session = create(b64(client.public_key));
  EXPECT_EQ(text_at(session, "/session_id").size(), 32u);
  const Bytes shared = x25519(client.private_key, unb64(text_at(session, "/server_ephemeral_pub")));
  const Bytes challenge = unb64(text_at(session, "/challenge"));
  EXPECT_EQ(challenge.size(), 32u);
  const std::string answer = b64(hmac(shared, challenge));
  // The session key is the shared secret itself in hexadecimal, which is how the client can check
  // that both sides agree.
  EXPECT_EQ(verify(session, b64(client.public_key), answer),
            (object{{"verified", true}, {"session_key", hex(shared)}}));
  // The session ended with its verification.
  EXPECT_EQ(verify(session, b64(client.public_key), answer), (object{{"verified", false}}));

  // The consumer's answer: HMAC keyed by the trimmed family seed, and no key.
  const std::string random_pub = b64(random(32));
  const value consumer = create(random_pub);
  const Bytes consumer_challenge = unb64(text_at(consumer, "/challenge"));
  // The exact comparison shows that no session key is returned on this path.
  EXPECT_EQ(verify(consumer, random_pub, b64(hmac(text_bytes("s3cret seed"), consumer_challenge))),
            (object{{"verified", true}}));

  // A new session with its own challenge, answered with the secret and challenge of the first one.
  // An answer must not carry over from one session to another.
  const value wrong = create(b64(client.public_key));
  EXPECT_EQ(verify(wrong, b64(client.public_key), b64(hmac(shared, challenge))),
            (object{{"verified", false}}));
}

// The client side of the handshake as halvex's client runs it, with the X25519 answer.
struct Handshake {
  // A new pair for each handshake, made when the struct is created, so two runs do not share a
  // secret.
  KeyPair keys = x25519_pair();
  std::string session_id;
  Bytes shared;
};

// Sends the client's public key, answers the challenge and reads the completion, leaving the
// connection in plain lines and ready for negotiation. Gives none if the server does not complete
// the handshake.
std::optional<Handshake> run_handshake(RawClient& client, std::string_view preferred_cipher) {
  Handshake out;
  // Two bytes go out ahead of the first JSON line. The seed test further down leaves them out and
  // is served as well, so the server has to cope with both openings.
  client.send(std::string("\xEC\x01", 2));
  client.send(R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":")" +
              b64(out.keys.public_key) + "\"}\n");
  // Has to be read before the answer can be made, as it brings both the challenge and the server's
  // public key.
  const value hello = client.json_line();
  EXPECT_EQ(member_at(hello, "/version"), 1) << json::to_text(hello);
  out.shared = x25519(out.keys.private_key, unb64(text_at(hello, "/server_ephemeral_pub")));
  const Bytes challenge = unb64(text_at(hello, "/challenge"));
  client.send_json(object{{"response", b64(hmac(out.shared, challenge))},
                          {"preferred_cipher", preferred_cipher}});
  const value complete = client.json_line();
  // A refusal is also a JSON line, but without a session id, so that member decides whether the
  // handshake went through.
  if (!complete.is_object() || !complete.as_object().contains("session_id")) {
    ADD_FAILURE() << "no HandshakeComplete: " << json::to_text(complete);
    return std::nullopt;
  }
  EXPECT_EQ(member_at(complete, "/session_id"), member_at(hello, "/session_id"));
  out.session_id = text_at(complete, "/session_id");
  return out;
}

TEST_F(StandinCryptoTest, ZrqnServerModeNegotiatesAndServesEncryptedFrames) {
  // Any vantle played can serve the channel.
  ChildProcess vimble = start("vimble", socket_, {{"STANDIN_ZRQN", "1"}});
  {
    // A plain first line is served as a request.
    RawClient plain(socket_);
    // Without a handshake the same socket still answers ordinary requests, so the server must
    // decide from the opening bytes which kind of client it has.
    plain.send_json(request("ping", object()));
    EXPECT_EQ(member_at(plain.json_line(), "/result/pong"), true);
  }

  RawClient client(socket_);
  auto handshake = run_handshake(client, "ChaCha20-Poly1305");
  ASSERT_TRUE(handshake);

  // Refused negotiations leave the connection in the clear.
  const struct {
    value params;
    std::string message;
  } refused[] = {
      {object{{"preferred_cipher", "chacha20-poly1305"}},
       "zrqn.negotiate requires 'session_id' parameter"},
      {object{{"session_id", "nope"}}, "Unknown session_id: nope"},
  };
  for (const auto& c : refused) {
    client.send_json(request("zrqn.negotiate", c.params));
    const value answer = client.json_line();
    EXPECT_EQ(member_at(answer, "/error/code"), -32602);
    EXPECT_EQ(member_at(answer, "/error/message"), value(c.message));
  }

  const Bytes client_nonce = random(32);
  client.send_json(request("zrqn.negotiate", object{{"session_id", handshake->session_id},
                                                    {"preferred_cipher", "chacha20-poly1305"},
                                                    {"client_nonce", b64(client_nonce)},
                                                    {"bond_type", "Covalent"}}));
  // The answer to the negotiation is itself still a plain line; frames begin only after it.
  // Reading it as a frame would take its first four characters for a length.
  const value negotiated = client.json_line();
  ASSERT_EQ(member_at(negotiated, "/result/cipher"), "chacha20-poly1305")
      << json::to_text(negotiated);
  EXPECT_EQ(member_at(negotiated, "/result/allowed"), true);
  const Bytes server_nonce = unb64(text_at(negotiated, "/result/server_nonce"));
  ASSERT_EQ(server_nonce.size(), 32u);

  // Client nonce first, then server nonce, 64 bytes in all. Both sides must join them in this
  // order to arrive at the same keys.
  Bytes salt = client_nonce;
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  // Secret and salt are the same for both keys; the label alone keeps the directions apart.
  const Bytes c2s = hkdf(handshake->shared, salt, channel::kClientToServerLabel);
  const Bytes s2c = hkdf(handshake->shared, salt, channel::kServerToClientLabel);

  // The frame carries its own length, so no newline ends the request inside it.
  client.send(seal(c2s, R"({"jsonrpc":"2.0","method":"ping","id":2})"));
  const auto header = client.exactly(4);
  ASSERT_TRUE(header);
  const auto* h = reinterpret_cast<const unsigned char*>(header->data());
  // The first byte is widened before the shift: promoted to a plain int, a value of 0x80 or more
  // would reach the sign bit. The bytes 00 00 00 44 give 68.
  const std::size_t length = (std::size_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
  const auto body = client.exactly(length);
  ASSERT_TRUE(body);
  // Opened with the server's key, not the one the request was sealed with, so a server using one
  // key for both directions fails here.
  const auto plaintext = open(s2c, *body);
  ASSERT_TRUE(plaintext) << "the answer frame did not open with the server-to-client key";
  const value answer = json::read(*plaintext).value();
  EXPECT_EQ(member_at(answer, "/result/pong"), true);
  // The id 2 is that of the encrypted request; the calls made in the clear used 1.
  EXPECT_EQ(member_at(answer, "/id"), 2);

  // A frame sealed with the wrong direction's key ends the connection.
  client.send(seal(s2c, R"({"jsonrpc":"2.0","method":"ping","id":3})"));
  EXPECT_TRUE(client.closed());
}

TEST_F(StandinCryptoTest, ZrqnHandshakeRefusesWrongAnswersAndAcceptsTheSeedAnswer) {
  // Turned on by a flag here and by the STANDIN_ZRQN variable in the test above, so both ways are
  // exercised.
  ChildProcess ferrox = start("ferrox", socket_, {{"FAMILY_SEED", "seed"}}, {"--zrqn"});
  const std::string pub = b64(random(32));
  // Every attempt uses a new connection and so answers that connection's own challenge. It returns
  // the server's next line as it came, so that a refusal can be compared as text.
  const auto answer_with = [&](const Bytes& key) {
    RawClient client(socket_);
    client.send(R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":")" + pub + "\"}\n");
    const value hello = client.json_line();
    client.send_json(object{{"response", b64(hmac(key, unb64(text_at(hello, "/challenge"))))},
                            {"preferred_cipher", "chacha20_poly1305"}});
    return client.line().value_or("(closed)");
  };
  EXPECT_EQ(answer_with(text_bytes("other seed")), channel::kFamilyVerificationErrorLine);
  const value complete = json::read(answer_with(text_bytes("seed"))).value();
  // The cipher comes back in the client's own spelling, with underscores, at this stage; only the
  // later negotiation settles what is used.
  EXPECT_EQ(member_at(complete, "/cipher"), "chacha20_poly1305");
}

TEST_F(StandinCryptoTest, ScriptKnobsRefuseTheHandshakeOrTheCipher) {
  const struct {
    const char* script;
    const char* expected;  // the HandshakeError line, or the negotiated cipher
  } cases[] = {
      {R"({"zrqn": {"reject": "banned"}})", R"({"error":"handshake_failed","reason":"banned"})"},
      {R"({"zrqn": {"cipher": "null"}})", "null"},
  };
  int round = 0;
  for (const auto& c : cases) {
    // The round number gives each case its own script and socket, so the second child cannot meet
    // files of the first.
    const std::string script = dir_.file("script" + std::to_string(++round) + ".json");
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the child that reads it is started.
    std::ofstream(script) << c.script;
    const std::string socket = dir_.file("knob" + std::to_string(round) + ".sock");
    ChildProcess child = start("ferrox", socket, {{"STANDIN_SCRIPT", script}}, {"--zrqn"});
    RawClient client(socket);
    // An expected text starting with a brace is a whole error line and marks a refused handshake;
    // anything else names a cipher and needs a completed one.
    if (std::string_view(c.expected).front() == '{') {
      client.send(R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":"AAAA"})"
                  "\n");
      // "AAAA" decodes to 3 bytes and is no usable key, yet the reply is the scripted reason, so
      // the script takes precedence over that fault.
      EXPECT_EQ(client.line(), std::optional<std::string>(c.expected));
      EXPECT_TRUE(client.closed());
      continue;
    }
    auto handshake = run_handshake(client, "chacha20-poly1305");
    ASSERT_TRUE(handshake);
    // Session, cipher and nonce are all supplied, which would otherwise lead to an encrypted
    // channel, so a "null" cipher can only come from the script.
    client.send_json(request("zrqn.negotiate", object{{"session_id", handshake->session_id},
                                                      {"preferred_cipher", "chacha20-poly1305"},
                                                      {"client_nonce", b64(random(32))}}));
    EXPECT_EQ(member_at(client.json_line(), "/result/cipher"), c.expected);
    // Still plain lines.
    client.send_json(request("ping", object(), 2));
    EXPECT_EQ(member_at(client.json_line(), "/result/pong"), true);
  }
}

}  // namespace
}  // namespace halvex::test_support
