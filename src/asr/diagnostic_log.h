// The system diagnostic log: syslog(3) with the identity "brintle-speech-mlx",
// facility LOG_USER. Each message carries its category in brackets at the
// front ("[ModelLoading] ..."). Only the recognizer's model loading writes to
// it (the memory report lines); the other categories are there for the
// pipeline's later use.
//
// Thread-safe: any thread may log; the sink seam is guarded by a mutex and the
// sink is called without holding it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brintle::asr {

enum class LogCategory { ModelLoading, Inference, Download, Pipeline };

// "ModelLoading", "Inference", "Download", "Pipeline".
const char* logCategoryName(LogCategory category);

namespace DiagnosticLog {

// The syslog identity of the log.
inline constexpr const char* kIdentity = "brintle-speech-mlx";

// "[<category>] <message>", the text of a log entry.
std::string formatLine(LogCategory category, std::string_view message);

// Writes formatLine(category, message) at LOG_INFO.
void info(LogCategory category, std::string_view message);

// Test seam: while a sink is installed, entries go to it (category, syslog
// level, the formatted line) instead of syslog. An empty function restores syslog.
using Sink = std::function<void(LogCategory category, int level, std::string_view line)>;
void setSinkForTesting(Sink sink);

}  // namespace DiagnosticLog
}  // namespace brintle::asr
