#pragma once

// Captures what one logger writes during a test, so that tests can check the lines an operation
// logs (and the ones it must never log).

#include "base/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::test_logs {

struct LogLine {
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Registers a logger of the given name at every level for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(std::string name)
      : name_(std::move(name)), sink_(std::make_shared<CaptureSink>()) {
    auto logger = std::make_shared<spdlog::logger>(name_, sink_);
    logger->set_level(spdlog::level::trace);
    base::replace_module_logger(logger);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { base::drop_module_logger(name_); }

  std::vector<LogLine> lines() const { return sink_->lines(); }
  // The messages alone, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (auto& line : lines()) texts.push_back(std::move(line.message));
    return texts;
  }
  void clear() { sink_->clear(); }

  // A line of this level with exactly this message.
  bool has(spdlog::level::level_enum level, std::string_view message) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& line) {
      return line.level == level && line.message == message;
    });
  }
  // The number of lines of this level whose message starts with `prefix`.
  std::size_t count(spdlog::level::level_enum level, std::string_view prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
      return line.level == level &&
             std::string_view(line.message).substr(0, prefix.size()) == prefix;
    }));
  }
  // Any line, of any level, that holds `text`.
  bool contains(std::string_view text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& line) {
      return line.message.find(text) != std::string::npos;
    });
  }

 private:
  std::string name_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace halvex::test_logs
