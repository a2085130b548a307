/*
 * Signs, verifies and executes workflow graphs kept as TOML text. Signing hashes the text, has the
 * hash signed through the Neural API, checks the answer and replaces the file with the signed
 * text. Verifying makes no such call: it compares the fields stored in the text with a computed
 * hash and the trusted signer keys. Executing turns its argument into a graph id, gathers the
 * parameters and sends both to the Neural API. Signing and executing share call_graph_api, and
 * every graph file is read through read_graph_text.
 */
#include "cli/modes/graph_ops.hpp"

#include "base/ascii_case.hpp"
#include "base/file_replace.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/doctor/check.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "cli/modes/nucleus/remote.hpp"
#include "core/ipc/redact.hpp"
#include "graph/graph_documents/integrity.hpp"
#include "graph/graph_documents/signature_block.hpp"
#include "host/family_id.hpp"
#include "host/neural_api_socket.hpp"
#include "host/trusted_graph_signers.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace gd = graph_documents;
namespace {

// One limit serves both crypto.sign and graph.execute, so changing it for one changes it for the
// other.
constexpr std::chrono::seconds kCallTimeout{30};

std::shared_ptr<spdlog::logger> graph_log() {
  return base::module_logger(base::log_targets::kModesGraphOps);
}

// Opens `path` but names the file as `shown` in messages, because a path may hold bytes that are
// not valid UTF-8.
base::Result<std::string> read_graph_text(const std::string& path, const std::string& shown) {
  auto text = base::read_utf8_file(path);
  if (!text) {
    // A failure that came with a system error code keeps that code in the chain; any other is
    // carried by its message alone.
    const auto& failure = text.error();
    auto cause = failure.io ? base::ErrorChain::from_io(failure.io, failure.message)
                            : base::ErrorChain::because(failure.message);
    return std::move(cause).context(fmt::format("Cannot read graph: {}", shown));
  }
  return std::move(*text);
}

// One call on the Neural API at `socket`, bounded as a whole; `named_by_user` when --socket
// named it.
boost::asio::awaitable<base::Result<boost::json::value>> call_graph_api(
    fs::path socket, std::string method, boost::json::value params, bool named_by_user = false) {
  // g++12 temps
  auto calling = call_neural_api_for_result(std::move(socket), std::move(method),
                                            json::sorted_copy(params), kCallTimeout, named_by_user);
  // An asio awaitable can be moved but not copied, so it is handed to co_await as an rvalue.
  co_return co_await std::move(calling);
}

// A member of the sign result that can go into the document as it came: a string without a
// double quotation mark, a backslash or a control character, which would make the document read
// back another value or break into other lines. The refusal says which of the two it is.
base::Result<std::string> block_value(const boost::json::value& result, std::string_view name) {
  // An answer that is no object, a member that is absent and a member that is no string all end in
  // the same "missing" refusal.
  const auto* object = result.if_object();
  const auto* member = object != nullptr ? object->if_contains(name) : nullptr;
  if (member == nullptr || !member->is_string()) {
    return base::ErrorChain::because(fmt::format("crypto.sign response missing '{}' field", name));
  }
  const std::string_view text = member->get_string();
  const bool safe = std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as below 0x20. As an
    // unsigned 195 it passes, so only real control characters are refused.
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F;
  });
  if (!safe) {
    return base::ErrorChain::because(fmt::format(
        "crypto.sign response '{}' cannot be written: it holds a double quotation mark, a "
        "backslash or a control character",
        name));
  }
  return std::string(text);
}

// Why an answer of the security vantle is not written into the graph; nothing is reported signed
// that verification could not confirm.
std::string_view signer_answer_refusal(gd::SignerAnswerError error) {
  switch (error) {
    case gd::SignerAnswerError::kSignature:
      return "crypto.sign response 'signature' is not an Ed25519 signature in hex or base64";
    case gd::SignerAnswerError::kPublicKey:
      return "crypto.sign response 'public_key' is not an Ed25519 public key in hex or base64";
    case gd::SignerAnswerError::kNotVerified:
      // Leaves the switch for the return below it, which also gives the function a value for the
      // end of all paths.
      break;
  }
  return "crypto.sign signature does not verify under the public key it came with — graph left "
         "unsigned";
}

// The file the signed text replaces: the target of a symbolic link, so that the link stays.
fs::path replacement_target(const fs::path& path) {
  std::error_code ec;
  // canonical fails when the path cannot be resolved; the error is dropped and the path is used as
  // it was given.
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

// The last component of an argument, trailing slashes aside.
std::string_view last_component(std::string_view argument) {
  while (argument.size() > 1 && argument.back() == '/') argument.remove_suffix(1);
  // "graphs/a.toml/" gives "a.toml", and a name without a slash is returned whole. The loop above
  // keeps at least one character, so "/" ends here as an empty component.
  const auto slash = argument.rfind('/');
  return slash == std::string_view::npos ? argument : argument.substr(slash + 1);
}

}  // namespace

// Reads, hashes, asks for the signature, checks it and only then writes, so a failure in an
// earlier step leaves the graph file as it was. The path is taken by value because the coroutine
// needs it after it has been suspended.
boost::asio::awaitable<base::Result<void>> run_graph_sign(fs::path path) {
  const auto log = graph_log();
  const std::string shown = base::utf8_lossy(path.native());
  log->info("Signing graph: {}", shown);
  auto text = read_graph_text(path.native(), shown);
  if (!text) co_return std::move(text).error();

  // Computed once from the text just read. The same value is sent for signing, checked against the
  // answer and written into the signature block, so the three cannot differ.
  const std::string hash = gd::signing_content_hash(*text);
  log->info("Content hash: {}", hash);

  const std::string family_id = host::discover_family_id();
  // No socket is given by the user for signing, so the lookup goes by the discovered family alone
  // and may come back empty.
  const auto socket = host::neural_api_socket_path(family_id, std::nullopt);
  if (!socket) {
    co_return base::ErrorChain::because("Neural API socket not found — is the VEZERAR running?");
  }

  boost::json::object params;
  // The signer receives the text of the hash as its message, not the graph itself.
  params["message"] = hash;
  params["purpose"] = "coordination";
  // g++12 temps
  auto calling = call_graph_api(*socket, "crypto.sign", std::move(params));
  auto result = co_await std::move(calling);
  if (!result) {
    co_return std::move(result.error())
        .context("crypto.sign RPC failed — is the security provider healthy?");
  }
  // Both members are checked before either is used, since they come from another process and end
  // up inside quoted strings of the document.
  const auto signature = block_value(*result, "signature");
  if (!signature) co_return signature.error();
  const auto public_key = block_value(*result, "public_key");
  if (!public_key) co_return public_key.error();

  // Turns the answer into the values to be stored, or says why it is refused. From here on the
  // block's own signature and signer are used, not the strings of the answer.
  auto block = gd::signature_block_values(hash, *signature, *public_key);
  if (!block) {
    co_return base::ErrorChain::because(std::string(signer_answer_refusal(block.error())));
  }

  const std::string signed_text =
      gd::append_graph_signature(*text, hash, block->signature, block->signed_by);
  // Resolved before the mode is read, so that the permissions belong to the file that will be
  // replaced.
  const fs::path target = replacement_target(path);
  std::error_code status_error;
  // When status fails, the permissions come back as perms::unknown, 0xFFFF, which the mask would
  // turn into 07777, every bit set. The mode is therefore used below only when status_error is
  // clear.
  const fs::perms mode = fs::status(target, status_error).permissions() & fs::perms::mask;
  const std::error_code written = status_error ? base::replace_file(target, signed_text)
                                               : base::replace_file(target, signed_text, mode);
  // `written` holds an error code, so it is true when the write failed.
  if (written) {
    co_return base::ErrorChain::from_io(written).context(
        fmt::format("Cannot write signed graph: {}", shown));
  }

  log->info("Graph signed: {}", shown);
  log->info("  content_hash: {}", hash);
  log->info("  signed_by:    {}", block->signed_by);
  co_return base::Result<void>{};
}

// Logs every finding first and decides afterwards, so a failing graph still shows its hash,
// signature and signer. Only a hash or signature that is present and wrong makes the command fail;
// an absent one is logged as such and does not.
base::Result<void> run_graph_verify(const fs::path& path) {
  const auto log = graph_log();
  const std::string shown = base::utf8_lossy(path.native());
  log->info("Verifying graph: {}", shown);
  auto text = read_graph_text(path.native(), shown);
  if (!text) return std::move(text).error();

  const gd::GraphSignatureFields stored = gd::parse_graph_signature_fields(*text);
  // Gives views into the strings held by `stored`, which must outlive the call that uses them. It
  // takes a reference because a copy would leave the view dangling.
  const auto view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  const std::vector<host::GraphSignerKey> trusted = host::trusted_graph_signer_keys();
  const gd::IntegrityReport report = gd::verify_graph_integrity(
      *text, view(stored.content_hash), view(stored.signature), view(stored.signed_by), trusted);

  log->info("Content hash: {}", report.computed_hash);
  // The field has three states. This tests whether there is an answer at all, and the dereference
  // below reads the answer; signature_valid works the same way.
  if (!report.hash_match) {
    log->info("  Hash: (not embedded)");
  } else {
    log->info(*report.hash_match ? "  Hash: MATCH" : "  Hash: MISMATCH");
  }
  if (!report.signature_valid) {
    log->info("  Signature: (unsigned)");
  } else {
    log->info(*report.signature_valid ? "  Signature: VALID" : "  Signature: INVALID");
  }
  if (report.signed_by) log->info("  Signer: {}", *report.signed_by);

  // An empty optional does not compare equal to false, so this holds only for a real mismatch;
  // writing !report.hash_match would catch graphs without a hash instead. When both checks fail,
  // the hash is the one reported.
  if (report.hash_match == false) return base::ErrorChain::because("Content hash mismatch");
  if (report.signature_valid == false) {
    return base::ErrorChain::because("Signature verification failed");
  }
  log->info("Graph integrity OK");
  return {};
}

// An argument ending in .toml, in any letter case, names a file whose id is looked up. Anything
// else is taken as the id itself, whole and without touching the disk: "ops/deploy" stays
// "ops/deploy".
base::Result<std::string> graph_id_of_argument(const std::string& graph) {
  const std::string_view component = last_component(graph);
  const auto extension = file_name_extension(component);
  if (!extension || !base::equals_ignoring_ascii_case(*extension, "toml")) {
    return base::utf8_lossy(graph);
  }
  const std::string shown = base::utf8_lossy(graph);
  auto text = read_graph_text(graph, shown);
  if (!text) return std::move(text).error();
  auto document = base::parse_toml(*text, shown);
  if (!document) {
    return base::ErrorChain::because(std::move(document.error().description))
        .context(fmt::format("Invalid TOML: {}", shown));
  }
  // Looking up a table or key that is absent yields an empty view, not an error, so a missing
  // [graph], a missing id and an id that is no string all fall through to the file name.
  if (const auto* id = (*document)["graph"]["id"].as_string()) return id->get();
  // The stem: the component without its extension and the dot before it.
  const std::string_view stem = component.substr(0, component.size() - extension->size() - 1);
  // For "deploy.toml", 11 characters less 4 for the extension and 1 for the dot leave the 6 of
  // "deploy".
  return base::utf8_lossy(stem);
}

// Settles the id, the parameters, the family and the socket path before anything is sent, so a
// malformed argument ends the command without a call. Arguments are taken by value because the
// coroutine may be suspended while it still needs them.
boost::asio::awaitable<base::Result<void>> run_graph_execute(std::string graph,
                                                             std::vector<std::string> params,
                                                             std::optional<fs::path> socket,
                                                             std::optional<std::string> family_id,
                                                             bool dry_run) {
  const auto log = graph_log();
  auto graph_id = graph_id_of_argument(graph);
  if (!graph_id) co_return std::move(graph_id).error();

  boost::json::object graph_params;
  for (const std::string& param : params) {
    // Only the first equals sign divides: "A=b=c" sets A to "b=c", and "A=" sets it to an empty
    // string.
    const auto equals = param.find('=');
    if (equals == std::string::npos) {
      co_return base::ErrorChain::because(
          fmt::format("Invalid param format (expected KEY=VALUE): {}", param));
    }
    // Values are sent as JSON strings, so "N=3" gives "3" and not a number. A key given twice
    // keeps its last value.
    graph_params[param.substr(0, equals)] = param.substr(equals + 1);
  }
  const std::string family = family_id ? std::move(*family_id) : host::discover_family_id();
  // A FAMILY_ID among the parameters wins over the family found above, but only as a variable of
  // the run; the socket path still goes by `family`.
  if (!graph_params.contains("FAMILY_ID")) graph_params["FAMILY_ID"] = family;
  const fs::path socket_path = family_neural_api_socket_path(socket, family);

  log->info("Executing graph: {}", *graph_id);
  log->info("  socket: {}", base::utf8_lossy(socket_path.native()));
  // The parameters are the run's variables: those named for a secret are sent but never shown.
  boost::json::object shown = graph_params;
  // Masks the copy alone; graph_params keeps the real values for the request.
  for (auto& member : shown) {
    if (core::ipc::names_a_secret(member.key())) member.value() = core::ipc::kMasked;
  }
  base::log_lines(*log, spdlog::level::info, "  params: {}", json::to_pretty_text(shown, true));
  // Stops after the id, parameters and socket path have been worked out and logged, so a dry run
  // also brings out a bad parameter or an unreadable graph file.
  if (dry_run) {
    log->info("  [dry run] Would send graph.execute — not sending.");
    co_return base::Result<void>{};
  }

  boost::json::object request;
  request["graph_id"] = *graph_id;
  request["params"] = std::move(graph_params);
  // g++12 temps
  auto calling =
      call_graph_api(socket_path, "graph.execute", std::move(request), socket.has_value());
  auto result = co_await std::move(calling);
  // A failed call ends here. A call that was answered can still report a failed run, which is
  // looked for next.
  if (!result) co_return std::move(result.error()).context("graph.execute RPC failed");
  const auto* object = result->if_object();
  if (object != nullptr) {
    // The presence of the member decides, whatever its value, so even a null "error" counts as
    // failure. Its text is redacted before it enters the message.
    if (const auto* error = object->if_contains("error")) {
      co_return base::ErrorChain::because(
          fmt::format("Graph execution failed: {}", core::ipc::redacted_sorted_text(*error)));
    }
  }
  log->info("Graph executed successfully");
  // The "result" member is optional: without it, or when the answer is no object, the run is
  // simply logged as successful.
  if (object != nullptr) {
    if (const auto* inner = object->if_contains("result")) {
      base::log_lines(*log, spdlog::level::info, "  result: {}",
                      json::to_pretty_text(*inner, true));
    }
  }
  co_return base::Result<void>{};
}

}  // namespace halvex::cli
