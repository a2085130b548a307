/*
 * Keeps the messages of one named logger in memory, by registering a logger over a collecting sink
 * and dropping that name when the capture object goes.
 */
#pragma once

// Captures what one logger writes during a test.

#include "base/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvex::continuous::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // The base sink holds this same mutex while it calls sink_it_, so a reader gets a whole copy
    // even while another thread logs.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that is valid only during the call, so its text is copied, without
    // time or level.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Registers a logger of `name` at every level for the life of the object.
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

  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::string name_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace halvex::continuous::testing
