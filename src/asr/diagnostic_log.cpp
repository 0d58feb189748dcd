/*
 * Formats each entry as one bracketed line, then picks its destination from a mutex-guarded slot:
 * the installed sink, or syslog when the slot is empty.
 */
#include "asr/diagnostic_log.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace brintle::asr {

const char* logCategoryName(LogCategory category) {
  switch (category) {
    case LogCategory::ModelLoading: return "ModelLoading";
    case LogCategory::Inference: return "Inference";
    case LogCategory::Download: return "Download";
    case LogCategory::Pipeline: return "Pipeline";
  }
  return "Pipeline";
}

namespace DiagnosticLog {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

Sink& sinkSlot() {
  // Never deleted, so code logging during static destruction still finds a live slot.
  static Sink* s = new Sink();
  return *s;
}

void openSyslogOnce() {
  static std::once_flag once;
  // openlog keeps the pointer, not a copy; kIdentity is a literal and outlives it.
  std::call_once(once, [] { openlog(kIdentity, LOG_PID, LOG_USER); });
}

}  // namespace

std::string formatLine(LogCategory category, std::string_view message) {
  std::string line = "[";
  line += logCategoryName(category);
  line += "] ";
  line += message;
  return line;
}

void info(LogCategory category, std::string_view message) {
  const std::string line = formatLine(category, message);
  // A local copy lets the sink itself log or replace the sink without deadlocking.
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) {
    sink(category, LOG_INFO, line);
    return;
  }
  openSyslogOnce();
  // The "%s" keeps percent signs in a message from being read as conversions.
  syslog(LOG_INFO, "%s", line.c_str());
}

void setSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace DiagnosticLog
}  // namespace brintle::asr
