// Generated random-weight models for the benchmarks (tests/support/
// generated_model.h): made once under $TMPDIR (or /tmp) and reused by later
// runs. BRINTLE_BENCH_MODEL_DIR names an existing 0.6B 4-bit directory instead.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "support/generated_model.h"

namespace brintle::bench {

// size: "small" or "large". Exits the benchmark when generation fails.
inline std::string generatedModelDir(const std::string& size, int bits) {
  namespace fs = std::filesystem;
  if (const char* d = std::getenv("BRINTLE_BENCH_MODEL_DIR"); d && size == "small" && bits == 4) return d;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("brintle-bench-" + size + "-" + std::to_string(bits));
  try {
    if (auto made = testsupport::sharedGeneratedModel(dir, "--size " + size + " --bits " + std::to_string(bits)))
      return made->string();
    std::fprintf(stderr, "model generation failed: generator or tokenizer files missing\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model generation failed: %s\n", e.what());
  }
  std::exit(1);
}

}  // namespace brintle::bench
