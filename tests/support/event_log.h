// EventLog: captures the JSON-line output channel for in-process tests. While
// one exists, every line written through runtime::emitJson is parsed and kept
// in order; tests wait for events with a time limit. Header-only; thread-safe.
// Only one EventLog may exist at a time (it owns the process-wide sink).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/json_output.h"

namespace brintle::testing {

class EventLog {
 public:
  EventLog() {
    runtime::setOutputSink([this](const std::string& line) {
      std::lock_guard g(m_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  ~EventLog() { runtime::setOutputSink(nullptr); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard g(m_);
    return lines_;
  }
  std::vector<runtime::Json> events() const {
    std::vector<runtime::Json> out;
    for (const auto& l : lines()) out.push_back(runtime::Json::parse(l));
    return out;
  }
  // The "type" of every event (or the event itself dumped when it has none).
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.is_object() && e.contains("type") && e["type"].is_string()) out.push_back(e["type"].get<std::string>());
      else out.push_back(e.dump());
    }
    return out;
  }
  // Events other than "level".
  std::vector<runtime::Json> nonLevelEvents() const {
    std::vector<runtime::Json> out;
    for (const auto& e : events())
      if (!(e.is_object() && e.value("type", "") == "level")) out.push_back(e);
    return out;
  }
  // Waits until `pred(events)` holds; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<runtime::Json>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock g(m_);
    for (;;) {
      std::vector<runtime::Json> ev;
      for (const auto& l : lines_) ev.push_back(runtime::Json::parse(l));
      if (pred(ev)) return true;
      if (cv_.wait_until(g, deadline) == std::cv_status::timeout) {
        ev.clear();
        for (const auto& l : lines_) ev.push_back(runtime::Json::parse(l));
        return pred(ev);
      }
    }
  }
  bool waitForType(const std::string& type, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return waitFor(
        [&](const std::vector<runtime::Json>& ev) {
          size_t n = 0;
          for (const auto& e : ev)
            if (e.is_object() && e.value("type", "") == type) ++n;
          return n >= count;
        },
        limit);
  }
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace brintle::testing
