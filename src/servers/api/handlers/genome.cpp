/*
 * Serves the genome routes in two layers: thin route functions at the end pick the shared store
 * and unpack the call, and the coroutines in genome_handlers do the work on whatever store they
 * are given. A handler with a JSON body first decodes it into a request record, so that nothing is
 * read or saved for a malformed body. File access and checksum work written here as lambdas goes
 * to the blocking pool, and the coroutine waits for the outcome before it goes on. Those lambdas
 * hold references to the coroutine's locals, so each one has to be awaited before those locals go.
 * Handlers that produce a genome derive its id, save it, and reply with that id, which the
 * retrieval and verification handlers take back.
 */
#include "servers/api/handlers/genome.hpp"

#include "base/asio/blocking.hpp"
#include "base/json/decode.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/version.hpp"
#include "packaging/genomebin/builder.hpp"
#include "packaging/genomebin/verify.hpp"
#include "servers/api/file_body.hpp"
#include "servers/api/json_body.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_set>
#include <variant>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using genomebin::Arch;
using genomebin::GenomeBin;
using json::Decoded;

// The system's version, carried by the self-replicated genome.
constexpr std::string_view kSystemVersion = base::kProgramVersion;
// Each self-replication is saved under this one id, without a version in it, unlike the ids that
// build and create derive from name and version.
constexpr std::string_view kSelfGenomeId = "halvex-self";

// Used by the four handlers that save a genome: build, compose, create and self_replicate.
std::shared_ptr<spdlog::logger> build_log() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeBuild);
}
// Used by the handlers that read the store without judging it: list, info, download and data.
std::shared_ptr<spdlog::logger> retrieval_log() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeRetrieval);
}
// Used by verify and verify_file.
std::shared_ptr<spdlog::logger> validation_log() {
  return base::module_logger(base::log_targets::kApiHandlersGenomeValidation);
}

// ---- request records ----

struct BinarySpec {
  // The name as the client sent it; build turns it into an Arch and answers 400 when there is no
  // such architecture.
  std::string arch;
  // A path on the server's own file system, which build opens there; the request carries no binary
  // data.
  std::string path;
};

struct BuildRequest {
  std::string name;
  // Left unset when the client gives none and handed to the builder that way, so the version in
  // the saved id is read back from the finished manifest.
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::vector<BinarySpec> binaries;
};

struct ComposeRequest {
  std::string name;
  std::string nucleus_type;
  // Ids of stored genomes. Their order matters, because the first one that carries an architecture
  // supplies its binary.
  std::vector<std::string> genomes;
};

struct CreateGenomeRequest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
};

struct VerifyRequest {
  std::string path;
};

// The position of a name in this list is the number by which the decoder asks for the member, so
// the list and the enum below must keep the same order.
const json::RecordShape kBuildShape{
    "struct BuildRequest", {"name", "version", "description", "binaries"}, 4};
// Positions in kBuildShape: kBuildBinaries is 3 because "binaries" is the fourth name there. A
// member inserted in one place must be inserted in the other.
enum BuildField : std::size_t { kBuildName, kBuildVersion, kBuildDescription, kBuildBinaries };

// Applies to each element of "binaries", not to the request as a whole.
const json::RecordShape kSpecShape{"struct BinarySpec", {"arch", "path"}, 2};
enum SpecField : std::size_t { kSpecArch, kSpecPath };

const json::RecordShape kComposeShape{
    "struct ComposeRequest", {"name", "nucleus_type", "genomes"}, 3};
enum ComposeField : std::size_t { kComposeName, kComposeNucleus, kComposeGenomes };

const json::RecordShape kCreateShape{
    "struct CreateGenomeRequest", {"name", "version", "description"}, 3};
enum CreateField : std::size_t { kCreateName, kCreateVersion, kCreateDescription };

const json::RecordShape kVerifyShape{"struct VerifyRequest", {"path"}, 1};
enum VerifyField : std::size_t { kVerifyPath };

// Decodes one element of "binaries". The pointer says where that element lies in the document, so
// that the search for repeated members looks at this object and not at the root.
Decoded<BinarySpec> read_binary_spec(const boost::json::value& value,
                                     const json::Document& document, std::string_view pointer) {
  if (auto r = refuse_repeated_members(document, pointer, kSpecShape); !r) return r.error();
  auto fields = json::record_fields(value, kSpecShape);
  if (!fields) return fields.error();
  BinarySpec binary;
  if (auto r = json::read_text_member(*fields, kSpecArch, binary.arch); !r) return r.error();
  if (auto r = json::read_text_member(*fields, kSpecPath, binary.path); !r) return r.error();
  // Comes after both reads, so a member of the wrong type is reported ahead of one that is
  // missing.
  if (auto r = json::require_members(*fields, {kSpecArch, kSpecPath}); !r) return r.error();
  return binary;
}

// Decodes in a fixed order: repeated members, the overall shape, each member's type, and last the
// required members. The first failure is returned, so changing the order changes which error a
// client sees for a body with several.
Decoded<BuildRequest> read_build_request(const json::Document& document) {
  if (auto r = refuse_repeated_members(document, "", kBuildShape); !r) return r.error();
  auto fields = json::record_fields(document.value, kBuildShape);
  if (!fields) return fields.error();
  BuildRequest request;
  if (auto r = json::read_text_member(*fields, kBuildName, request.name); !r) return r.error();
  if (auto r = json::read_optional_text_member(*fields, kBuildVersion, request.version); !r)
    return r.error();
  if (auto r = json::read_optional_text_member(*fields, kBuildDescription, request.description);
      !r) {
    return r.error();
  }
  // An absent list is passed over here and reported by require_members below. An empty one is
  // accepted, and what to do with it is left to the builder.
  if (const auto* binaries = fields->get(kBuildBinaries)) {
    if (!binaries->is_array()) return json::invalid_type(*binaries, "a sequence");
    const std::string pointer =
        json::record_member_pointer(document.value, "", kBuildShape, kBuildBinaries);
    const auto& array = binaries->get_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      // The element's index is appended to the list's pointer, so the third binary is looked up at
      // the pointer ending in "/2".
      auto binary = read_binary_spec(array[i], document, fmt::format("{}/{}", pointer, i));
      if (!binary) return binary.error();
      request.binaries.push_back(std::move(*binary));
    }
  }
  // Version and description are left out on purpose, since a request without them is valid.
  if (auto r = json::require_members(*fields, {kBuildName, kBuildBinaries}); !r) return r.error();
  return request;
}

// All three members are required, but an empty "genomes" list counts as present and yields a
// composition without binaries.
Decoded<ComposeRequest> read_compose_request(const json::Document& document) {
  if (auto r = refuse_repeated_members(document, "", kComposeShape); !r) return r.error();
  auto fields = json::record_fields(document.value, kComposeShape);
  if (!fields) return fields.error();
  ComposeRequest request;
  if (auto r = json::read_text_member(*fields, kComposeName, request.name); !r) return r.error();
  if (auto r = json::read_text_member(*fields, kComposeNucleus, request.nucleus_type); !r)
    return r.error();
  if (const auto* genomes = fields->get(kComposeGenomes)) {
    auto ids = json::get_string_list(*genomes);
    if (!ids) return ids.error();
    request.genomes = std::move(*ids);
  }
  if (auto r = json::require_members(*fields, {kComposeName, kComposeNucleus, kComposeGenomes});
      !r) {
    return r.error();
  }
  return request;
}

// A name is enough; create fills in the version and the description when they are absent.
Decoded<CreateGenomeRequest> read_create_request(const json::Document& document) {
  if (auto r = refuse_repeated_members(document, "", kCreateShape); !r) return r.error();
  auto fields = json::record_fields(document.value, kCreateShape);
  if (!fields) return fields.error();
  CreateGenomeRequest request;
  if (auto r = json::read_text_member(*fields, kCreateName, request.name); !r) return r.error();
  if (auto r = json::read_optional_text_member(*fields, kCreateVersion, request.version); !r)
    return r.error();
  if (auto r = json::read_optional_text_member(*fields, kCreateDescription, request.description);
      !r) {
    return r.error();
  }
  if (auto r = json::require_members(*fields, {kCreateName}); !r) return r.error();
  return request;
}

// Checks just that the path is text; whether it leads to a readable genome is settled in
// verify_file.
Decoded<VerifyRequest> read_verify_request(const json::Document& document) {
  if (auto r = refuse_repeated_members(document, "", kVerifyShape); !r) return r.error();
  auto fields = json::record_fields(document.value, kVerifyShape);
  if (!fields) return fields.error();
  VerifyRequest request;
  if (auto r = json::read_text_member(*fields, kVerifyPath, request.path); !r) return r.error();
  if (auto r = json::require_members(*fields, {kVerifyPath}); !r) return r.error();
  return request;
}

// ---- replies ----

HttpResponse build_reply(std::string_view genome_id, std::string_view message) {
  // The JSON is put together by hand, so both values go through write_string, which quotes them;
  // the id contains text chosen by the client.
  std::string out = R"({"success":true,"genome_id":)";
  json::write_string(out, genome_id);
  out.append(R"(,"message":)");
  json::write_string(out, message);
  out.push_back('}');
  return HttpResponse::json(200, std::move(out));
}

// A failed check is still status 200, because the request was answered: clients must read "valid"
// rather than the status.
HttpResponse verify_reply(bool valid) {
  return HttpResponse::json(200,
                            valid ? R"({"valid":true,"message":"All checksums valid"})"
                                  : R"({"valid":false,"message":"Checksum verification failed"})");
}

// The labels of the architectures that carry a binary.
void write_architectures(std::string& out, const GenomeBin& genome) {
  // A genome without binaries gives "[]". The list comes from the binaries themselves and not from
  // manifest.architectures.
  out.push_back('[');
  bool first = true;
  for (const auto& entry : genome.binaries) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, genomebin::label(entry.first));
  }
  out.push_back(']');
}

// A path the file system cannot be asked about: it holds a NUL byte, which would cut it short.
bool unaskable(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Whether the status of `path` can be read, symbolic links followed.
bool status_readable(std::string_view path) {
  if (unaskable(path)) return false;
  std::error_code ec;
  (void)fs::status(path, ec);
  // A missing file sets the error code as well, although fs::status also describes it as not
  // found, so this one test covers absence. A directory passes it.
  return !ec;
}

}  // namespace

namespace genome_handlers {

// Turns the listed files into one genome and saves it. Unknown architectures give 400, unreadable
// paths 404, and a failure of the builder or the store 500; the store is not touched until the
// whole genome is assembled.
asio::awaitable<HttpResponse> build(GenomeState& store, HttpRequest request) {
  std::function<Decoded<BuildRequest>(const json::Document&)> decode = &read_build_request;
  auto read = read_json_body<BuildRequest>(request, decode);
  if (!read) co_return std::move(read).error();
  const BuildRequest body = std::move(*read);
  const auto log = build_log();
  log->info("Building genomeBin: {}", body.name);

  // The checks stat the files and the builder reads them, so both run on the blocking pool.
  auto assemble = [&]() -> std::variant<unsigned, GenomeBin> {
    // The last member starts empty and is left to add_binary in the loop below.
    genomebin::GenomeBinBuilder builder{body.name, body.version, body.description, {}};
    for (const BinarySpec& binary : body.binaries) {
      // Entries are judged in request order and the first bad one decides the status. Within an
      // entry the architecture comes first, so an unknown architecture with a missing file gives
      // 400, not 404.
      const std::optional<Arch> arch = genomebin::arch_from_wire_name(binary.arch);
      if (!arch) {
        log->error("Invalid architecture: {}", binary.arch);
        return 400u;
      }
      if (!status_readable(binary.path)) {
        log->error("Binary not found: {}", binary.path);
        return 404u;
      }
      builder.add_binary(*arch, binary.path);
    }
    // A path can pass the check above and still fail here, for instance when it names a directory
    // or the file disappears in between; that is answered with 500.
    auto built = builder.build();
    if (!built) {
      log->error("Failed to build genomeBin: {}", built.error().message());
      return 500u;
    }
    return std::move(*built);
  };
  auto assembling = base::on_blocking_pool(assemble);  // g++12 temps
  std::variant<unsigned, GenomeBin> assembled = co_await std::move(assembling);
  // The unsigned alternative is an HTTP status whose cause was already logged on the pool, so
  // nothing more is logged here.
  if (const unsigned* status = std::get_if<unsigned>(&assembled)) {
    co_return HttpResponse::empty(*status);
  }
  GenomeBin genome = std::move(std::get<GenomeBin>(assembled));
  // Built from the finished manifest, which has a version even when the request had none. Name
  // "tool" and version "1.2" give "tool-1.2". It must be formed before the genome is moved into
  // the store.
  const std::string id = fmt::format("{}-{}", genome.manifest.name, genome.manifest.version);
  // Also taken before the move, since the reply needs it after the genome is gone.
  const std::size_t architectures = genome.binaries.size();
  auto saving = store.save(id, std::move(genome));  // g++12 temps
  const GenomeStateResult<void> saved = co_await std::move(saving);
  if (!saved) {
    log->error("Failed to save genome: {}", saved.error().message());
    co_return HttpResponse::empty(500);
  }
  log->info("✅ Built and saved genomeBin: {}", id);
  co_return build_reply(id, fmt::format("Built genomeBin with {} architectures", architectures));
}

// Merges stored genomes into a new one with one binary per architecture. Nothing is saved until
// every component has been loaded, so a bad id leaves the store without a partial composition.
asio::awaitable<HttpResponse> compose(GenomeState& store, HttpRequest request) {
  std::function<Decoded<ComposeRequest>(const json::Document&)> decode = &read_compose_request;
  auto read = read_json_body<ComposeRequest>(request, decode);
  if (!read) co_return std::move(read).error();
  const ComposeRequest body = std::move(*read);
  const auto log = build_log();
  log->info("Composing {} atomic from {} genomes", body.nucleus_type, body.genomes.size());

  // The manifest starts without binaries; its list of architectures grows in step with the
  // binaries taken over in the loop below.
  genomebin::GenomeManifest manifest = genomebin::new_manifest(body.name);
  manifest.version = "1.0.0";
  manifest.description =
      fmt::format("{} atomic composed from {} genomes", body.nucleus_type, body.genomes.size());
  manifest.nucleus_atomic = body.nucleus_type;
  GenomeBin composed = genomebin::new_genome_bin(std::move(manifest));
  std::size_t taken_over = 0;
  // One component at a time, each genome named once however often: a repeat counts among the
  // genomes composed from, but its architectures were all taken by its first mention. The first
  // component that carries an architecture gives its binary, its compressed data taken as it
  // is; the rest of the component goes before the next is read, so that what a compose holds is
  // at most one binary per architecture and one component.
  std::unordered_set<std::string_view> named;
  // The set holds views into these strings, which stay valid because body is const and lives until
  // the coroutine ends. Iterating over temporary copies would leave the views dangling.
  for (const std::string& id : body.genomes) {
    if (!named.insert(id).second) continue;
    auto getting = store.get(id);  // g++12 temps
    GenomeStateResult<GenomeBin> component = co_await std::move(getting);
    if (!component) {
      log->error("Failed to load genome {}: {}", id, component.error().message());
      // Whatever the reason for the failed load, the client sees 404; the actual error is in the
      // log alone.
      co_return HttpResponse::empty(404);
    }
    // The component is not const so that its binaries can be moved out. If the first genome
    // carries P and the second P and Q, the result has the first one's P and the second one's Q,
    // and taken_over ends at 2.
    for (auto& [arch, binary] : component->binaries) {
      if (composed.binaries.contains(arch)) continue;
      // Makes the binary's own field agree with the key it is filed under, whatever the component
      // held there.
      binary.arch = arch;
      composed.binaries.emplace(arch, std::move(binary));
      // The binary was put into the map directly, so the manifest has to be told of it here. The
      // order is that in which architectures were taken over.
      composed.manifest.architectures.push_back(arch);
      ++taken_over;
    }
  }

  // The version is not part of this id, so composing twice under the same name saves to the same
  // id.
  const std::string id = fmt::format("{}-composed", body.name);
  auto saving = store.save(id, std::move(composed));  // g++12 temps
  const GenomeStateResult<void> saved = co_await std::move(saving);
  if (!saved) {
    log->error("Failed to save composed genome: {}", saved.error().message());
    co_return HttpResponse::empty(500);
  }
  std::string out = R"({"success":true,"genome_id":)";
  json::write_string(out, id);
  out.append(R"(,"embedded_count":)");
  // Counts binaries, while the message below also counts the genomes as requested, repeats
  // included: ids a, a, b with one new architecture each from a and b give 2 binaries from 3
  // genomes.
  json::write_uint(out, taken_over);
  out.append(R"(,"message":)");
  json::write_string(
      out, fmt::format("Composed {} binaries from {} genomes", taken_over, body.genomes.size()));
  out.push_back('}');
  co_return HttpResponse::json(200, std::move(out));
}

// Saves a genome that has a manifest and no binaries yet.
asio::awaitable<HttpResponse> create(GenomeState& store, HttpRequest request) {
  std::function<Decoded<CreateGenomeRequest>(const json::Document&)> decode = &read_create_request;
  auto read = read_json_body<CreateGenomeRequest>(request, decode);
  if (!read) co_return std::move(read).error();
  const CreateGenomeRequest body = std::move(*read);
  const auto log = build_log();
  log->info("Creating genome: {}", body.name);

  genomebin::GenomeManifest manifest = genomebin::new_manifest(body.name);
  manifest.version = body.version.value_or("0.1.0");
  manifest.description = body.description.value_or("");
  // Must come before the manifest is moved in the next statement. A request with the name "tool"
  // alone gives the id "tool-0.1.0".
  const std::string id = fmt::format("{}-{}", manifest.name, manifest.version);
  auto saving = store.save(id, genomebin::new_genome_bin(std::move(manifest)));  // g++12 temps
  const GenomeStateResult<void> saved = co_await std::move(saving);
  if (!saved) {
    log->error("Failed to save genome: {}", saved.error().message());
    co_return HttpResponse::empty(500);
  }
  co_return build_reply(id, fmt::format("Created genome: {}", id));
}

// Packs the given executable into a genome and saves it under the fixed id. An empty path is how
// the route function says that the running executable could not be found.
asio::awaitable<HttpResponse> self_replicate(GenomeState& store, fs::path executable) {
  const auto log = build_log();
  log->info("Self-replication initiated");
  if (executable.empty()) co_return HttpResponse::empty(500);

  // The size is the executable's length as read, kept for the reply; it is not the size of the
  // genome that gets stored.
  struct Replica {
    GenomeBin genome;
    std::uint64_t size = 0;
  };
  // Yields nothing for a path that is no regular file, a failed read or a failed packing alike;
  // the handler answers 500 for each without telling them apart.
  auto pack = [&]() -> std::optional<Replica> {
    std::error_code ec;
    if (!fs::is_regular_file(executable, ec)) return std::nullopt;
    const base::Result<std::string> content = genomebin::read_file(executable);
    if (!content) return std::nullopt;
    // A view of the content, not a copy, so content must live until add_binary has returned.
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
    genomebin::GenomeManifest manifest = genomebin::new_manifest("halvex");
    manifest.version = kSystemVersion;
    manifest.description = "halvex System Orchestrator - Self-Replicated";
    manifest.nucleus_atomic = "ORCHESTRATOR";
    manifest.capabilities = {"orchestration", "self-replication"};
    Replica replica{genomebin::new_genome_bin(std::move(manifest)), bytes.size()};
    if (!genomebin::add_binary(replica.genome, Arch::X86_64, bytes)) return std::nullopt;
    return replica;
  };
  auto packing = base::on_blocking_pool(pack);  // g++12 temps
  std::optional<Replica> replica = co_await std::move(packing);
  if (!replica) co_return HttpResponse::empty(500);

  // Moves out the genome alone; replica->size is a separate member and is still read for the reply
  // below.
  auto saving = store.save(std::string(kSelfGenomeId), std::move(replica->genome));  // g++12
  const GenomeStateResult<void> saved = co_await std::move(saving);
  if (!saved) {
    log->error("Failed to save self-replicated genome: {}", saved.error().message());
    co_return HttpResponse::empty(500);
  }
  std::string out = R"({"success":true,"genome_id":)";
  json::write_string(out, kSelfGenomeId);
  out.append(R"(,"size":)");
  json::write_uint(out, replica->size);
  out.append(R"(,"message":)");
  json::write_string(out, fmt::format("Self-replicated halvex: {} bytes", replica->size));
  out.push_back('}');
  co_return HttpResponse::json(200, std::move(out));
}

// Answers from a single listing of the store, and an empty store gives {"genomes":[]}.
asio::awaitable<HttpResponse> list(GenomeState& store) {
  const auto log = retrieval_log();
  log->info("Listing all genomes");
  // This store call is synchronous, unlike get and save, which are awaited directly, so it has to
  // be sent to the pool from here to keep the I/O threads free.
  auto list_all = [&store] { return store.list_all(); };
  auto listing = base::on_blocking_pool(list_all);  // g++12 temps
  const auto listed = co_await std::move(listing);
  if (!listed) {
    log->error("Failed to list genomes: {}", listed.error().message());
    co_return HttpResponse::empty(500);
  }
  std::string out = R"({"genomes":[)";
  bool first = true;
  for (const auto& [id, genome] : *listed) {
    if (!first) out.push_back(',');
    first = false;
    out.append(R"({"id":)");
    // The id is the store's key and can differ from name and version: a composition has the id
    // "tool-composed" while its manifest says "tool" and "1.0.0".
    json::write_string(out, id);
    out.append(R"(,"name":)");
    json::write_string(out, genome.manifest.name);
    out.append(R"(,"version":)");
    json::write_string(out, genome.manifest.version);
    out.append(R"(,"architectures":)");
    write_architectures(out, genome);
    out.push_back('}');
  }
  out.append("]}");
  co_return HttpResponse::json(200, std::move(out));
}

// Loads the whole genome just to show its manifest and architectures. A failed load of any kind is
// answered with 404.
asio::awaitable<HttpResponse> info(GenomeState& store, std::string id) {
  const auto log = retrieval_log();
  log->info("Getting genome info: {}", id);
  auto getting = store.get(id);  // g++12 temps
  const GenomeStateResult<GenomeBin> genome = co_await std::move(getting);
  if (!genome) {
    log->error("Genome not found: {} - {}", id, genome.error().message());
    co_return HttpResponse::empty(404);
  }
  std::string out = R"({"name":)";
  json::write_string(out, genome->manifest.name);
  out.append(R"(,"version":)");
  json::write_string(out, genome->manifest.version);
  out.append(R"(,"architectures":)");
  write_architectures(out, *genome);
  out.push_back('}');
  co_return HttpResponse::json(200, std::move(out));
}

// Describes a download without sending it: the reply holds the address served by data and the
// file's size. The file is not opened or parsed, so a damaged genome is still described.
asio::awaitable<HttpResponse> download(GenomeState& store, std::string id) {
  const auto log = retrieval_log();
  log->info("Download request for genome: {}", id);
  // The size of the file, or none when the id is unusable or the file's status cannot be read.
  auto measure = [&]() -> std::optional<std::uint64_t> {
    // Comes before genome_path, because the id turns into part of a file path there.
    if (!GenomeState::usable_id(id)) return std::nullopt;
    const fs::path path = store.genome_path(id);
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    // A file whose status can be read but whose size cannot is still reported as present, with
    // size 0.
    return ec ? 0 : static_cast<std::uint64_t>(size);
  };
  auto measuring = base::on_blocking_pool(measure);  // g++12 temps
  const std::optional<std::uint64_t> size = co_await std::move(measuring);
  if (!size) {
    log->error("Genome not found: {}", id);
    co_return HttpResponse::empty(404);
  }
  std::string out = R"({"url":)";
  json::write_string(out, fmt::format("/api/v1/genome/{}/data", id));
  out.append(R"(,"size":)");
  json::write_uint(out, *size);
  out.push_back('}');
  co_return HttpResponse::json(200, std::move(out));
}

// Streams the stored file as it lies on disk, without parsing or verifying it. Opening and
// examining happen together on the pool, and the reply is built from what they found.
asio::awaitable<HttpResponse> data(GenomeState& store, std::string id) {
  const auto log = retrieval_log();
  log->info("Data request for genome: {}", id);
  // The open file and its size; 404 when the id is unusable or the store holds no such regular
  // file (a FIFO or a device in its place could hold the reader for ever), 500 when it cannot be
  // opened or examined.
  struct Opened {
    // Starts as success and is changed on failure. For 404 the problem text may stay empty, as the
    // log line for that case does not use it.
    unsigned status = 200;
    base::UniqueFd file;
    std::uint64_t size = 0;
    std::string problem;
  };
  auto open_file = [&]() -> Opened {
    Opened out;
    if (!GenomeState::usable_id(id)) {
      out.status = 404;
      return out;
    }
    const fs::path path = store.genome_path(id);
    // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of holding a pool
    // thread; regular files are read as usual. O_CLOEXEC keeps the descriptor out of programs the
    // process starts.
    out.file = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (out.file.get() < 0) {
      // Saved at once, since a later library call could overwrite errno. A missing file or path
      // component becomes 404, while a denied permission, for example, becomes 500.
      const int error = errno;
      out.status = error == ENOENT || error == ENOTDIR ? 404 : 500;
      out.problem = std::error_code(error, std::system_category()).message();
      return out;
    }
    struct stat status {};
    // Asks about the open descriptor, not the path, so the type and size belong to the file that
    // will be sent even if the path is replaced meanwhile.
    if (::fstat(out.file.get(), &status) != 0) {
      out.status = 500;
      out.problem = std::error_code(errno, std::system_category()).message();
    } else if (!S_ISREG(status.st_mode)) {
      // Opening a directory for reading succeeds, so it is turned away here along with FIFOs and
      // devices.
      out.status = 404;
    } else {
      out.size = static_cast<std::uint64_t>(status.st_size);
    }
    // Closes a rejected file while still on the pool, so an open descriptor comes back with status
    // 200 alone.
    if (out.status != 200) out.file.reset();
    return out;
  };
  auto opening = base::on_blocking_pool(open_file);  // g++12 temps
  Opened opened = co_await std::move(opening);
  if (opened.status == 404) {
    log->error("Genome not found: {}", id);
    co_return HttpResponse::empty(404);
  }
  if (opened.status != 200) {
    log->error("Failed to open genome file {}: {}", id, opened.problem);
    co_return HttpResponse::empty(opened.status);
  }
  log->info("Serving genome file: {} ({} bytes)", id, opened.size);
  HttpResponse response;
  response.status = 200;
  response.headers = {
      {"content-type", "application/octet-stream"},
      {"content-length", std::to_string(opened.size)},
  };
  // The stream takes over the descriptor here, so opened.file must not be used afterwards.
  response.stream =
      std::make_shared<FileChunkStream>(std::move(opened.file), "Failed to read genome file");
  co_return response;
}

// Separates three outcomes: a genome that cannot be loaded gives 404, a check that cannot be
// carried out gives 500, and a completed check gives 200 with its verdict, good or bad.
asio::awaitable<HttpResponse> verify(GenomeState& store, std::string id) {
  const auto log = validation_log();
  log->info("Verifying genome: {}", id);
  auto getting = store.get(id);  // g++12 temps
  const GenomeStateResult<GenomeBin> genome = co_await std::move(getting);
  if (!genome) {
    log->error("Genome not found: {} - {}", id, genome.error().message());
    co_return HttpResponse::empty(404);
  }
  // Runs on the pool because checking a whole genome's data would hold up an I/O thread. The
  // genome is borrowed by reference and outlives the awaited check.
  auto check = [&genome] { return genomebin::verify_all_valid(*genome); };
  auto checking = base::on_blocking_pool(check);  // g++12 temps
  const base::Result<bool> valid = co_await std::move(checking);
  if (!valid) {
    log->error("Verification error: {}", valid.error().message());
    co_return HttpResponse::empty(500);
  }
  if (*valid) {
    log->info("✅ Genome verified: {}", id);
  } else {
    log->error("❌ Genome verification failed: {}", id);
  }
  co_return verify_reply(*valid);
}

// The same check as verify for a file anywhere on the server, named by path in the body, so it
// needs no store.
asio::awaitable<HttpResponse> verify_file(HttpRequest request) {
  std::function<Decoded<VerifyRequest>(const json::Document&)> decode = &read_verify_request;
  auto read = read_json_body<VerifyRequest>(request, decode);
  if (!read) co_return std::move(read).error();
  const std::string path = std::move(read->path);
  const auto log = validation_log();
  log->info("Verifying genomeBin: {}", path);

  // 404 or 400 when no verdict can be reached, else the check's own result.
  auto check = [&]() -> std::variant<unsigned, base::Result<bool>> {
    // A path holding a NUL byte also ends here as 404, since status_readable refuses it before
    // asking the file system.
    if (!status_readable(path)) {
      log->error("GenomeBin not found: {}", path);
      return 404u;
    }
    auto genome = load_genome_file(path);
    if (!genome) {
      log->error("Failed to load genomeBin: {}", genome.error().message());
      // The file is there but does not load as a genome, which is put down to the request, unlike
      // the 500 for a check that breaks off.
      return 400u;
    }
    return genomebin::verify_all_valid(*genome);
  };
  auto checking = base::on_blocking_pool(check);  // g++12 temps
  const auto checked = co_await std::move(checking);
  if (const unsigned* status = std::get_if<unsigned>(&checked)) {
    co_return HttpResponse::empty(*status);
  }
  const base::Result<bool>& valid = std::get<base::Result<bool>>(checked);
  if (!valid) {
    log->error("Verification error: {}", valid.error().message());
    co_return HttpResponse::empty(500);
  }
  if (*valid) {
    log->info("✅ GenomeBin verified: {}", path);
  } else {
    log->error("❌ GenomeBin verification failed: {}", path);
  }
  co_return verify_reply(*valid);
}

}  // namespace genome_handlers

// A plain function, not a coroutine: call is gone once it returns, while the handler may still be
// running. The handlers therefore take the request or id by value, and the store they refer to
// must outlive them.
asio::awaitable<HttpResponse> create_genome(RouteCall call) {
  return genome_handlers::create(genome_state(), std::move(call.request));
}

asio::awaitable<HttpResponse> compose_genome(RouteCall call) {
  return genome_handlers::compose(genome_state(), std::move(call.request));
}

asio::awaitable<HttpResponse> self_replicate_genome(RouteCall) {
  std::error_code ec;
  // Resolved anew for each request. On Linux the link's target gains a " (deleted)" suffix once
  // the running file is unlinked; such a path normally names no file, and self_replicate then
  // answers 500.
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  // Makes the failure visible to self_replicate, which tests for an empty path.
  if (ec) executable.clear();
  return genome_handlers::self_replicate(genome_state(), std::move(executable));
}

asio::awaitable<HttpResponse> verify_genome(RouteCall call) {
  // The route's first path parameter is the genome id. Routes bound to this function and to the
  // other id handlers below must declare at least one parameter.
  return genome_handlers::verify(genome_state(), std::move(call.params.at(0)));
}

asio::awaitable<HttpResponse> list_genomes(RouteCall) {
  return genome_handlers::list(genome_state());
}

asio::awaitable<HttpResponse> download_genome(RouteCall call) {
  return genome_handlers::download(genome_state(), std::move(call.params.at(0)));
}

asio::awaitable<HttpResponse> get_genome_data(RouteCall call) {
  return genome_handlers::data(genome_state(), std::move(call.params.at(0)));
}

asio::awaitable<HttpResponse> build_genome(RouteCall call) {
  return genome_handlers::build(genome_state(), std::move(call.request));
}

asio::awaitable<HttpResponse> get_genome_info(RouteCall call) {
  return genome_handlers::info(genome_state(), std::move(call.params.at(0)));
}

asio::awaitable<HttpResponse> verify_genome_file(RouteCall call) {
  return genome_handlers::verify_file(std::move(call.request));
}

}  // namespace halvex::api
