// The genome routes over a store in a temporary directory: build, compose, create,
// self-replicate, list, info, download and the two verifications, with their bare-status
// failures and the files they must never read.

#include "servers/api/handlers/genome.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "packaging/genomebin/verify.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

namespace fs = std::filesystem;
namespace gh = genome_handlers;
using genomebin::Arch;
using genomebin::GenomeBin;

// Requests are built by hand and passed straight to the genome handlers, and GenomeRoutes runs the
// returned coroutine on its own io_context until the response is there. The tests then hold the
// reply against the store and the files: genomebin::from_file shows what is on disk, while stored
// goes through the store and may be answered from memory. Successful replies are mostly compared
// as whole JSON strings, so the order of their fields counts. Handler refusals go through
// expect_bare, but a body that doesn't parse into the request gets 422 and is checked apart from
// them.
HttpRequest json_post(std::string target, std::string body) {
  HttpRequest post = testing::request("POST", std::move(target), std::move(body));
  post.headers.push_back({"Content-Type", "application/json"});
  return post;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result carries its own quotes and escapes, so it is spliced into a body without quotes
// around it: /tmp/a becomes "/tmp/a".
std::string quoted(const fs::path& path) {
  return boost::json::serialize(boost::json::value(path.string()));
}

// A store over a fresh directory, binaries to pack beside it, and the handlers run to their end.
struct GenomeRoutes {
  // dir, store and the binary paths are initialised from temp, so it must stay the first member;
  // it is also destroyed last.
  test_support::TempDir temp;
  fs::path dir = temp.path() / "genomes";
  GenomeState store{dir};
  boost::asio::io_context io;
  fs::path amd = temp.path() / "amd.bin";
  fs::path arm = temp.path() / "arm.bin";
  fs::path riscv = temp.path() / "riscv.bin";

  GenomeRoutes() {
    fs::create_directory(dir);
    // The three contents differ so that unpacked can tell which file was packed: 5003 bytes here,
    // then 10, then 5. None is a real executable, and build takes them all the same.
    std::ofstream(amd, std::ios::binary) << std::string(5000, 'a') << "amd";
    std::ofstream(arm, std::ios::binary) << "arm binary";
    std::ofstream(riscv, std::ios::binary) << "riscv";
  }

  HttpResponse run(boost::asio::awaitable<HttpResponse> handler) {
    return test_support::run(io, std::move(handler));
  }
  HttpResponse build(const std::string& body) {
    return run(gh::build(store, json_post("/api/v1/genome/build", body)));
  }
  // Name and arch go into the JSON unescaped, so callers must pass text that needs no escaping;
  // only the path is quoted here.
  HttpResponse build_one(const std::string& name, const std::string& arch, const fs::path& path) {
    return build(R"({"name":")" + name + R"(","binaries":[{"arch":")" + arch + R"(","path":)" +
                 quoted(path) + "}]}");
  }
  HttpResponse compose(const std::string& body) {
    return run(gh::compose(store, json_post("/api/v1/genome/compose", body)));
  }
  HttpResponse verify_file(const std::string& body) {
    return run(gh::verify_file(json_post("/api/v1/genome/verify-file", body)));
  }
  // Throws instead of returning an error, which ends the calling test as failed. The genome may
  // come from the map, so this alone doesn't prove that a file was written.
  GenomeBin stored(const std::string& id) {
    auto got = test_support::run(io, store.get(id));
    if (!got) throw std::runtime_error(got.error().message());
    return std::move(*got);
  }
};

// A bare status has neither a body nor a content type; `what` names the case in the failure
// output.
void expect_bare(const HttpResponse& response, unsigned status, const std::string& what) {
  EXPECT_EQ(response.status, status) << what;
  EXPECT_TRUE(response.body.empty()) << what << ": " << response.body;
  EXPECT_FALSE(response.header("content-type")) << what;
}

// Compares contents after decompression, so the tests don't depend on the compressed bytes. An
// architecture the genome lacks makes at() throw, which fails the test.
std::string unpacked(const GenomeBin& genome, Arch arch) {
  const auto bytes = genomebin::decompress(genome.binaries.at(arch).data);
  if (!bytes) throw std::runtime_error(bytes.error());
  return {bytes->begin(), bytes->end()};
}

TEST(GenomeRoutes, BuildPacksTheNamedFilesAndSavesThemUnderNameAndVersion) {
  GenomeRoutes f;
  const HttpResponse built = f.build_one("demo", "x86_64", f.amd);
  EXPECT_EQ(built.status, 200);
  EXPECT_EQ(built.header("content-type"), "application/json");
  EXPECT_EQ(
      built.body,
      R"({"success":true,"genome_id":"demo-0.1.0","message":"Built genomeBin with 1 architectures"})");
  // Read from the file, not through the store, to show that the build reached the disk. No version
  // was given, so 0.1.0 was used for both the manifest and the id.
  const GenomeBin demo = genomebin::from_file(f.dir / "demo-0.1.0.genome").value();
  EXPECT_EQ(demo.manifest.architectures, std::vector<Arch>{Arch::X86_64});
  EXPECT_EQ(demo.manifest.description, "");
  EXPECT_EQ(demo.manifest.format_version, "3.0.0");

  // Version and description given; a second x86_64 binary replaces the first; null is none.
  const HttpResponse two =
      f.build(R"({"name":"demo","version":"2.0.0","description":"d","binaries":[)"
              R"({"arch":"x86_64","path":)" +
              quoted(f.amd) + R"(},{"arch":"aarch64","path":)" + quoted(f.arm) + R"(},["x86_64",)" +
              quoted(f.riscv) + "]]}");
  EXPECT_EQ(
      two.body,
      R"({"success":true,"genome_id":"demo-2.0.0","message":"Built genomeBin with 2 architectures"})");
  const GenomeBin second = f.stored("demo-2.0.0");
  EXPECT_EQ(second.manifest.description, "d");
  // Three entries gave two architectures. The last one, written as an array of arch then path,
  // took the place of the first, so x86_64 holds "riscv" and not the 5003 bytes of amd.bin.
  EXPECT_EQ(unpacked(second, Arch::X86_64), "riscv");
  EXPECT_EQ(unpacked(second, Arch::Aarch64), "arm binary");

  const HttpResponse null_version =
      f.build(R"(["n",null,null,[{"arch":"arm","path":)" + quoted(f.arm) + "}]]");
  // The whole request may be an array too, in the order name, version, description, binaries. The
  // null version falls back to 0.1.0, which gives "n-0.1.0".
  EXPECT_NE(null_version.body.find(R"("genome_id":"n-0.1.0")"), std::string::npos)
      << null_version.body;
}

TEST(GenomeRoutes, BuildRefusesWithBareStatusesAndSavesNothing) {
  GenomeRoutes f;
  const fs::path fifo = f.temp.path() / "fifo";
  // Nobody writes to this FIFO, so a build that opened it like a regular file would wait forever
  // instead of answering 500.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
  };
  // A binary that packs without trouble, so that in the cases using it the other part of the
  // request is the only reason to refuse.
  const std::string good = R"({"arch":"x86_64","path":)" + quoted(f.amd) + "}";
  // The statuses tell the causes apart: 400 for an architecture name not spelled exactly as
  // expected, 404 for a path that names nothing, and 500 for a path that is no regular file, for
  // an empty list of binaries and for an id that can't be a file name.
  for (const Case& c : {
           // The path "/" exists but is a directory, which alone would give 500. The 400 shows
           // that the architecture is judged before the path is read.
           Case{"upper-case arch", R"({"name":"d","binaries":[{"arch":"X86_64","path":"/"}]})",
                400},
           Case{"amd64", R"({"name":"d","binaries":[{"arch":"amd64","path":"/"}]})", 400},
           Case{"blank before arch", R"({"name":"d","binaries":[{"arch":" x86_64","path":"/"}]})",
                400},
           Case{"bad arch after a good binary",
                R"({"name":"d","binaries":[)" + good + R"(,{"arch":"mips","path":"/"}]})", 400},
           Case{"missing path",
                R"({"name":"d","binaries":[{"arch":"arm","path":")" + f.temp.file("none") +
                    R"("}]})",
                404},
           Case{"NUL in path",
                R"({"name":"d","binaries":[{"arch":"arm","path":")" + f.amd.string() +
                    R"(\u0000x"}]})",
                404},
           Case{"directory",
                R"({"name":"d","binaries":[{"arch":"arm","path":)" + quoted(f.dir) + "}]}", 500},
           Case{"FIFO", R"({"name":"d","binaries":[{"arch":"arm","path":)" + quoted(fifo) + "}]}",
                500},
           Case{"no binaries", R"({"name":"d","binaries":[]})", 500},
           Case{"slash in name", R"({"name":"a/b","binaries":[)" + good + "]}", 500},
           Case{"slash in version", R"({"name":"d","version":"/","binaries":[)" + good + "]}", 500},
       }) {
    // In the NUL case the path up to the NUL is amd.bin, which exists; 404 shows that the path
    // isn't cut there and the file packed by mistake.
    expect_bare(f.build(c.body), c.status, c.what);
  }
  // Covers the case where a good binary came before the bad one: nothing is saved unless the whole
  // request holds.
  EXPECT_TRUE(fs::is_empty(f.dir));

  // Unlike the bare statuses above, a 422 says in its body what is wrong.
  const HttpResponse missing = f.build(R"({"name":"d"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `binaries`"), std::string::npos) << missing.body;
  const HttpResponse twice = f.build(R"({"name":"d","binaries":[{"arch":"arm","arch":"arm"}]})");
  EXPECT_EQ(twice.status, 422) << twice.body;
}

TEST(GenomeRoutes, ComposeTakesEachArchitectureFromTheFirstComponentThatHasIt) {
  GenomeRoutes f;
  ASSERT_EQ(f.build(R"({"name":"one","binaries":[{"arch":"x86_64","path":)" + quoted(f.amd) +
                    R"(},{"arch":"aarch64","path":)" + quoted(f.arm) + "}]}")
                .status,
            200);
  ASSERT_EQ(f.build(R"({"name":"two","binaries":[{"arch":"x86_64","path":)" + quoted(f.riscv) +
                    R"(},{"arch":"riscv64","path":)" + quoted(f.riscv) + "}]}")
                .status,
            200);
  // The first genome gives x86_64 and aarch64. The second adds only riscv64, since x86_64 is
  // taken, and the repeated first adds nothing. That makes 3 binaries, while "from 3 genomes"
  // counts the names as listed, repeats included.
  const HttpResponse composed = f.compose(
      R"({"name":"tower","nucleus_type":"Tower","genomes":["one-0.1.0","two-0.1.0","one-0.1.0"]})");
  EXPECT_EQ(composed.status, 200);
  EXPECT_EQ(
      composed.body,
      R"({"success":true,"genome_id":"tower-composed","embedded_count":3,"message":"Composed 3 binaries from 3 genomes"})");
  const GenomeBin tower = f.stored("tower-composed");
  EXPECT_EQ(tower.manifest.version, "1.0.0");
  EXPECT_EQ(tower.manifest.description, "Tower atomic composed from 3 genomes");
  EXPECT_EQ(tower.manifest.nucleus_atomic, "Tower");
  EXPECT_EQ(tower.manifest.architectures.size(), 3u);
  // The embedded_count in the reply counts binaries; the components themselves are not nested in
  // the result.
  EXPECT_TRUE(tower.embedded_genomes.empty());
  EXPECT_EQ(unpacked(tower, Arch::X86_64), read_whole(f.amd));
  EXPECT_EQ(unpacked(tower, Arch::Riscv64), "riscv");
  // The binaries taken over from the components must still match the checksums held in the
  // composed genome.
  EXPECT_EQ(genomebin::verify_all_valid(tower).value(), true);

  // An empty list of components is accepted and saved, whereas a build without binaries is
  // refused.
  EXPECT_EQ(
      f.compose(R"(["empty","Node",[]])").body,
      R"({"success":true,"genome_id":"empty-composed","embedded_count":0,"message":"Composed 0 binaries from 0 genomes"})");

  // Valid JSON but no genome. Compose answers 404 for it just as for a missing or refused id, and
  // one bad component is enough to refuse the whole request, even after a good one.
  std::ofstream(f.dir / "broken.genome") << "[]";
  for (const char* ids : {R"(["nope"])", R"(["../x"])", R"(["one-0.1.0","broken"])"}) {
    expect_bare(f.compose(std::string(R"({"name":"c","nucleus_type":"N","genomes":)") + ids + "}"),
                404, ids);
  }
  // An empty list of genomes is fine by itself, so only the slash in the name can cause this 500.
  expect_bare(f.compose(R"({"name":"a/b","nucleus_type":"N","genomes":[]})"), 500, "a/b");
  EXPECT_FALSE(fs::exists(f.dir / "c-composed.genome"));
}

// `size` bytes that do not compress, so that a genome's size in memory is known beforehand.
void write_noise(const fs::path& path, std::size_t size, unsigned seed) {
  // The sequence of mt19937 is fixed by the standard, so a given seed writes the same bytes on
  // each run.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes this process has read so far, from its own I/O counters.
std::uint64_t bytes_read() {
  // Linux only. rchar counts the bytes returned by read calls of the whole process, also when they
  // come from the page cache, so repeated reads of one file show up. Each line is a name with its
  // colon and a number, hence the comparison with "rchar:".
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

// Builds a genome "{name}-0.1.0" holding one binary of `size` bytes of noise into `store`.
HttpResponse build_noise(GenomeRoutes& f, GenomeState& store, const std::string& name,
                         std::size_t size) {
  const fs::path binary = f.temp.path() / (name + ".bin");
  // Seeded from the name, so that genomes of the same size hold different noise. The store is a
  // parameter because the callers test stores with bounds of their own over the fixture's
  // directory.
  write_noise(binary, size, static_cast<unsigned>(std::hash<std::string>{}(name)));
  return f.run(gh::build(
      store, json_post("/api/v1/genome/build", R"({"name":")" + name +
                                                   R"(","binaries":[{"arch":"x86_64","path":)" +
                                                   quoted(binary) + "}]}")));
}

// The map in front of the files keeps at most its bound in bytes, the genomes used least recently
// giving way; one that left is read from its file again, and one whose file no longer holds it
// does not leave without a warning. Every request is answered meanwhile.
TEST(GenomeRoutes, TheCacheKeepsItsBoundInBytesAndWhatLeavesItIsReadFromItsFile) {
  GenomeRoutes f;
  constexpr std::size_t kBinary = 20'000;
  // 48,000 bytes: two binaries take 40,000 and leave 8,000 for what else their genomes hold, while
  // a third would bring the binaries alone to 60,000.
  constexpr std::size_t kBound = 2 * kBinary + 8'000;  // room for two such genomes, not three
  // A second store over the same directory; the fixture's own one stays idle in this test.
  GenomeState store(f.dir, kBound);
  test_logs::LogCapture logs(std::string(base::log_targets::kApiHandlersGenomeState));
  const auto info = [&](const std::string& id) { return f.run(gh::info(store, id)); };
  using Ids = std::vector<std::string>;

  for (const char* name : {"a", "b", "c"})
    ASSERT_EQ(build_noise(f, store, name, kBinary).status, 200);
  // cached_ids puts the most recently used first. Saving c pushed out a, the oldest of the three.
  EXPECT_EQ(store.cached_ids(), (Ids{"c-0.1.0", "b-0.1.0"}));
  EXPECT_GT(store.cached_bytes(), 2 * kBinary);
  EXPECT_LE(store.cached_bytes(), kBound);
  EXPECT_EQ(info("a-0.1.0").status, 200);
  // Answering for a read it from its file and put it in front, which pushed out b, then the least
  // recently used.
  EXPECT_EQ(store.cached_ids(), (Ids{"a-0.1.0", "c-0.1.0"}));
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << "what left is in its file";

  // While in the map, a genome whose file was removed is still answered; it leaves with a word.
  const fs::path removed = f.dir / "c-0.1.0.genome";
  fs::remove(removed);
  // Asking for c moves it to the front, so a has to be asked for next: that makes c the oldest
  // again, and the build of d then pushes out c and not a.
  EXPECT_EQ(info("c-0.1.0").status, 200);
  EXPECT_EQ(info("a-0.1.0").status, 200);
  ASSERT_EQ(build_noise(f, store, "d", kBinary).status, 200);
  EXPECT_EQ(store.cached_ids(), (Ids{"d-0.1.0", "a-0.1.0"}));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Genome c-0.1.0 left the in-memory cache, which held its only copy: " +
                           removed.string() + " no longer holds it"));
  expect_bare(info("c-0.1.0"), 404, "gone from map and disk");

  // Larger than the whole map: saved and answered from its file, never kept.
  ASSERT_EQ(build_noise(f, store, "big", kBound).status, 200);
  EXPECT_EQ(info("big-0.1.0").status, 200);
  EXPECT_EQ(store.cached_ids(), (Ids{"d-0.1.0", "a-0.1.0"}));
  EXPECT_LE(store.cached_bytes(), kBound);
  // A new store starts with nothing in memory, although its directory already holds genomes.
  EXPECT_EQ(GenomeState(f.dir).cached_bytes(), 0u);
}

// A genome named many times in one compose is read once, and the repeats still count among the
// genomes composed from.
TEST(GenomeRoutes, ComposeTakesOneCopyOfEachGenomeHoweverOftenItIsNamed) {
  GenomeRoutes f;
  // With a bound of 0 each get has to go to the file, so the count of bytes read shows how often
  // compose fetched the genome.
  GenomeState store(f.dir, 0);  // keeps nothing in memory: each copy is a read of the file
  ASSERT_EQ(build_noise(f, store, "big", 200'000).status, 200);
  const std::uint64_t file_size = fs::file_size(f.dir / "big-0.1.0.genome");
  std::string ids;
  // Joins twenty copies of the quoted id with commas, none before the first.
  for (int i = 0; i < 20; ++i) ids += std::string(i == 0 ? "" : ",") + R"("big-0.1.0")";

  // Both readings stand right around the compose, so that neither the build before it nor the get
  // after it is counted.
  const std::uint64_t before = bytes_read();
  const HttpResponse composed = f.run(gh::compose(
      store, json_post("/api/v1/genome/compose",
                       R"({"name":"tower","nucleus_type":"Tower","genomes":[)" + ids + "]}")));
  const std::uint64_t read = bytes_read() - before;
  EXPECT_EQ(
      composed.body,
      R"({"success":true,"genome_id":"tower-composed","embedded_count":1,"message":"Composed 1 binaries from 20 genomes"})");
  // One read of the genome costs about file_size and twenty would cost about twenty times that. A
  // second full read would already reach the limit, while small reads elsewhere in the process
  // have room below it.
  EXPECT_LT(read, 2 * file_size);
  const auto tower = test_support::run(f.io, store.get("tower-composed"));
  ASSERT_TRUE(tower);
  EXPECT_EQ(tower->manifest.description, "Tower atomic composed from 20 genomes");
}

TEST(GenomeRoutes, CreateAndSelfReplicateSaveGenomesOfTheirOwn) {
  GenomeRoutes f;
  struct Case {
    std::string body;
    std::string id;
  };
  // A null version counts as none and the unknown key "x" is ignored, so the third case saves
  // "blank-0.1.0" once more over the first.
  for (const Case& c : {Case{R"({"name":"blank"})", "blank-0.1.0"},
                        Case{R"({"name":"blank","version":"1.2.3"})", "blank-1.2.3"},
                        Case{R"({"name":"blank","version":null,"x":1})", "blank-0.1.0"}}) {
    const HttpResponse created = f.run(gh::create(f.store, json_post("/c", c.body)));
    EXPECT_EQ(created.body, R"({"success":true,"genome_id":")" + c.id +
                                R"(","message":"Created genome: )" + c.id + R"("})");
    const GenomeBin genome = genomebin::from_file(f.dir / (c.id + ".genome")).value();
    // A created genome is only a manifest; unlike build, create needs no binaries.
    EXPECT_TRUE(genome.binaries.empty());
    EXPECT_TRUE(genome.manifest.architectures.empty());
  }
  EXPECT_EQ(f.run(gh::create(f.store, json_post("/c", R"({"version":"1"})"))).status, 422);
  expect_bare(f.run(gh::create(f.store, json_post("/c", R"({"name":"a/b"})"))), 500, "a/b");

  // amd.bin plays the running executable. The id is fixed, not made from name and version, and the
  // size in the reply is that of the file before compression, 5003 bytes.
  const HttpResponse replicated = f.run(gh::self_replicate(f.store, f.amd));
  const std::string size = std::to_string(fs::file_size(f.amd));
  EXPECT_EQ(replicated.body, R"({"success":true,"genome_id":"halvex-self","size":)" + size +
                                 R"(,"message":"Self-replicated halvex: )" + size + R"( bytes"})");
  const GenomeBin self = genomebin::from_file(f.dir / "halvex-self.genome").value();
  EXPECT_EQ(self.manifest.name, "halvex");
  EXPECT_EQ(self.manifest.version, "4.57.0");
  EXPECT_EQ(self.manifest.nucleus_atomic, "ORCHESTRATOR");
  EXPECT_EQ(self.manifest.capabilities,
            (std::vector<std::string>{"orchestration", "self-replication"}));
  EXPECT_EQ(unpacked(self, Arch::X86_64), read_whole(f.amd));
  // An empty path means that no executable is known. Both failures give 500, also the missing
  // file, for which build would answer 404.
  expect_bare(f.run(gh::self_replicate(f.store, {})), 500, "no executable");
  expect_bare(f.run(gh::self_replicate(f.store, f.temp.path() / "gone")), 500, "unreadable");
}

// The file is "<id>.genome": create and build store every genome whose file name fits, whatever
// room the writer needs beside it; a longer one is refused and nothing is stored.
TEST(GenomeRoutes, CreateAndBuildStoreEveryIdWhoseFileNameFits) {
  GenomeRoutes f;
  // Counts the length of the whole file name. Linux file systems commonly allow 255 bytes, so 256
  // is the first length that must fail.
  for (std::size_t file_name = 230; file_name <= 256; ++file_name) {
    SCOPED_TRACE(file_name);
    // "-1.0" and ".genome" make the rest.
    const std::string created(file_name - 11, 'c');
    // "-1.0" takes 4 bytes and ".genome" 7, hence the 11. For a file name of 255 the name has 244
    // letters and the id 248. The letters b and c keep the two genomes of each length apart.
    const std::string built(file_name - 11, 'b');
    const HttpResponse create = f.run(
        gh::create(f.store, json_post("/c", R"({"name":")" + created + R"(","version":"1.0"})")));
    const HttpResponse build =
        f.build(R"({"name":")" + built + R"(","version":"1.0","binaries":[{"arch":"x86_64",)" +
                R"("path":)" + quoted(f.amd) + "}]}");
    if (file_name <= 255) {
      EXPECT_EQ(create.status, 200) << create.body;
      EXPECT_EQ(build.status, 200) << build.body;
      EXPECT_EQ(f.stored(created + "-1.0").manifest.name, created);
      EXPECT_EQ(unpacked(f.stored(built + "-1.0"), Arch::X86_64), read_whole(f.amd));
    } else {
      expect_bare(create, 500, "create");
      expect_bare(build, 500, "build");
    }
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(f.dir)) {
    // A temporary file left behind by the writer would show here by its extension or in the count
    // below.
    EXPECT_EQ(entry.path().extension(), ".genome") << entry.path();
    ++files;
  }
  // Lengths 230 to 255 are 26 values, each stored once by create and once by build; 256 adds
  // nothing.
  EXPECT_EQ(files, 2u * 26u);
}

TEST(GenomeRoutes, ListInfoAndDownloadDescribeTheStore) {
  GenomeRoutes f;
  EXPECT_EQ(f.run(gh::list(f.store)).body, R"({"genomes":[]})");
  ASSERT_EQ(f.build(R"({"name":"demo","version":"1.0.0","binaries":[{"arch":"aarch64","path":)" +
                    quoted(f.arm) + R"(},{"arch":"x86_64","path":)" + quoted(f.amd) + "}]}")
                .status,
            200);
  // A hand-made file whose manifest names architectures but which carries no binaries.
  genomebin::GenomeManifest manifest = genomebin::new_manifest("hand");
  // The manifest claims an architecture for which there is no binary. List and info both answer
  // with an empty array, so they go by the binaries carried and not by the manifest.
  manifest.architectures = {Arch::Arm};
  // Written past the store, which has to find the file by itself.
  std::ofstream(f.dir / "hand.genome")
      << genomebin::to_json_pretty(genomebin::new_genome_bin(manifest)).value();

  const auto listed = json::read(f.run(gh::list(f.store)).body).value();
  const auto& genomes = listed.at("genomes").as_array();
  ASSERT_EQ(genomes.size(), 2u);
  for (const auto& entry : genomes) {
    // Entries are told apart by id because their order in the listing isn't relied on.
    if (entry.at("id").as_string() == "hand") {
      EXPECT_EQ(boost::json::serialize(entry),
                R"({"id":"hand","name":"hand","version":"0.1.0","architectures":[]})");
    } else {
      EXPECT_EQ(entry.at("id").as_string(), "demo-1.0.0");
      EXPECT_EQ(entry.at("architectures").as_array().size(), 2u);
    }
  }

  const HttpResponse info = f.run(gh::info(f.store, "hand"));
  EXPECT_EQ(info.body, R"({"name":"hand","version":"0.1.0","architectures":[]})");
  // The reply gives the address of the data and the size of the genome's file, not the genome
  // itself.
  const HttpResponse download = f.run(gh::download(f.store, "demo-1.0.0"));
  EXPECT_EQ(download.body, R"({"url":"/api/v1/genome/demo-1.0.0/data","size":)" +
                               std::to_string(fs::file_size(f.dir / "demo-1.0.0.genome")) + "}");

  // Deleted after being read once: info answers from the map, list and download do not.
  fs::remove(f.dir / "hand.genome");
  EXPECT_EQ(f.run(gh::info(f.store, "hand")).status, 200);
  EXPECT_EQ(f.run(gh::list(f.store)).body.find("hand"), std::string::npos);
  // Download reports the size of the file, so it needs the file to be there even when the map
  // still knows the genome.
  expect_bare(f.run(gh::download(f.store, "hand")), 404, "download of a deleted file");

  // A real genome one level above the store, so that "../x" would find something if it were
  // followed; the 404 then shows that the id itself was refused.
  std::ofstream(f.temp.path() / "x.genome") << read_whole(f.dir / "demo-1.0.0.genome");
  for (const char* id : {"nope", "..", "../x", "a/b", ""}) {
    expect_bare(f.run(gh::info(f.store, id)), 404, id);
    expect_bare(f.run(gh::download(f.store, id)), 404, id);
  }
}

// An id is one name for every route: "{id}.genome" must fit in a file name, so an id past 248
// bytes names no genome, at whichever route it is asked, as a missing one does.
TEST(GenomeRoutes, EveryRouteTakesTheSameIdsAtTheFileNameBound) {
  GenomeRoutes f;
  ASSERT_EQ(f.build_one("long", "x86_64", f.arm).status, 200);
  // 255 less the 7 bytes of ".genome" is 248.
  const std::string longest(255 - std::string_view(".genome").size(), 'g');
  // The manifest in the copy still says "long" 0.1.0. The routes go by the file name, so the copy
  // answers to its new id.
  fs::copy_file(f.dir / "long-0.1.0.genome", f.dir / (longest + ".genome"));
  // Runs from 247 to 256. An id of 247 bytes would fit but has no file, and from 249 on none can
  // exist; both must look the same to the caller.
  for (std::size_t length = longest.size() - 1; length <= 256; ++length) {
    const std::string id(length, 'g');
    const unsigned status = id == longest ? 200 : 404;
    EXPECT_EQ(f.run(gh::info(f.store, id)).status, status) << "info " << length;
    EXPECT_EQ(f.run(gh::download(f.store, id)).status, status) << "download " << length;
    EXPECT_EQ(f.run(gh::data(f.store, id)).status, status) << "data " << length;
    EXPECT_EQ(f.run(gh::verify(f.store, id)).status, status) << "verify " << length;
  }
}

TEST(GenomeRoutes, VerificationGivesAVerdictOrABareStatus) {
  GenomeRoutes f;
  ASSERT_EQ(f.build_one("good", "x86_64", f.amd).status, 200);
  const std::string valid = R"({"valid":true,"message":"All checksums valid"})";
  const std::string invalid = R"({"valid":false,"message":"Checksum verification failed"})";
  // Checked before the file is damaged below; the genome is in the map from here on, which the
  // later check on the same id relies on.
  EXPECT_EQ(f.run(gh::verify(f.store, "good-0.1.0")).body, valid);

  // One byte of the base64 data changed by hand, still valid base64.
  std::string text = read_whole(f.dir / "good-0.1.0.genome");
  // Finds the first data field as the pretty writer spells it, with one blank after the colon.
  const std::size_t data = text.find(R"("data": ")");
  ASSERT_NE(data, std::string::npos);
  char& byte = text[data + 20];
  // The searched text is 9 characters long, so offset 20 is the twelfth character of the data.
  // Writing B over an A and A over anything else changes it in every case and stays within the
  // base64 alphabet. `byte` refers into text, so the files written next hold the change.
  byte = byte == 'A' ? 'B' : 'A';
  std::ofstream(f.dir / "bad.genome", std::ios::binary) << text;
  // The good genome's own file is damaged as well, so that the map and the file now disagree.
  std::ofstream(f.dir / "good-0.1.0.genome", std::ios::binary) << text;
  EXPECT_EQ(f.run(gh::verify(f.store, "bad")).body, invalid);
  EXPECT_EQ(f.run(gh::verify(f.store, "good-0.1.0")).body, valid) << "answered from the map";
  for (const char* id : {"nope", "..", "../good-0.1.0"}) {
    expect_bare(f.run(gh::verify(f.store, id)), 404, id);
  }

  const fs::path fifo = f.temp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
    std::string reply;
  };
  // verify_file takes no store and reads the path it is given, so "good-0.1.0.genome" is invalid
  // here although verify has just called that id valid. A failed checksum is a verdict with 200; a
  // missing path gives 404, a path that holds no readable genome 400 and a body of the wrong shape
  // 422.
  for (const Case& c : {
           Case{"damaged", R"({"path":)" + quoted(f.dir / "bad.genome") + "}", 200, invalid},
           Case{"extra key", R"({"x":1,"path":)" + quoted(f.dir / "bad.genome") + "}", 200,
                invalid},
           Case{"array form", "[" + quoted(f.dir / "good-0.1.0.genome") + "]", 200, invalid},
           Case{"missing", R"({"path":")" + f.temp.file("none") + R"("})", 404, ""},
           Case{"directory", R"({"path":)" + quoted(f.dir) + "}", 400, ""},
           Case{"text file", R"({"path":)" + quoted(f.arm) + "}", 400, ""},
           Case{"FIFO", R"({"path":)" + quoted(fifo) + "}", 400, ""},
           Case{"path not a string", R"({"path":5})", 422, ""},
           Case{"empty array", "[]", 422, ""},
       }) {
    const HttpResponse response = f.verify_file(c.body);
    EXPECT_EQ(response.status, c.status) << c.what << ": " << response.body;
    if (c.status == 200) {
      // Only a verdict has a fixed body to compare. The wording of a 422 is left open, so just its
      // status is checked.
      EXPECT_EQ(response.body, c.reply) << c.what;
    } else if (c.status != 422) {
      expect_bare(response, c.status, c.what);
    }
  }
  // The body is well-formed, and its path "/" would give 400 as a directory, so 415 shows that the
  // content type is judged first.
  HttpRequest plain = testing::request("POST", "/v", R"({"path":"/"})");
  plain.headers.push_back({"Content-Type", "text/plain"});
  EXPECT_EQ(f.run(gh::verify_file(plain)).status, 415);
}

}  // namespace
}  // namespace halvex::api
