#include "handlers/graph/continuous.hpp"

#include "graph/graph_documents/graph_events.hpp"

#include "handlers/graph/execute_pipeline.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "handlers/graph/suggestions.hpp"
#include "routing/capability_translation/registry_bound.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using Handler = boost::asio::awaitable<base::Result<bj::value>> (*)(const GraphHandler&, bj::value);

// The coordination word is lowercase, the exact spelling the deployment form takes. Its one
// capability makes a start need exactly one new translation, a count the full-registry test relies
// on.
constexpr std::string_view kContinuous =
    "[graph]\nid = \"c\"\ncoordination = \"continuous\"\n"
    "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\ncapability = \"crypto.encrypt\"\n";
// Has no capability on its node, and serves as the valid document of the wrong kind when a
// continuous start is asked for.
constexpr std::string_view kPipeline =
    "[graph]\nid = \"p\"\ncoordination = \"pipeline\"\n"
    "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n";
// A neural graph document: no [graph] table of the deployment form.
constexpr std::string_view kNeuralPipeline =
    "[graph]\nid = \"Np\"\nversion = \"1\"\ndescription = \"d\"\ncoordination = \"Pipeline\"\n"
    "[[nodes]]\nid = \"n\"\ncapabilities = [\"crypto.sign\"]\n";

// A session whose loop is a recording: the commands it was sent, and whether its queue still
// takes any.
struct FakeLoop {
  // Holds accepted commands only: a send that was answered Closed or Full is not recorded here.
  std::vector<SessionCommand> received;
  bool open = true;
  bool full = false;
  SessionState state = SessionState::Running;
};

// Both callbacks hold the shared pointer by value, so the fake loop lives as long as the session
// does in the registry, and the test can still change or read it from outside.
ContinuousSession session_on(const std::shared_ptr<FakeLoop>& loop, std::string graph_id = "g") {
  return ContinuousSession{std::move(graph_id), "2026-01-01T00:00:00+00:00",
                           [loop](SessionCommand command) {
                             // Closed is checked before full, so a loop that is both reports
                             // Closed.
                             if (!loop->open) return continuous::SendOutcome::Closed;
                             if (loop->full) return continuous::SendOutcome::Full;
                             loop->received.push_back(command);
                             return continuous::SendOutcome::Sent;
                           },
                           [loop] { return loop->state; }};
}

// Gives each test its own directories, handler and io_context, so sessions and translations of one
// test are not seen by the next.
class GraphSessions : public ::testing::Test {
 protected:
  // The initializer uses dir, so dir has to stay declared before handler.
  GraphSessions() : handler(resolve_runtime_graphs_dir(dir.path() / "graphs", "f1")) {
    // write() creates files but no directories, so both graph directories have to exist before a
    // test body runs.
    fs::create_directories(handler.graphs_dir);
    fs::create_directories(handler.runtime_graphs_dir);
  }

  // The stream is a temporary, closed and flushed at the end of the statement, so a handler called
  // next reads the complete text. An existing file is replaced.
  void write(const fs::path& file, std::string_view text) { std::ofstream(file) << text; }

  // Runs the handler's coroutine on the fixture's io_context until it answers. Loops that a start
  // leaves behind stay on that same io_context and go on only when it is run again.
  base::Result<bj::value> call(Handler handler_fn, bj::value params) {
    return test_support::run(io, handler_fn(handler, std::move(params)));
  }
  // Turns either outcome into one text. An unexpected success becomes "answered" plus its JSON, so
  // a comparison with an error message fails readably, and a case may also expect a success in
  // that form.
  std::string failure(Handler handler_fn, bj::value params) {
    auto answer = call(handler_fn, std::move(params));
    if (answer) return "answered " + bj::serialize(*answer);
    return answer.error().message();
  }

  // Members are destroyed in reverse order: io goes first, and with it the coroutines still
  // waiting on it, while the handler they refer to is alive. The directory goes last.
  test_support::TempDir dir;
  GraphHandler handler;
  boost::asio::io_context io;
};

// Covers the order of the refusals: parameters, graph id, lookup, parsing, then coordination. Each
// case stops at the first check that fails, so its message shows how far the request came.
TEST_F(GraphSessions, RunsThatWaitForTheirRunnerCheckEverythingFirst) {
  write(handler.graphs_dir / "c.toml", kContinuous);
  write(handler.graphs_dir / "p.toml", kPipeline);
  write(handler.graphs_dir / "np.toml", kNeuralPipeline);
  write(handler.graphs_dir / "bad.toml", "not = [toml");
  // Found in both directories: the runtime copy counts.
  write(handler.graphs_dir / "both.toml", kPipeline);
  // If the nucleus copy counted, the pipeline method would accept "both". The refusal naming
  // Continuous below proves the runtime copy was read.
  write(handler.runtime_graphs_dir / "both.toml", kContinuous);
  // The message names both directories in full, so it has to be built from the handler's paths at
  // run time.
  const std::string not_found = "Graph 'x' not found in nucleus (" + handler.graphs_dir.string() +
                                ") or runtime (" + handler.runtime_graphs_dir.string() + ")";

  struct Case {
    Handler handler_fn;
    std::string params;
    std::string expected;
  };
  // A value that is not an object, or an id that is not a string, counts as a missing id; only
  // null counts as missing parameters. The id with ".." steps out of the directory and back to
  // p.toml, and is still answered as not found. The coordination messages print the mode's name,
  // capitalised, although the documents spell it in lowercase.
  const Case cases[] = {
      {&handle_graph_execute_pipeline, "null", "Missing parameters"},
      {&handle_graph_execute_pipeline, "[\"p\"]", "Missing graph_id"},
      {&handle_graph_start_continuous, R"({"graph_id":7})", "Missing graph_id"},
      {&handle_graph_start_continuous, R"({"graph_id":"x"})", not_found},
      {&handle_graph_execute_pipeline, R"({"graph_id":"../graphs/p"})",
       "Graph '../graphs/p' not found in nucleus (" + handler.graphs_dir.string() +
           ") or runtime (" + handler.runtime_graphs_dir.string() + ")"},
      {&handle_graph_execute_pipeline, R"({"graph_id":"bad"})",
       "Failed to parse graph 'bad' as either DeploymentGraph or neural Graph"},
      {&handle_graph_execute_pipeline, R"({"graph_id":"c"})",
       "Graph 'c' has coordination 'Continuous', not Pipeline"},
      {&handle_graph_start_continuous, R"({"graph_id":"p"})",
       "Graph 'p' has coordination 'Pipeline', not Continuous"},
      {&handle_graph_execute_pipeline, R"({"graph_id":"both"})",
       "Graph 'both' has coordination 'Continuous', not Pipeline"},
  };
  // The raw parameters are streamed into the failure text, since the cases share these two lines
  // and would otherwise look alike in a report.
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.handler_fn, bj::parse(c.params)), c.expected) << c.params;
  }
  // A refused start leaves nothing behind.
  EXPECT_TRUE(handler.sessions->read([](const auto& map) { return map.empty(); }));
}

// Checks that a start refuses numbers it could not turn into a tick period or a time budget, and
// names the graph, the field and the value.
TEST_F(GraphSessions, StartRefusesTickValuesNoClockCanKeep) {
  struct Case {
    std::string tick;
    std::string budget;
    std::string expected;
  };
  // TOML has nan and inf as float literals, so these documents parse and the refusal comes from
  // the range checks. The tick may be a table or an array; in the array the first place is
  // target_hz and the third budget_warning_ms, as [30, 100, nan] shows. A rate must be above 0,
  // while the millisecond values may be 0.
  const Case cases[] = {
      {"tick = { target_hz = 0 }", "",
       "Graph 't' has tick target_hz 0; it must be above 0 and at most 2000000000 ticks per "
       "second"},
      {"tick = [-1.0]", "",
       "Graph 't' has tick target_hz -1; it must be above 0 and at most "
       "2000000000 ticks per second"},
      {"tick = { target_hz = 30, max_accumulator_ms = -5 }", "",
       "Graph 't' has tick max_accumulator_ms -5; it must be a finite number of 0 or more"},
      {"tick = [30, 100, nan]", "",
       "Graph 't' has tick budget_warning_ms nan; it must be a finite number of 0 or more"},
      {"", "budget_ms = -inf\n",
       "Node 'a' of graph 't' has budget_ms -inf; it must be a finite number of 0 or more"},
  };
  // Every case overwrites the same t.toml. The tick text has to stand before [[graph.nodes]] to
  // belong to [graph], and the budget after the node's name to belong to the node.
  for (const Case& c : cases) {
    write(handler.graphs_dir / "t.toml",
          "[graph]\nid = \"t\"\ncoordination = \"continuous\"\n" + c.tick +
              "\n[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n" + c.budget);
    EXPECT_EQ(failure(&handle_graph_start_continuous, bj::parse(R"({"graph_id":"t"})")), c.expected)
        << c.tick << c.budget;
  }
  // The refusals come before a session is inserted, so five failed starts leave the map empty.
  EXPECT_TRUE(handler.sessions->read([](const auto& map) { return map.empty(); }));
}

// The node's name becomes part of the socket path its capability's translation points at.
TEST_F(GraphSessions, ANodeNameThatIsNotPlainGetsNoTranslation) {
  // The name would lead out of the socket directory if it were put into a path. The condition "0"
  // keeps the node from being called while the session is up.
  write(handler.graphs_dir / "s.toml",
        "[graph]\nid = \"s\"\ncoordination = \"continuous\"\ntick = [20]\n"
        "[[graph.nodes]]\nid = \"r\"\nname = \"../outside/quux\"\ncapability = \"render.frame\"\n"
        "condition = \"0\"\n");
  auto started = call(&handle_graph_start_continuous, bj::parse(R"({"graph_id":"s"})"));
  ASSERT_TRUE(started) << started.error().message();
  // The start itself succeeds. Only the translation is left out, so the absence has to be looked
  // up in the registry.
  handler.translations->read([](const capability_translation::TranslationRegistry& registry) {
    EXPECT_EQ(registry.find("render.frame"), nullptr);
  });
  // Ends the session through the handler, by the id the start answered, rather than leaving it
  // listed when the fixture goes.
  const std::string session_id(started->at("session_id").as_string());
  ASSERT_TRUE(call(&handle_graph_stop_continuous, bj::object{{"session_id", session_id}}));
}

// A session's translations go through the registry's bound: past it the start is refused and
// leaves nothing behind; a node whose capability is longer than a registration takes registers
// nothing.
TEST_F(GraphSessions, TranslationsKeepToTheRegistrysBounds) {
  // Fills the registry to its bound with names t0, t1 and so on, none of which is the capability
  // in kContinuous, so the start below needs one place more than there is.
  handler.translations->write([](capability_translation::TranslationRegistry& registry) {
    for (std::size_t i = 0; i < capability_translation::kMaxRegisteredTranslations; ++i) {
      registry.register_translation("t" + std::to_string(i), "p", "m", "/s", std::nullopt, false);
    }
  });
  write(handler.graphs_dir / "c.toml", kContinuous);
  EXPECT_EQ(failure(&handle_graph_start_continuous, bj::parse(R"({"graph_id":"c"})")),
            "Translation registry is full (100000 translations, at most 100000); 1 new "
            "translation(s) refused");
  EXPECT_TRUE(handler.sessions->read([](const auto& sessions) { return sessions.empty(); }));

  // Starts over with an empty registry, so that the size of 0 checked below can only mean that the
  // start added nothing.
  handler.translations->write([](capability_translation::TranslationRegistry& registry) {
    registry = capability_translation::TranslationRegistry();
  });
  // 307 characters in all: "render." is 7 and the filler 300. The node's name is plain here, so
  // the length alone keeps it out.
  const std::string long_capability = "render." + std::string(300, 'f');
  write(handler.graphs_dir / "s.toml",
        "[graph]\nid = \"s\"\ncoordination = \"continuous\"\ntick = [20]\n"
        "[[graph.nodes]]\nid = \"r\"\nname = \"renderer\"\ncapability = \"" +
            long_capability + "\"\ncondition = \"0\"\n");
  auto started = call(&handle_graph_start_continuous, bj::parse(R"({"graph_id":"s"})"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(handler.translations->read([](const auto& registry) { return registry.size(); }), 0u);
  const std::string session_id(started->at("session_id").as_string());
  ASSERT_TRUE(call(&handle_graph_stop_continuous, bj::object{{"session_id", session_id}}));
}

// Follows one real session through start, pause, resume and stop, watched from two sides: the
// listing of the tick status and the events on the shared bus.
TEST_F(GraphSessions, StartedSessionTicksPausesAndStops) {
  // Its nodes are skipped on every tick, so no call leaves the test; their capabilities are
  // registered as translations all the same.
  write(handler.graphs_dir / "s.toml",
        "[graph]\nid = \"s\"\ncoordination = \"continuous\"\ntick = [20]\n"
        "[[graph.nodes]]\nid = \"r\"\nname = \"renderer\"\ncapability = \"render.frame\"\n"
        "condition = \"0\"\n"
        "[[graph.nodes]]\nid = \"d\"\nname = \"deep\"\ncapability = \"a.b.c\"\n"
        "condition = \"false\"\n");
  // The session's events are relayed onto the server's shared bus.
  handler.shared_broadcaster = std::make_shared<graph_documents::GraphEventBroadcaster>(1024);
  // Subscribed before the start, so that a receiver is in place when the session's first event is
  // relayed.
  auto bus = handler.shared_broadcaster->subscribe();
  auto started = call(&handle_graph_start_continuous, bj::parse(R"({"graph_id":"s"})"));
  ASSERT_TRUE(started) << started.error().message();
  const std::string session_id(started->at("session_id").as_string());
  // The session id begins with the graph id and a dash; what follows varies, so only the prefix is
  // compared.
  EXPECT_TRUE(session_id.starts_with("s-")) << session_id;
  EXPECT_EQ(started->at("graph_id"), "s");

  struct Expected {
    std::string semantic;
    std::string provider;
    std::string method;
  };
  // The provider is the node's name, not its id. The method is the capability's first segment plus
  // ".invoke": "render.frame" gives "render.invoke", and "a.b.c" gives "a.invoke", not
  // "a.b.invoke".
  const Expected translations[] = {{"render.frame", "renderer", "render.invoke"},
                                   {"a.b.c", "deep", "a.invoke"}};
  for (const auto& t : translations) {
    handler.translations->read([&](const capability_translation::TranslationRegistry& registry) {
      const auto* found = registry.find(t.semantic);
      // An ASSERT inside a lambda leaves the lambda only. It keeps the lines below from using a
      // null pointer, and the loop then goes on to the next translation.
      ASSERT_NE(found, nullptr) << t.semantic;
      EXPECT_EQ(found->provider, t.provider);
      EXPECT_EQ(found->method, t.method);
      EXPECT_TRUE(found->socket.ends_with("/" + t.provider + "-f1.sock")) << found->socket;
    });
  }

  // Lets the session run until the listing shows `wanted` (bounded), and answers what it shows.
  const auto state_becomes = [&](std::string_view wanted) {
    bj::value state;
    // The state starts as null, which equals no wanted text, so at least one pass runs. With 1000
    // passes of up to 10 ms the wait ends after about ten seconds, and the last state seen is
    // returned for the comparison to report.
    for (int pass = 0; pass < 1000 && state != bj::value(wanted); ++pass) {
      // An io_context that has stopped or run out of work does nothing until it is restarted, so
      // this has to come before each run_for.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
      const auto status = call(&handle_graph_tick_status, nullptr).value();
      const auto& sessions = status.at("sessions").as_array();
      // Gives up at once instead of waiting out all passes, and returns a text that shows in the
      // failed comparison.
      if (sessions.size() != 1) return bj::value("listing without the session");
      state = sessions[0].at("state");
    }
    return state;
  };
  EXPECT_EQ(state_becomes("Running"), "Running");
  const bj::value by_id = bj::object{{"session_id", session_id}};
  ASSERT_TRUE(call(&handle_graph_pause_continuous, by_id));
  // Pause only queues a command; the state changes when the loop takes it. Hence the wait after
  // the call instead of a direct check.
  EXPECT_EQ(state_becomes("Paused"), "Paused");
  ASSERT_TRUE(call(&handle_graph_resume_continuous, by_id));
  EXPECT_EQ(state_becomes("Running"), "Running");
  ASSERT_TRUE(call(&handle_graph_stop_continuous, by_id));
  // The stop removes the session from the listing at once, before its loop has run again.
  EXPECT_EQ(call(&handle_graph_tick_status, nullptr).value().at("count"), 0u);

  // Once the loop has taken the stop, the relay has passed on every state change.
  std::vector<std::string> relayed;
  // Five is the length of the expected list. The loop ends as soon as that many have come, or
  // after the bounded number of passes, and a short list then fails the comparison.
  for (int pass = 0; pass < 1000 && relayed.size() < 5; ++pass) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    // Drains what has arrived in this pass. Events of other kinds are taken off the bus and
    // ignored.
    while (auto event = bus.try_receive()) {
      if (event->get_if<graph_documents::events::SessionStarted>()) relayed.emplace_back("started");
      if (const auto* change = event->get_if<graph_documents::events::SessionStateChanged>()) {
        relayed.push_back(change->new_state);
      }
    }
  }
  // The order counts. There is no "running" between "started" and "paused": the first one is not
  // announced as a state change, so the single "running" is the resume.
  EXPECT_EQ(relayed,
            (std::vector<std::string>{"started", "paused", "running", "stopping", "stopped"}));
}

// Walks the suggestion request through its refusals and ends with one that is answered, for a
// graph without any recorded run.
TEST_F(GraphSessions, SuggestionsCheckTheDocumentBeforeTheMetrics) {
  write(handler.graphs_dir / "p.toml", kPipeline);
  write(handler.graphs_dir / "np.toml", kNeuralPipeline);
  const std::pair<std::string, std::string> cases[] = {
      {"null", "Missing parameters"},
      {R"({"graph_id":null})", "Missing graph_id"},
      {R"({"graph_id":"x"})", "Graph 'x' not found in nucleus or runtime directories"},
      // Only the deployment form is analysed.
      {R"({"graph_id":"np"})", "Failed to parse DeploymentGraph: np"},
      // A text is no sample count: the default of 10 applies, and nothing has run.
      {R"({"graph_id":"p","min_samples":"5"})",
       R"(answered {"graph_id":"p","sample_size":0,"suggestions":[]})"},
  };
  // Points into the temporary directory at a file this test does not write, which is why the
  // answered case reports a sample size of 0.
  handler.metrics_path = dir.path() / "metrics.redb";
  for (const auto& [params, expected] : cases) {
    // failure() serves the successful case as well, through its "answered" form.
    EXPECT_EQ(failure(&handle_graph_suggest_optimizations, bj::parse(params)), expected) << params;
  }
}

// Checks which of the two document forms is read, and how id, mode and nodes carry over from the
// neural one.
TEST_F(GraphSessions, NeuralDocumentsConvertTheirIdAndCoordination) {
  // The deployment form is tried first: its words are exact, its ids lowercase, and a top-level
  // [[nodes]] array is no part of it. Only a [graph] table it refuses is read as a neural graph.
  struct Case {
    // The expected node count tells which form was used: 1 means the neural reading took the
    // [[nodes]] entry, 0 means the deployment form accepted the document and ignored it.
    std::string id;
    std::string coordination;  // empty: none
    std::string expected_id;
    graph_documents::CoordinationMode expected_mode;
    std::size_t expected_nodes;
  };
  using graph_documents::CoordinationMode;
  // "ok_id-2" has a valid id, but "Continuous" is not the exact word, so the neural reading
  // applies and keeps the id. "Upper" and "a.b" are no valid ids and become "_unset". The neural
  // reading ignores case, so "PIPELINE" is known, while "conditionaldag" without its underscore is
  // not and falls back to sequential, as does a missing word. "x" with "continuous" passes as a
  // deployment graph and has no nodes.
  const Case cases[] = {
      {"ok_id-2", "Continuous", "ok_id-2", CoordinationMode::continuous, 1},
      {"Upper", "PIPELINE", "_unset", CoordinationMode::pipeline, 1},
      {"a.b", "conditional_dag", "_unset", CoordinationMode::conditional_dag, 1},
      {"Upper", "conditionaldag", "_unset", CoordinationMode::sequential, 1},
      {"Upper", "", "_unset", CoordinationMode::sequential, 1},
      {"x", "continuous", "x", CoordinationMode::continuous, 0},
  };
  for (const Case& c : cases) {
    std::string text = "[graph]\nid = \"" + c.id + "\"\nversion = \"1\"\ndescription = \"d\"\n";
    if (!c.coordination.empty()) text += "coordination = \"" + c.coordination + "\"\n";
    text += "[[nodes]]\nid = \"n\"\ncapabilities = [\"crypto.sign\"]\n";
    auto graph = parse_deployment_graph(text, "named");
    ASSERT_TRUE(graph) << graph.error().full();
    EXPECT_EQ(graph->id, c.expected_id) << c.id;
    EXPECT_EQ(graph->coordination, c.expected_mode) << c.coordination;
    // An ASSERT, because the next lines index the first node.
    ASSERT_EQ(graph->nodes.size(), c.expected_nodes) << c.id << " " << c.coordination;
    if (c.expected_nodes == 1) {
      EXPECT_EQ(graph->nodes[0].capability, "crypto.sign");
    }
  }
}

// Uses recorded loops in three conditions, taking commands, ended, and full, to separate what a
// handler answers from what reaches a loop.
TEST_F(GraphSessions, PauseResumeAndStopReachOnlyListedSessions) {
  auto loop = std::make_shared<FakeLoop>();
  auto ended = std::make_shared<FakeLoop>();
  ended->open = false;
  auto busy = std::make_shared<FakeLoop>();
  busy->full = true;
  handler.sessions->write([&](auto& map) {
    map.emplace("s", session_on(loop));
    map.emplace("gone", session_on(ended));
    map.emplace("busy", session_on(busy));
  });

  const auto ok = [](std::string command, std::string id) {
    return bj::value(bj::object{{"command", command}, {"session_id", id}});
  };
  EXPECT_EQ(call(&handle_graph_pause_continuous, bj::parse(R"({"session_id":"s"})")).value(),
            ok("pause", "s"));
  // A second pause is sent like the first; the handler does not look at the session's state before
  // sending.
  EXPECT_EQ(call(&handle_graph_pause_continuous, bj::parse(R"({"session_id":"s"})")).value(),
            ok("pause", "s"));
  EXPECT_EQ(call(&handle_graph_resume_continuous, bj::parse(R"({"session_id":"s"})")).value(),
            ok("resume", "s"));

  const std::pair<Handler, std::string> refused[] = {
      {&handle_graph_pause_continuous, "null"},
      {&handle_graph_resume_continuous, R"({"session_id":42})"},
      {&handle_graph_stop_continuous, "[\"s\"]"},
      {&handle_graph_resume_continuous, R"({"session_id":"nope"})"},
      {&handle_graph_pause_continuous, R"({"session_id":"gone"})"},
      {&handle_graph_resume_continuous, R"({"session_id":"busy"})"},
  };
  // Matched to the refused list by position, so an entry added to one needs its counterpart at the
  // same index in the other.
  const std::string expected[] = {"Missing parameters",
                                  "Missing session_id",
                                  "Missing session_id",
                                  "Continuous session not found: nope",
                                  "Session command channel closed",
                                  "Session command queue full"};
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(failure(refused[i].first, bj::parse(refused[i].second)), expected[i]);
  }

  // A session whose loop has ended is still removed by a stop.
  EXPECT_EQ(call(&handle_graph_stop_continuous, bj::parse(R"({"session_id":"gone"})")).value(),
            ok("stop", "gone"));
  EXPECT_EQ(call(&handle_graph_stop_continuous, bj::parse(R"({"session_id":"s"})")).value(),
            ok("stop", "s"));
  // A full queue does not hold up a stop either: the session is removed though the command could
  // not be queued.
  EXPECT_EQ(call(&handle_graph_stop_continuous, bj::parse(R"({"session_id":"busy"})")).value(),
            ok("stop", "busy"));
  // The id is free after the first stop, so a second one is answered as unknown instead of being
  // repeated.
  EXPECT_EQ(failure(&handle_graph_stop_continuous, bj::parse(R"({"session_id":"s"})")),
            "Continuous session not found: s");
  // Exactly the four accepted calls, in call order. The refused requests and the stops of the
  // other two sessions must not show up here.
  EXPECT_EQ(loop->received,
            (std::vector<SessionCommand>{SessionCommand::Pause, SessionCommand::Pause,
                                         SessionCommand::Resume, SessionCommand::Stop}));
  EXPECT_EQ(call(&handle_graph_tick_status, nullptr).value(),
            bj::parse(R"({"count":0,"has_shared_broadcaster":false,"sessions":[]})"));
}

// The state is asked from the session's callback when the listing is made, so it shows what the
// loop reports and not a value kept at insertion.
TEST_F(GraphSessions, TickStatusShowsEachSessionsCurrentState) {
  auto paused = std::make_shared<FakeLoop>();
  paused->state = SessionState::Paused;
  handler.sessions->write([&](auto& map) { map.emplace("c-1", session_on(paused, "c")); });
  // The parameters are ignored: an array gets the same listing as the null used elsewhere.
  EXPECT_EQ(call(&handle_graph_tick_status, bj::parse("[1]")).value(),
            bj::parse(R"({"count":1,"has_shared_broadcaster":false,"sessions":[)"
                      R"({"graph_id":"c","session_id":"c-1",)"
                      R"("started_at":"2026-01-01T00:00:00+00:00","state":"Paused"}]})"));
}

// Covers the registry's two limits, unique ids and a maximum count, and the shutdown that empties
// it.
TEST_F(GraphSessions, RegistryTakesDistinctIdsUpToItsBoundAndShutdownStopsEverySession) {
  auto loop = std::make_shared<FakeLoop>();
  // insert_session answers the id it really used. A taken id gets a number starting at 2, so three
  // inserts of "c-5" give "c-5", "c-5-2" and "c-5-3", and callers have to use the answer, not the
  // id they asked for.
  EXPECT_EQ(insert_session(*handler.sessions, "c-5", session_on(loop)).value(), "c-5");
  EXPECT_EQ(insert_session(*handler.sessions, "c-5", session_on(loop)).value(), "c-5-2");
  EXPECT_EQ(insert_session(*handler.sessions, "c-5", session_on(loop)).value(), "c-5-3");
  // Starts at 3 because three sessions are in already, which brings the total to exactly
  // kMaxSessions.
  for (std::size_t i = 3; i < kMaxSessions; ++i) {
    ASSERT_TRUE(insert_session(*handler.sessions, "d-" + std::to_string(i), session_on(loop)));
  }
  auto refused = insert_session(*handler.sessions, "late", session_on(loop));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Too many continuous sessions");

  // A full registry refuses a start once its graph has passed the checks.
  write(handler.graphs_dir / "c.toml", kContinuous);
  EXPECT_EQ(failure(&handle_graph_start_continuous, bj::parse(R"({"graph_id":"c"})")),
            "Too many continuous sessions");

  stop_all_sessions(*handler.sessions);
  EXPECT_TRUE(handler.sessions->read([](const auto& map) { return map.empty(); }));
  // All entries share one loop, so it receives one Stop per listed session. Neither the refused
  // insert nor the refused start adds a command.
  EXPECT_EQ(loop->received, std::vector<SessionCommand>(kMaxSessions, SessionCommand::Stop));
}

}  // namespace
}  // namespace halvex::graph_handlers
