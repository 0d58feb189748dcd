/*
 * Reads two diagnostic settings from the environment and gathers timings into one line of text.
 * Each accessor parses its variable on the first call and keeps the result, so a later change to
 * the environment has no effect. A timer collects parts through lap and note, and flush writes
 * them at most once.
 */
#include "asr/diagnostic_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/diagnostics.h"

namespace brintle::asr::diagnostics {

std::optional<int64_t> parseGenerationCap(const char* value) {
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(value, &end, 10);
  // Trailing text such as "12x" leaves end short of the terminator. An overflowing number is
  // clamped by strtoll and then fails the range test.
  if (*end != '\0' || v < 1 || v > 100000) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool parseSwitch(const char* value) { return value && std::strcmp(value, "1") == 0; }

std::optional<int64_t> generationCap() {
  static const std::optional<int64_t> cap = parseGenerationCap(std::getenv("BRINTLE_GENERATION_CAP"));
  return cap;
}

bool phaseTimesEnabled() {
  static const bool on = parseSwitch(std::getenv("BRINTLE_PHASE_TIMES"));
  return on;
}

PhaseTimer::PhaseTimer(std::string what, bool enabled) : what_(std::move(what)), enabled_(enabled) {
  if (enabled_) last_ = Clock::now();
}

double PhaseTimer::lap(std::string_view name) {
  if (!enabled_) return 0.0;
  const Clock::time_point now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
  note(name, ms, "ms");
  // Reuses the reading that closed this phase, so consecutive laps leave no gap between them.
  last_ = now;
  return ms;
}

void PhaseTimer::note(std::string_view name, double value, std::string_view unit) {
  if (!enabled_) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, " %.1f", value);
  std::string part(name);
  part += buf;
  if (!unit.empty()) {
    part += ' ';
    part += unit;
  }
  parts_.push_back(std::move(part));
}

std::string PhaseTimer::line() const {
  std::string s = "phase-times " + what_ + ":";
  for (size_t i = 0; i < parts_.size(); ++i) s += (i ? ", " : " ") + parts_[i];
  return s;
}

void PhaseTimer::flush() {
  if (!enabled_ || flushed_ || parts_.empty()) return;
  flushed_ = true;
  runtime::writeStderrLine("", line());
}

}  // namespace brintle::asr::diagnostics
