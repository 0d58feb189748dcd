// Helpers of the brintle-speech-mlx program tests: the program as a child
// process (the shared ProgramChild), runs to the end, the probe, scratch
// directories, the generated test model and serve's PCM command lines.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/generated_model.h"
#include "support/program_child.h"

namespace brintle::clitest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string binary() {
  const char* b = std::getenv("BRINTLE_MLX_BIN");
  return b ? b : "brintle-speech-mlx";
}

// The program as a child process with pipes on its standard streams.
class Child : public brintle::testing::ProgramChild {
 public:
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
      : ProgramChild(binary(), args, extraEnv) {}
  Child(const std::vector<std::string>& args, const brintle::testing::ProgramChildOptions& options)
      : ProgramChild(binary(), args, options) {}
};

struct ChildRun {
  int status;
  std::vector<Json> events;
  std::string out;
};
inline ChildRun runToEnd(const std::vector<std::string>& args, const std::string& input = "",
             const std::vector<std::string>& env = {}) {
  Child c(args, env);
  c.write(input);
  c.closeInput();
  int st = c.wait();
  return {st, c.events(), c.rawOut()};
}

inline Json probe() {
  ChildRun r = runToEnd({"probe"});
  return r.events.empty() ? Json() : r.events[0];
}
inline bool machineSupported() { return probe().value("mlxSupported", false); }

inline std::filesystem::path tempDir(const std::string& tag) {
  auto d = std::filesystem::temp_directory_path() / ("brintle-cli-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d;
}

// A random-weight 0.6B 4-bit model in the real checkpoint layout, generated
// once into the build tree (about 5 s, 680 MB) by tools/make_test_model.py,
// or the directory named by $BRINTLE_MLX_TEST_MODEL_DIR. Absent (the tests
// skip) only when the generator or the tokenizer files are not there; a
// generator that is there but fails fails the test.
inline std::optional<std::filesystem::path> modelDir() {
  try {
    return brintle::testsupport::programTestModelDir();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return std::nullopt;
  }
}

inline std::string pcmLine(const char* type, const std::vector<int16_t>& samples) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int16_t s : samples) {
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  std::string b64;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t g = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    b64 += a[g >> 18];
    b64 += a[(g >> 12) & 63];
    b64 += a[(g >> 6) & 63];
    b64 += a[g & 63];
  }
  if (i < bytes.size()) {
    uint32_t g = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) g |= uint8_t(bytes[i + 1]) << 8;
    b64 += a[g >> 18];
    b64 += a[(g >> 12) & 63];
    b64 += i + 1 < bytes.size() ? a[(g >> 6) & 63] : '=';
    b64 += '=';
  }
  return Json{{"type", type}, {"data", b64}}.dump() + "\n";
}

inline std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(6000 * std::sin(i * 2 * M_PI * 220.0 / 16000.0));
  return s;
}

inline std::vector<std::string> typesAfterReady(const std::vector<Json>& ev) {
  std::vector<std::string> out;
  bool ready = false;
  for (const auto& e : ev) {
    if (!e.is_object()) continue;
    std::string t = e.value("type", "");
    if (ready) out.push_back(t);
    if (t == "ready") ready = true;
  }
  return out;
}

}  // namespace brintle::clitest
