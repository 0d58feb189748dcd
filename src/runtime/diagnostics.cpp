/*
 * Builds each diagnostic line in one string and hands it to a single fwrite; the program name sits
 * behind one mutex shared by the setter and the prefix reader.
 */
#include "runtime/diagnostics.h"

#include <errno.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace brintle::runtime {

namespace {

std::mutex& prefixMutex() {
  static std::mutex m;
  return m;
}

// The reference must be used only while prefixMutex() is held.
std::string& programName() {
  static std::string name = program_invocation_short_name;
  return name;
}

}  // namespace

void setDiagnosticProgram(std::string_view name) {
  std::lock_guard<std::mutex> g(prefixMutex());
  programName() = std::string(name);
}

// Returns a copy, so the lock is released before the line is written.
std::string diagnosticPrefix() {
  std::lock_guard<std::mutex> g(prefixMutex());
  return "[" + programName() + "] ";
}

void writeDiagnosticLine(std::string_view text) { writeStderrLine(diagnosticPrefix(), text); }

void writeStderrLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brintle::runtime
