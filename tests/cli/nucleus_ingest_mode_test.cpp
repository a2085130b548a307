// What `nucleus ingest` and `nucleus emit` make of a VEZERAR's replies, run in-process against an
// in-test socket that answers each connection with the reply the case gives.

#include "base/log_targets.hpp"
#include "cli/modes/nucleus/emit.hpp"
#include "cli/modes/nucleus/ingest.hpp"
#include "core/ipc/connection.hpp"
#include "packaging/pseudospore/pseudospore.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the peer for one mode at a time: a test scripts the answers with serve(), runs the mode's
// coroutine to its end on the same `io_`, then checks the outcome, the files under `dir_` and the
// captured log. `requests_` gathers what arrived, one entry per connection, so a test can look at
// the envelope afterwards. Member order matters, since `socket_` is initialised from `dir_` and
// `server_` is destroyed before the `io_` it works on.
class NucleusModes : public ::testing::Test {
 protected:
  NucleusModes() { env_.unset_secure_channel_settings(); }

  // Serves every connection: reads the two signal bytes and the request line, then writes what
  // `reply` gives for the connection's number ("" closes without a reply).
  void serve(std::function<std::string(std::size_t)> reply) {
    // The handler runs long after serve() has returned, so it holds `reply` by value and the
    // server lives in a member.
    server_ = test_support::StreamServer::unix_path(
        io_, socket_,
        [this, reply](core::ipc::IpcStream& stream, std::size_t number) -> asio::awaitable<void> {
          // The signal bytes stand ahead of the JSON. Left unread, they would become the start of
          // the recorded line, and parsing requests_.at(0) would fail.
          std::array<char, 2> signal{};
          (void)co_await asio::async_read(*stream.unix_socket(), asio::buffer(signal),
                                          asio::as_tuple(asio::use_awaitable));
          auto line = co_await core::ipc::read_line(stream);
          // A failed read is recorded as an empty string, which keeps the index in `requests_` in
          // step with the connection number.
          requests_.push_back(line ? *line : std::string());
          // `buffers` merely points at these characters, so the string has to stay in the
          // coroutine frame until the write has finished.
          const std::string text = reply(number);
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
          co_await stream.write_all(buffers);
        });
  }

  // A file that cannot be opened reads as "", so a missing receipt shows up as a failed search in
  // the caller and not as an exception.
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test_env::EnvScope env_;
  asio::io_context io_;
  test_support::TempDir dir_;
  std::string socket_ = dir_.file("neural-api-f.sock");
  std::unique_ptr<test_support::StreamServer> server_;
  std::vector<std::string> requests_;
  // Opened on the ingest target, yet the emit tests look for their lines here too.
  test_logs::LogCapture log_{std::string(base::log_targets::kModesNucleusIngest)};
};

// A pseudoSpore as an emit writes one, made here by hand: the materialiser works on the blocking
// pool, whose threads a later death test of this executable would fork with.
void write_pseudospore(const fs::path& spore) {
  // An ofstream creates no parent directories, so these must exist before the writes below, whose
  // results nobody checks.
  for (const char* sub : {"data", "provenance", "receipts"}) fs::create_directories(spore / sub);
  // Each stream here is a temporary that closes at the end of its statement, so the contents are
  // on disk before compute_checksums reads them.
  std::ofstream(spore / "scope.toml")
      << "[artifact]\nname = \"s9\"\nversion = \"1.0.0\"\ntype = \"pseudoSpore\"\n"
         "date = \"2026-01-02\"\norigin = \"halvex-nucleus-emit\"\nlicense = "
         "\"AGPL-3.0-or-later\"\n";
  std::ofstream(spore / "validation.json")
      << R"({"artifact": "s9", "date": "2026-01-02", "modules": [{"checks_passed": 1,)"
         R"( "checks_total": 1, "name": "nucleus_emit", "status": "PASS"}], "version": "1.0.0"})";
  std::ofstream(spore / "receipts" / "environment.toml")
      << "[hardware]\narch = \"x86_64\"\n\n[software]\nemitter = \"halvex\"\nfamily_id = \"f\"\n";
  std::ofstream(spore / "provenance" / "ferment_transcript.json")
      << R"({"braid": {}, "dataset_id": "s9", "spring": "nucleus_emit"})";
  std::ofstream(spore / "data" / "content.json") << R"({"k": 1})";
  std::ofstream(spore / "README.md") << "# pseudoSpore: s9\n";
  // Comes after the files it covers, and in a statement of its own: opening checksums.blake3 first
  // would put that file inside the hashed `receipts` directory. scope.toml, validation.json and
  // README.md lie outside the three directories.
  const auto entries = pseudospore::compute_checksums(spore, {"data", "provenance", "receipts"});
  std::ofstream(spore / "receipts" / "checksums.blake3") << pseudospore::format_checksums(entries);
}

// Ties case to connection by number, so it relies on run_nucleus_ingest connecting exactly once
// per call.
TEST_F(NucleusModes, IngestSucceedsOnlyOnAResultAndKeepsItsReceipt) {
  const fs::path spore = dir_.path() / "spore";
  write_pseudospore(spore);
  const fs::path receipt = spore / "receipts" / "nucleus_ingest.toml";

  struct Case {
    const char* what;
    std::string reply;
    const char* error;         // nullptr: success
    const char* receipt_line;  // the receipt's execution_id line when one is written
    const char* logged;        // a line of the log, besides the start
  };
  // A `result` key decides success, even when null or beside an `error`. The receipt takes its id
  // from result.execution.execution_id ("e1") or result.execution_id ("e2"), and writes "pending"
  // when there is neither. In the error case the reply has `message` before `code` but the
  // expected text has them sorted.
  const std::vector<Case> cases = {
      {"result with a receipt",
       R"({"result":{"execution":{"execution_id":"e1"},"receipt":{"store_id":"st"}}})", nullptr,
       "execution_id = \"e1\"", "  receipt: {\n  \"store_id\": \"st\"\n}"},
      {"null result", R"({"result":null})", nullptr, "execution_id = \"pending\"",
       "VEZERAR ingest succeeded"},
      {"result beside an error", R"({"error":{"code":1},"result":{"execution_id":"e2"}})", nullptr,
       "execution_id = \"e2\"", "VEZERAR ingest succeeded"},
      {"error", R"({"error":{"message":"m","code":-32601}})",
       R"(VEZERAR ingest failed: {"code":-32601,"message":"m"})", nullptr,
       R"(VEZERAR ingest failed: {"code":-32601,"message":"m"})"},
      {"neither", R"({"jsonrpc":"2.0","id":1})", "VEZERAR ingest failed: unexpected response",
       nullptr, "VEZERAR ingest failed: unexpected response"},
      {"not an object", "[1]", "VEZERAR ingest failed: unexpected response", nullptr,
       "VEZERAR ingest failed: unexpected response"},
  };
  // A connection beyond the last case makes at() throw rather than repeat an answer.
  serve([&](std::size_t number) { return cases.at(number).reply + "\n"; });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one spore, so a receipt left by the case before would break the check that a
    // failure writes none. Removing a file that is not there is no error.
    fs::remove(receipt);
    // Two cases expect the same success line, so the second could pass on the first one's message.
    log_.clear();
    auto ingesting = run_nucleus_ingest({spore, socket_, "f", false});
    auto outcome = test_support::run(io_, std::move(ingesting));
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome) << outcome.error().full();
    } else {
      // Stops the test here, because error() below needs a failed outcome.
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().full(), c.error);
    }
    if (c.receipt_line != nullptr) {
      // The line breaks on both sides demand a whole line, so an id such as "e12" does not pass
      // for "e1".
      EXPECT_NE(read(receipt).find(std::string("\n") + c.receipt_line + "\n"), std::string::npos)
          << read(receipt);
    } else {
      EXPECT_FALSE(fs::exists(receipt));
    }
    const auto messages = log_.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.logged), messages.end());
  }
  // The envelope names the directory absolutely, whatever the working directory.
  const auto sent = boost::json::parse(requests_.at(0));
  // The signal's own parameters sit one level down, inside the `params` of the request.
  EXPECT_EQ(sent.at("params").at("params").at("source_dir"), spore.string().c_str());
}

TEST_F(NucleusModes, EmitRetriesFailedPollsUntilItsTimeout) {
  // Connection 0 is the emit request and gets the id x1; the later ones are polls, closed without
  // an answer.
  serve([](std::size_t number) {
    return number == 0 ? std::string("{\"result\":{\"execution_id\":\"x1\"}}\n") : std::string();
  });
  // The third value is the timeout, reported below as "1s"; the short first two leave room for
  // several polls within it.
  const EmitPolling quick{10ms, 40ms, 1000ms};
  auto emitting = run_nucleus_emit({"s1", dir_.path() / "out", socket_, "f", false}, quick);
  auto outcome = test_support::run(io_, std::move(emitting));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().full(), "Execution x1 timed out after 1s");
  // A lower bound, because the exact number of retries depends on timing.
  EXPECT_GE(log_.count(spdlog::level::info, "  poll retry ("), 2u);
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "spore_s1" / "emit_manifest.json"));
  // The manifest is there even after a timeout, but without `receipts` no pseudoSpore was made
  // from it.
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "spore_s1" / "receipts"));
}

TEST_F(NucleusModes, DryRunsTouchNeitherSocketNorDisk) {
  // Nothing listens at this path, so an attempt to connect would turn the dry run into an error.
  const std::string missing = dir_.file("none.sock");
  auto emitting = run_nucleus_emit({"s1", dir_.path() / "out", missing, "f", true});
  EXPECT_TRUE(test_support::run(io_, std::move(emitting)));
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
  EXPECT_TRUE(log_.has(spdlog::level::info,
                       "  [dry run] Would execute nest_emit_spore signal graph for s1"));

  // A directory that is no pseudoSpore fails before anything is sent, named as typed.
  auto ingesting = run_nucleus_ingest({dir_.path() / "absent", missing, "f", true});
  auto outcome = test_support::run(io_, std::move(ingesting));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().full(),
            "pseudoSpore path is not a directory: " + (dir_.path() / "absent").string());
}

}  // namespace
}  // namespace halvex::cli
