// Diagnostic settings of the recognizer, read once from the environment and
// off by default. For benchmarks and profiling only; a normal run never sets
// them.
//
//   BRINTLE_GENERATION_CAP=N  at most N generated tokens per pass (1..100000),
//                             on top of the options' own limit. Generated test
//                             models never end a turn by themselves, so
//                             benchmarks use it to time passes of a realistic
//                             length.
//   BRINTLE_PHASE_TIMES=1     one "phase-times" line per loading and per pass on
//                             standard error: milliseconds spent in each phase.
//
// Any other value (unset, empty, out of range, not a number) leaves the
// setting off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brintle::asr::diagnostics {

// Parses a setting's value (exposed for tests; the accessors below read the
// environment once).
std::optional<int64_t> parseGenerationCap(const char* value);
bool parseSwitch(const char* value);

std::optional<int64_t> generationCap();
bool phaseTimesEnabled();

// Collects named phase durations and writes them as one line:
// "phase-times <what>: <name> <ms> ms, ...". Cheap when disabled.
class PhaseTimer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PhaseTimer(std::string what, bool enabled = phaseTimesEnabled());

  // Ends the running phase under `name` and starts the next one; returns its
  // milliseconds (0 when disabled).
  double lap(std::string_view name);
  // Adds a value that is not a lap (counts, derived figures).
  void note(std::string_view name, double value, std::string_view unit);
  // The line as written by flush() (for tests).
  std::string line() const;
  // Writes the line to standard error once (no-op when disabled or empty).
  void flush();
  bool enabled() const { return enabled_; }

 private:
  std::string what_;
  bool enabled_;
  bool flushed_ = false;
  Clock::time_point last_;
  std::vector<std::string> parts_;
};

}  // namespace brintle::asr::diagnostics
