#include "graph/pipeline/pipeline_executor.hpp"

#include "base/asio/wakeup.hpp"
#include "base/elapsed.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

namespace halvex::pipeline {

namespace asio = boost::asio;
namespace bj = boost::json;
using graph_documents::DeploymentGraphNode;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kGraphPipeline);
}

// A bounded channel of items with any number of senders and one receiver. It closes for the
// receiver when its last sender is gone (after the items already queued are taken), and for the
// senders when the receiver is gone.
struct Channel {
  Channel(const asio::any_io_executor& executor, std::size_t capacity)
      : capacity(capacity), readable(executor), writable(executor) {}

  std::deque<PipelineItem> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_open = true;
  base::Wakeup readable;
  base::Wakeup writable;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
    ++channel_->senders;
  }
  Sender(const Sender& other) : Sender(other.channel_) {}
  Sender& operator=(const Sender&) = delete;
  ~Sender() { reset(); }

  // Waits while the channel is full; false (the item dropped) when the receiver is gone.
  asio::awaitable<bool> send(PipelineItem item) {
    Channel& channel = *channel_;
    while (channel.receiver_open && channel.items.size() >= channel.capacity) {
      co_await channel.writable.wait();
    }
    if (!channel.receiver_open) co_return false;
    channel.items.push_back(std::move(item));
    channel.readable.poke();
    co_return true;
  }
  void reset() {
    if (!channel_) return;
    if (--channel_->senders == 0) channel_->readable.poke();
    channel_.reset();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!channel_) return;
    channel_->receiver_open = false;
    channel_->items.clear();
    channel_->writable.poke();
  }

  // The next item, waiting while the channel is empty; none once it is empty and closed.
  asio::awaitable<std::optional<PipelineItem>> receive() {
    Channel& channel = *channel_;
    while (channel.items.empty() && channel.senders > 0) co_await channel.readable.wait();
    if (channel.items.empty()) co_return std::nullopt;
    PipelineItem item = std::move(channel.items.front());
    channel.items.pop_front();
    channel.writable.poke();
    co_return item;
  }

 private:
  std::shared_ptr<Channel> channel_;
};

struct StageTask {
  DeploymentGraphNode node;
  std::shared_ptr<const std::string> id;
  Receiver input;
  Sender output;
  NodeProcessor processor;
  std::shared_ptr<PipelineStats> stats;
  bool source = false;
};

struct Counters {
  PipelineItemStats stats;

  // Calls the processor, timed, and counts what it gave.
  asio::awaitable<PipelineItem> process(const StageTask& task, bj::value input) {
    const auto started = std::chrono::steady_clock::now();
    PipelineItem result = co_await task.processor(task.node, std::move(input));
    stats.total_processing_ms += base::whole_ms_since(started);
    if (std::holds_alternative<PipelineItem::Data>(result.value)) ++stats.items_processed;
    if (std::holds_alternative<PipelineItem::Error>(result.value)) ++stats.items_errored;
    co_return result;
  }
};

// Sends an item on; false when the next stage is gone, with a warning unless the item was End.
asio::awaitable<bool> pass_on(Sender& output, PipelineItem item, std::string_view kind,
                              const std::string& id) {
  const bool is_end = std::holds_alternative<PipelineItem::End>(item.value);
  const bool sent = co_await output.send(std::move(item));
  if (!sent && !is_end) logger()->warn("Pipeline channel closed for {} {}", kind, id);
  co_return sent;
}

// One stage: the source waits for its trigger, calls its processor once and ends the stream;
// any other stage processes what it receives until End or closure. Its statistics entry is
// written when it ends; dropping its ends of the channels then closes them for its neighbours.
// (Items and values awaited on are named first: g++ 12 may destroy a temporary of a co_await
// expression twice.)
asio::awaitable<void> stream_pipeline_node(StageTask task) {
  const std::string& id = *task.id;
  Counters counters;
  const std::string_view kind = task.source ? "source" : "node";

  if (task.source) {
    // The trigger, or the closing of the input: either starts the source.
    co_await task.input.receive();
    // A source's stream is one item: the processor runs once, then the stream ends.
    bj::value trigger_value(nullptr);
    PipelineItem result = co_await counters.process(task, std::move(trigger_value));
    const bool ended = std::holds_alternative<PipelineItem::End>(result.value);
    if (co_await pass_on(task.output, std::move(result), kind, id) && !ended) {
      PipelineItem end = PipelineItem::end();
      co_await pass_on(task.output, std::move(end), kind, id);
    }
  } else {
    for (;;) {
      auto received = co_await task.input.receive();
      if (!received) break;
      if (std::holds_alternative<PipelineItem::End>(received->value)) {
        co_await pass_on(task.output, std::move(*received), kind, id);
        break;
      }
      if (std::holds_alternative<PipelineItem::Error>(received->value)) {
        ++counters.stats.items_errored;
        if (!co_await pass_on(task.output, std::move(*received), kind, id)) break;
        continue;
      }
      bj::value input = std::move(std::get<PipelineItem::Data>(received->value).value);
      PipelineItem result = co_await counters.process(task, std::move(input));
      const bool ended = std::holds_alternative<PipelineItem::End>(result.value);
      if (!co_await pass_on(task.output, std::move(result), kind, id) || ended) break;
    }
  }

  PipelineItemStats& stats = counters.stats;
  stats.avg_item_ms = stats.items_processed == 0 ? 0.0
                                                 : static_cast<double>(stats.total_processing_ms) /
                                                       static_cast<double>(stats.items_processed);
  (*task.stats)[id] = stats;
}

// Where a stage task leaves its end for the run to collect.
struct TaskSlot {
  explicit TaskSlot(const asio::any_io_executor& executor) : done(executor) {}
  bool finished = false;
  std::exception_ptr failure;
  base::Wakeup done;
};

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

bj::value to_json_value(const PipelineStats& stats) {
  bj::object out;
  for (const auto& [id, entry] : stats) {
    out[id] = bj::object{{"avg_item_ms", halvex::json::finite_or_null(entry.avg_item_ms)},
                         {"items_errored", entry.items_errored},
                         {"items_processed", entry.items_processed},
                         {"total_processing_ms", entry.total_processing_ms}};
  }
  return out;
}

bj::value to_json_value(const std::string& graph_id, const PipelineRun& run) {
  bj::array outputs(run.outputs.begin(), run.outputs.end());
  return bj::object{{"duration_ms", run.duration_ms},
                    {"error", nullptr},
                    {"graph_id", graph_id},
                    {"items_dropped", run.items_dropped},
                    {"items_in", run.items_in},
                    {"items_out", run.items_out},
                    {"node_stats", to_json_value(run.node_stats)},
                    {"outputs", std::move(outputs)},
                    {"success", true}};
}

asio::awaitable<base::Result<PipelineRun>> PipelineExecutor::run(
    std::string graph_id, std::vector<std::string> order, std::vector<DeploymentGraphNode> nodes,
    std::size_t channel_capacity, NodeProcessor processor) {
  const auto log = logger();
  const auto started = std::chrono::steady_clock::now();
  if (channel_capacity == 0) {
    co_return base::ErrorChain::because(std::string(kZeroCapacity));
  }
  // Every stage is found before any starts, so a refused run has called no node.
  std::vector<const DeploymentGraphNode*> stages;
  for (const auto& id : order) {
    const DeploymentGraphNode* found = nullptr;
    for (const auto& node : nodes) {
      if (node.id == id) {
        found = &node;
        break;
      }
    }
    if (found == nullptr)
      co_return base::ErrorChain::because(fmt::format("Node not found: {}", id));
    stages.push_back(found);
  }
  log->info("🔗 Pipeline starting: {} ({} nodes, capacity {})", graph_id, order.size(),
            channel_capacity);

  PipelineRun run;
  auto stats = std::make_shared<PipelineStats>();
  const auto executor = co_await asio::this_coro::executor;
  if (!stages.empty()) {
    std::vector<std::shared_ptr<Channel>> channels;
    for (std::size_t i = 0; i <= stages.size(); ++i) {
      channels.push_back(std::make_shared<Channel>(executor, channel_capacity));
    }
    std::optional<Sender> trigger(std::in_place, channels.front());
    std::optional<Receiver> collected(std::in_place, channels.back());

    std::vector<std::shared_ptr<TaskSlot>> slots;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      StageTask task{*stages[i],
                     std::make_shared<const std::string>(stages[i]->id),
                     Receiver(channels[i]),
                     Sender(channels[i + 1]),
                     processor,
                     stats,
                     i == 0};
      auto slot = std::make_shared<TaskSlot>(executor);
      slots.push_back(slot);
      auto on_end = [slot](std::exception_ptr failure) {
        slot->failure = std::move(failure);
        slot->finished = true;
        slot->done.poke();
      };
      asio::co_spawn(executor, stream_pipeline_node(std::move(task)), std::move(on_end));
    }
    channels.clear();

    PipelineItem start = PipelineItem::data(nullptr);
    if (!co_await trigger->send(std::move(start))) {
      log->error("Failed to trigger pipeline source");
    }
    trigger.reset();

    for (;;) {
      auto item = co_await collected->receive();
      if (!item || std::holds_alternative<PipelineItem::End>(item->value)) break;
      if (auto* data = std::get_if<PipelineItem::Data>(&item->value)) {
        ++run.items_out;
        run.outputs.push_back(std::move(data->value));
      } else {
        const auto& error = std::get<PipelineItem::Error>(item->value);
        ++run.items_dropped;
        log->debug("Pipeline error from {}: {}", error.source, error.message);
      }
    }

    // Items after End are not read; a stage still sending finds the channel closed.
    collected.reset();
    for (const auto& slot : slots) {
      while (!slot->finished) co_await slot->done.wait();
      if (slot->failure) log->warn("Pipeline node task panicked: {}", failure_text(slot->failure));
    }
    run.node_stats = *stats;
    if (auto source = run.node_stats.find(stages.front()->id); source != run.node_stats.end()) {
      run.items_in = source->second.items_processed + source->second.items_errored;
    }
  }
  run.duration_ms = base::whole_ms_since(started);
  log->info("🔗 Pipeline complete: {} — {} in, {} out, {} dropped, {}ms", graph_id, run.items_in,
            run.items_out, run.items_dropped, run.duration_ms);
  co_return run;
}

}  // namespace halvex::pipeline
