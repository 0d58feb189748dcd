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

namespace {

// Takes the output lock unless one writer keeps it through all of `wait`:
// a line takes microseconds to write, so that writer is blocked on a full
// pipe (a host that stopped reading) and holds the lock for ever.
bool lockOutputUnlessBlocked(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!outputLock().try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

void exitProcessNow(int status) {
  // Every line is flushed as it is written and standard error is unbuffered,
  // so the flush here only completes a line whose writer was interrupted.
  if (lockOutputUnlessBlocked(std::chrono::milliseconds(100))) std::fflush(stdout);
  std::_Exit(status);
}

void waitUnlessOutputBlocked(const std::function<bool()>& done, int status) {
  for (;;) {
    if (done()) return;
    // A whole second: this wait precedes lines still to come, so a writer
    // that is only slow (a busy machine) must not be taken for a blocked one.
    if (!lockOutputUnlessBlocked(std::chrono::seconds(1))) std::_Exit(status);
    outputLock().unlock();
    if (done()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace brintle::runtime
