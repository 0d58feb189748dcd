// Generated random-weight models for the benchmarks: a model directory in the
// real checkpoint layout with the real tokenizer, made once by
// tools/make_test_model.py under $TMPDIR (or /tmp) and reused by later runs.
// BRINTLE_BENCH_MODEL_DIR names an existing 0.6B 4-bit directory instead.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brintle::bench {

inline std::filesystem::path sourceDir() {
  if (const char* s = std::getenv("BRINTLE_SOURCE_DIR")) return s;
  return std::filesystem::path(__FILE__).parent_path().parent_path();
}

// size: "small" or "large". Exits the benchmark when generation fails.
inline std::string generatedModelDir(const std::string& size, int bits) {
  namespace fs = std::filesystem;
  if (const char* d = std::getenv("BRINTLE_BENCH_MODEL_DIR"); d && size == "small" && bits == 4) return d;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("brintle-bench-" + size + "-" + std::to_string(bits));
  if (!fs::exists(dir / "brintle_test_config.json") || !fs::exists(dir / "vocab.json")) {
    const std::string cmd = "/usr/bin/python3 '" + (sourceDir() / "tools/make_test_model.py").string() + "' '" +
                            dir.string() + "' --size " + size + " --bits " + std::to_string(bits) +
                            " --tokenizer-dir '" + (sourceDir() / ".deps/qwen3-tokenizer").string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "model generation failed: %s\n", cmd.c_str());
      std::exit(1);
    }
  }
  return dir.string();
}

}  // namespace brintle::bench
