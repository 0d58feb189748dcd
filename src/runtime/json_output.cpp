#include "runtime/json_output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brintle::runtime {

namespace {
OutputSink& sinkSlot() {
  static OutputSink sink;
  return sink;
}
}  // namespace

std::mutex& outputLock() {
  static std::mutex m;
  return m;
}

std::string serializeJsonLine(const Json& object) {
  try {
    // Strict UTF-8: invalid text makes dump() throw, and then nothing is written.
    return object.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};
  }
}

void emitJson(const Json& object) {
  std::lock_guard<std::mutex> guard(outputLock());
  std::string line = serializeJsonLine(object);
  if (line.empty()) return;
  line.push_back('\n');
  if (auto& sink = sinkSlot()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void setOutputSink(OutputSink sink) {
  std::lock_guard<std::mutex> guard(outputLock());
  sinkSlot() = std::move(sink);
}

void exitProcessNow(int status) {
  // Every line is flushed as it is written and standard error is unbuffered,
  // so the flush here only completes a line whose writer was interrupted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!outputLock().try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) std::_Exit(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace brintle::runtime
