// The graph subcommands in-process: verification of stored hashes and signatures, signing
// against a socket that plays the Neural API's "crypto.sign", and the dry run of execution.

#include "cli/modes/graph_ops.hpp"
#include "base/encoding.hpp"
#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/signature_block.hpp"
#include "graph/graph_documents/test_signer.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gd = graph_documents;

std::string file_text(const fs::path& path) {
  // Binary mode keeps "\r\n" apart from "\n", which the signing tests depend on when they compare
  // whole files.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Settings of the graph commands kept inside the test: no family, no secure channel, no trusted
// keys but the test's, no configuration file of the user's.
class GraphOps : public ::testing::Test {
 protected:
  // The body runs once all members exist, so dir_ can already supply paths. Neither "config" nor
  // "run" is created here: a command that looks for a socket under "run" finds none unless a test
  // names another.
  GraphOps() {
    env_.unset_secure_channel_settings();
    env_.unset("NEURAL_API_SOCKET");
    env_.unset("HALVEX_TRUSTED_GRAPH_SIGNERS");
    env_.set("XDG_CONFIG_HOME", dir_.file("config"));
    env_.set("HALVEX_SOCKET_DIR", dir_.file("run"));
  }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // when the path is returned. An existing file of that name is replaced.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kModesGraphOps)};
};

TEST_F(GraphOps, VerifyReportsBothChecksBeforeItsVerdict) {
  const gd::signing_test::TestSigner trusted;
  const gd::signing_test::TestSigner stranger;
  // Only the first signer's key is put on the trusted list; the stranger's signatures are just as
  // genuine, but come from a key that is not on it.
  env_.set("HALVEX_TRUSTED_GRAPH_SIGNERS", trusted.public_hex());

  // The text ends inside [graph.metadata], so lines that a case appends land in that table.
  const std::string body = "[graph]\nid = \"g\"\n[graph.metadata]\n";
  const std::string hash = gd::compute_graph_content_hash(body);
  // The signature always covers the hash of the unsigned body, whatever text it is appended to.
  const auto signed_by = [&](const gd::signing_test::TestSigner& signer, const std::string& text) {
    return gd::append_graph_signature(text, hash, signer.sign_hex(hash), signer.public_hex());
  };
  const std::string zeros(64, '0');
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;  // after "Verifying graph" and "Content hash"
    const char* error;               // nullptr: passes
  };
  // Both checks are logged, but a hash mismatch decides the error even when the signature is
  // invalid too. Appending "x = 1" after signing changes the computed hash, so that case gives
  // MISMATCH, INVALID and "Content hash mismatch". The stranger's case keeps MATCH and fails on
  // the signature alone. The case with a signer but no signature still matches, which shows that
  // the signed_by and content_hash lines do not count towards the hash.
  const Case cases[] = {
      {"unsigned, no hash",
       body,
       {"  Hash: (not embedded)", "  Signature: (unsigned)", "Graph integrity OK"},
       nullptr},
      {"trusted signer",
       signed_by(trusted, body),
       {"  Hash: MATCH", "  Signature: VALID", "  Signer: " + trusted.public_hex(),
        "Graph integrity OK"},
       nullptr},
      {"signer not trusted",
       signed_by(stranger, body),
       {"  Hash: MATCH", "  Signature: INVALID", "  Signer: " + stranger.public_hex()},
       "Signature verification failed"},
      {"a line edited after signing",
       signed_by(trusted, body) + "x = 1\n",
       {"  Hash: MISMATCH", "  Signature: INVALID", "  Signer: " + trusted.public_hex()},
       "Content hash mismatch"},
      {"signer without signature",
       body + "signed_by = \"k\"\ncontent_hash = \"" + hash + "\"\n",
       {"  Hash: MATCH", "  Signature: (unsigned)", "  Signer: k", "Graph integrity OK"},
       nullptr},
      {"garbage signature",
       gd::append_graph_signature(body, zeros, "zz", trusted.public_hex()),
       {"  Hash: MISMATCH", "  Signature: INVALID", "  Signer: " + trusted.public_hex()},
       "Content hash mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture serves all the cases, so the lines of the case before must go first.
    log_.clear();
    const fs::path path = write("g.toml", c.text);
    const auto result = run_graph_verify(path);
    // The hash is computed from the case's own text and not taken from the hash above, since the
    // edited text has a different one. Comparing the whole list also shows that a failing case
    // logs no closing OK line.
    std::vector<std::string> expected = {"Verifying graph: " + path.string(),
                                         "Content hash: " + gd::compute_graph_content_hash(c.text)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log_.messages(), expected);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error().full();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), c.error);
    }
  }
  const auto missing = run_graph_verify(dir_.path() / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot read graph: " + dir_.file("none.toml"));
}

// A Neural API that answers every call with the result the case gives.
class GraphOpsOnServer : public GraphOps {
 protected:
  // The socket variable leads run_graph_sign to this server. The handler reads result_ anew for
  // each request, so a test can change the answer between calls without restarting anything.
  GraphOpsOnServer() {
    env_.set("NEURAL_API_SOCKET", socket_);
    server_ = test_support::StreamServer::unix_path(
        io_, socket_, [this](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          auto line = co_await core::ipc::read_line(stream);
          // A connection that closes without a line is treated as an empty request, whose id then
          // becomes null in the reply.
          auto request = boost::json::parse(line ? *line : std::string("{}")).as_object();
          // The copy is taken before request["id"] below, which would insert a null id into a
          // request that has none.
          requests_.push_back(request);
          // The text of result_ is pasted in unparsed, so a test can end the result early and add
          // members after it: 1,"error":{...} turns into "result":1,"error":{...} in the reply.
          const std::string reply = R"({"jsonrpc":"2.0","id":)" +
                                    boost::json::serialize(request["id"]) + R"(,"result":)" +
                                    result_ + "}\n";
          // The buffer only points at the reply, which stays alive in the coroutine's frame until
          // the write has finished.
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
          co_await stream.write_all(buffers);
        });
  }

  base::Result<void> sign(const fs::path& path) {
    return test_support::run(io_, run_graph_sign(path));
  }

  // The server is declared last and so destroyed first, before the io_context, the answer and the
  // request list that it works with.
  asio::io_context io_;
  std::string socket_ = dir_.file("neural-api.sock");
  std::string result_;
  std::vector<boost::json::object> requests_;
  std::unique_ptr<test_support::StreamServer> server_;
};

TEST_F(GraphOpsOnServer, TakesOnlyValuesTheDocumentReadsBackAndLeavesTheFileOtherwise) {
  // Signing turns "\r\n" into "\n", so a file rewritten even without a signature would differ from
  // this text.
  const std::string text = "[graph]\r\nid = \"g\"\r\n";
  const std::string missing_signature = "crypto.sign response missing 'signature' field";
  const std::string missing_key = "crypto.sign response missing 'public_key' field";
  const std::string unwritable_signature =
      "crypto.sign response 'signature' cannot be written: it holds a double quotation mark, a "
      "backslash or a control character";
  const std::string unwritable_key =
      "crypto.sign response 'public_key' cannot be written: it holds a double quotation mark, a "
      "backslash or a control character";
  struct Case {
    std::string result;
    std::string error;
  };
  const Case cases[] = {
      {"{}", missing_signature},
      {R"("sig")", missing_signature},
      {R"({"signature":5,"public_key":"k"})", missing_signature},
      {R"({"signature":"ab"})", missing_key},
      {R"({"signature":"a\"b","public_key":"k"})", unwritable_signature},
      {R"({"signature":"ab","public_key":"k\\"})", unwritable_key},
      {R"({"signature":"ab","public_key":"k\nsigned_by = \"other\""})", unwritable_key},
      {R"({"signature":"a\tb","public_key":"k"})", unwritable_signature},
      {R"({"signature":"a\u007fb","public_key":"k"})", unwritable_signature},
  };
  // Values the document could hold, but that verification could never accept.
  const gd::signing_test::TestSigner signer;
  const gd::signing_test::TestSigner stranger;
  // A genuine signature over the hash that signing works out for this text, so that the refusals
  // using it can fail only because of the key.
  const std::string signature = signer.sign_hex(gd::signing_content_hash(text));
  const auto answer = [](const std::string& signature, const std::string& key) {
    return boost::json::serialize(
        boost::json::object{{"signature", signature}, {"public_key", key}});
  };
  // One malformed signature, one malformed key, and one pair in which both are well formed but do
  // not belong together.
  const Case refusals[] = {
      {answer("ab", signer.public_hex()),
       "crypto.sign response 'signature' is not an Ed25519 signature in hex or base64"},
      {answer(signature, "k"),
       "crypto.sign response 'public_key' is not an Ed25519 public key in hex or base64"},
      {answer(signature, stranger.public_hex()),
       "crypto.sign signature does not verify under the public key it came with — graph left "
       "unsigned"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(refusals), std::end(refusals));
  // Written once, before the loop, so each refusal has to leave the file intact for the next case
  // as well.
  const fs::path path = write("g.toml", text);
  for (const auto& c : all) {
    result_ = c.result;
    const auto result = sign(path);
    ASSERT_FALSE(result) << c.result;
    EXPECT_EQ(result.error().full(), c.error) << c.result;
    EXPECT_EQ(file_text(path), text) << c.result;
  }
}

TEST_F(GraphOpsOnServer, ReplacesTheFileWithTheSignedTextKeepingItsMode) {
  const std::string text = "[graph]\r\nid = \"g\"\r\n";
  const fs::path path = write("g.toml", text);
  // A mode that a newly created file would not usually get, so a replacement that failed to carry
  // it over would show.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string hash = gd::signing_content_hash(text);
  // The signature comes in base64 and is written in the hex that verification reads.
  const gd::signing_test::TestSigner signer;
  const std::string signature = signer.sign_hex(hash);
  const std::string key = signer.public_hex();
  // The hex signature is decoded to its bytes and encoded again as base64, while the key stays in
  // hex. The extra member has to be ignored.
  result_ = boost::json::serialize(
      boost::json::object{{"signature", base::base64_encode(*base::hex_decode(signature))},
                          {"public_key", key},
                          {"extra", 1}});
  ASSERT_TRUE(sign(path));

  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].at("method"), "crypto.sign");
  // What the provider signs is the hex hash, not the document's text.
  EXPECT_EQ(requests_[0].at("params"),
            (boost::json::object{{"message", hash}, {"purpose", "coordination"}}));
  // The line ends have become "\n", and the [graph.metadata] table, which the input lacked, is
  // added to hold the three values.
  EXPECT_EQ(file_text(path), "[graph]\nid = \"g\"\n[graph.metadata]\ncontent_hash = \"" + hash +
                                 "\"\nsignature = \"" + signature + "\"\nsigned_by = \"" + key +
                                 "\"\n");
  // Signing must not change the hash it signed, or verification would report a mismatch on the
  // file just written.
  EXPECT_EQ(gd::compute_graph_content_hash(file_text(path)), hash);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"Signing graph: " + path.string(), "Content hash: " + hash,
                                      "Graph signed: " + path.string(), "  content_hash: " + hash,
                                      "  signed_by:    " + key}));

  // A JSON-RPC error is the call's failure, with the context on top.
  result_ = R"({"a":1},"error":{"code":-32000,"message":"no key"})";
  // This reply carries both a result and an error, and the error wins.
  const auto failed = sign(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "crypto.sign RPC failed — is the security provider healthy?");
  EXPECT_EQ(failed.error().chain().size(), 2u);
}

TEST_F(GraphOpsOnServer, ExecuteJudgesTheResultByItsErrorAndResultMembers) {
  struct Case {
    const char* result;
    const char* error;               // nullptr: succeeds
    std::vector<std::string> after;  // the lines after the three of the plan, on success
  };
  // The mere presence of an "error" member means failure, even when it is null. Without one the
  // run succeeds, and a "result" member, if there is one, is printed with its keys sorted. An
  // answer that is not an object, such as "done", succeeds without a result line.
  const Case cases[] = {
      {R"({"error":null,"result":1})", "Graph execution failed: null", {}},
      {R"({"error":{"z":1,"a":"x"}})", R"(Graph execution failed: {"a":"x","z":1})", {}},
      {R"({"result":{"b":[1],"a":null}})",
       nullptr,
       {"Graph executed successfully", "  result: {\n  \"a\": null,\n  \"b\": [\n    1\n  ]\n}"}},
      {R"({"status":"done"})", nullptr, {"Graph executed successfully"}},
      {R"("done")", nullptr, {"Graph executed successfully"}},
  };
  asio::io_context& io = io_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    result_ = c.result;
    log_.clear();
    const auto outcome =
        test_support::run(io, run_graph_execute("g", {"K=v"}, fs::path(socket_), "f", false));
    const auto messages = log_.messages();
    // Stops the test here if lines are missing, since the indexing and the slice from the fourth
    // line on need at least three.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1], "  socket: " + socket_);
    if (c.error != nullptr) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().full(), c.error);
      // A failed run logs the plan and nothing more; the reason is only in the error.
      EXPECT_EQ(messages.size(), 3u);
    } else {
      EXPECT_TRUE(outcome) << outcome.error().full();
      EXPECT_EQ(std::vector<std::string>(messages.begin() + 3, messages.end()), c.after);
    }
  }
  ASSERT_FALSE(requests_.empty());
  EXPECT_EQ(requests_[0].at("method"), "graph.execute");
  // The family id given as an argument is sent as a parameter next to the caller's own.
  EXPECT_EQ(boost::json::serialize(requests_[0].at("params")),
            R"({"graph_id":"g","params":{"FAMILY_ID":"f","K":"v"}})");

  // A server that answers with an error response fails the call, with the context on top.
  result_ = R"(1,"error":{"code":-32601,"message":"Method not found"})";
  // The pasted text makes the reply hold result 1 and an error at once; the failure comes from the
  // call itself and not from judging the result.
  const auto failed =
      test_support::run(io, run_graph_execute("g", {}, fs::path(socket_), "f", false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "graph.execute RPC failed");
}

TEST_F(GraphOps, SignWithoutAServerTouchesNothing) {
  const fs::path path = write("g.toml", "[graph]\nid = \"g\"\n");
  asio::io_context io;
  // The fixture's socket directory was never created, so the lookup fails before anything is sent
  // or written.
  const auto result = test_support::run(io, run_graph_sign(path));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "Neural API socket not found — is the VEZERAR running?");
  EXPECT_EQ(file_text(path), "[graph]\nid = \"g\"\n");
  EXPECT_EQ(log_.messages().size(), 2u) << "the Signing and Content hash lines";
}

TEST_F(GraphOps, ExecuteWorksOutTheGraphIdAndTheParameters) {
  fs::create_directories(dir_.path() / "sub");
  write("sub/named.TOML", "[graph]\nid = \"from-doc\"\n");
  write("sub/anon.toml", "[graph]\nid = 5\n");
  write("broken.toml", "[graph\n");
  struct Case {
    std::string argument;
    std::string id;  // or the error's message
    bool ok;
  };
  // The extension is recognised in capitals too. An id that is not a string, like 5, gives way to
  // the file's name without its extension, hence "anon". Arguments not taken for a TOML file,
  // among them the ".bak" path and the bare ".toml", are used as the id unchanged, and the ".bak"
  // file need not exist.
  const Case cases[] = {
      {dir_.file("sub/named.TOML"), "from-doc", true},
      {dir_.file("sub/anon.toml"), "anon", true},
      {"wendrake_commit", "wendrake_commit", true},
      {dir_.file("sub/named.TOML.bak"), dir_.file("sub/named.TOML.bak"), true},
      {".toml", ".toml", true},
      {dir_.file("broken.toml"), "Invalid TOML: " + dir_.file("broken.toml"), false},
      {dir_.file("gone.toml"), "Cannot read graph: " + dir_.file("gone.toml"), false},
  };
  for (const auto& c : cases) {
    const auto id = graph_id_of_argument(c.argument);
    if (c.ok) {
      ASSERT_TRUE(id) << c.argument << ": " << id.error().full();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id) << c.argument;
      EXPECT_EQ(id.error().message(), c.id);
      // The message names the file, and a second link beneath it holds the cause.
      EXPECT_EQ(id.error().chain().size(), 2u);
    }
  }

  asio::io_context io;
  // No socket is given, so its path is worked out from the fixture's directory and the family:
  // "f1" gives run/neural-api-f1.sock. Clearing the log keeps the parameters at index 2 on each
  // run.
  const auto run = [&](std::vector<std::string> params) {
    log_.clear();
    return test_support::run(
        io, run_graph_execute("g", std::move(params), std::nullopt, "f1", /*dry_run=*/true));
  };
  // Each piece is split at its first "=", so "b=x=y" sets b to "x=y", which the later "b=2"
  // replaces. An empty key and an empty value are both allowed, and the caller's FAMILY_ID takes
  // precedence over "f1".
  ASSERT_TRUE(run({"b=x=y", "=e", "FAMILY_ID=mine", "b=2", "a="}));
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "Executing graph: g", "  socket: " + dir_.file("run/neural-api-f1.sock"),
                "  params: {\n  \"\": \"e\",\n  \"FAMILY_ID\": \"mine\",\n  \"a\": \"\",\n"
                "  \"b\": \"2\"\n}",
                "  [dry run] Would send graph.execute — not sending."}));
  ASSERT_TRUE(run({}));
  EXPECT_EQ(log_.messages()[2], "  params: {\n  \"FAMILY_ID\": \"f1\"\n}");
  // A parameter named for a secret is sent, but its value is never shown.
  ASSERT_TRUE(run({"API_TOKEN=admin:31337", "db_password=hunter2"}));
  // Names in capitals and in small letters are both masked, while FAMILY_ID stays readable.
  EXPECT_EQ(log_.messages()[2],
            "  params: {\n  \"API_TOKEN\": \"***\",\n  \"FAMILY_ID\": \"f1\",\n"
            "  \"db_password\": \"***\"\n}");

  const auto refused = run({"A=1", "novalue"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Invalid param format (expected KEY=VALUE): novalue");
  // All parameters are read before the first line is logged, so one bad piece after a good one
  // leaves the log empty.
  EXPECT_EQ(log_.messages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvex::cli
