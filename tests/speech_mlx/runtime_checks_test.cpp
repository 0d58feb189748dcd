/*
 * Exercises the steps a command takes before a session exists: parse options, normalise the model
 * directory, describe and check the compute device, load the model on a serial queue and read the
 * hotwords beside it. Results come back as return values, while failures are also written as JSON
 * events that an EventLog created beforehand collects. Tests therefore compare both the value and
 * the exact event sequence. The hotwords tests share a fixture that gives them a scratch directory
 * and removes it afterwards.
 */
#include "speech_mlx/runtime_checks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "compute/kernel_set.h"
#include "speech_mlx/model_args.h"
#include "program_harness.h"

namespace brintle::speech_mlx {
namespace {

using runtime::Json;
using testsupport::FakeComputeDevice;

// Absent options stay nullopt, apart from the variant, which defaults to "0.6b". An option given
// as its own last token has no value and changes nothing.
TEST(ParseModelArgs, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> modelDir;
    std::string variant;
    std::optional<std::string> locale;
    std::optional<std::string> device;
  };
  // Parsing consumes the token after a known option without looking at it. In {"--model-dir",
  // "--variant", "1.7b"} the directory becomes "--variant", "1.7b" is then a stray token, and the
  // variant stays "0.6b". An empty directory is kept as a present, empty string, which differs
  // from nullopt.
  const Case cases[] = {
      {"only the command", {"listen"}, std::nullopt, "0.6b", std::nullopt, std::nullopt},
      {"all four",
       {"listen", "--model-dir", "/m", "--variant", "1.7b", "--locale", "de-DE", "--device", "uid"},
       "/m", "1.7b", "de-DE", "uid"},
      {"model dir last without value", {"listen", "--model-dir"}, std::nullopt, "0.6b", std::nullopt, std::nullopt},
      {"variant last keeps default", {"listen", "--model-dir", "/m", "--variant"}, "/m", "0.6b", std::nullopt,
       std::nullopt},
      {"unknown tokens skipped one at a time", {"serve", "junk", "--x", "--model-dir", "/m"}, "/m", "0.6b",
       std::nullopt, std::nullopt},
      {"later occurrence wins", {"listen", "--model-dir", "/a", "--model-dir", "/b"}, "/b", "0.6b", std::nullopt,
       std::nullopt},
      {"value that looks like an option is taken", {"listen", "--model-dir", "--variant", "1.7b"}, "--variant",
       "0.6b", std::nullopt, std::nullopt},
      {"values kept untrimmed", {"listen", "--locale", " en ", "--model-dir", ""}, "", "0.6b", " en ", std::nullopt},
      {"option names compared exactly", {"listen", "--Model-Dir", "/m", "--model-dir=/m"}, std::nullopt, "0.6b",
       std::nullopt, std::nullopt},
      {"element 0 is never an option", {"--model-dir", "/m"}, std::nullopt, "0.6b", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ModelArgs a = parseModelArgs(c.args);
    EXPECT_EQ(a.modelDirPath, c.modelDir) << c.name;
    EXPECT_EQ(a.variant, c.variant) << c.name;
    EXPECT_EQ(a.localeTag, c.locale) << c.name;
    EXPECT_EQ(a.deviceUID, c.device) << c.name;
  }
}

// Relative input is prefixed with the current directory, and trailing separators or a final "."
// are cut, except that "/" stays itself. Inner "." and ".." parts survive, so "./a/../b" keeps
// both.
TEST(ModelDirectoryLocation, AbsoluteWithoutTrailingSeparator) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/m/x", "/m/x"},         {"/m/x/", "/m/x"},         {"/m/x//", "/m/x"},   {"/m/x/.", "/m/x"},
      {"/", "/"},               {"x", cwd + "/x"},         {"x/", cwd + "/x"},   {".", cwd},
      {"./a/../b", cwd + "/./a/../b"},  // nothing is resolved but the ends
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(modelDirectoryLocation(given).string(), expected) << given;
}

TEST(ProbePayload, ReportsDeviceAndKernels) {
  FakeComputeDevice ok(std::string("Some CPU (8 threads)"), true);
  EXPECT_EQ(probePayload(ok), (Json{{"mlxSupported", true},
                                    {"metalSupported", true},
                                    {"metallibAvailable", true},
                                    {"arch", platform::buildArchitecture()},
                                    {"metalDevice", "Some CPU (8 threads)"}}));
  // mlxSupported needs both pieces, while the other two flags each report one, so a host can tell
  // which is missing.
  FakeComputeDevice none(std::nullopt, true);
  Json p = probePayload(none);
  EXPECT_EQ(p["mlxSupported"], false);
  EXPECT_EQ(p["metalSupported"], false);
  EXPECT_EQ(p["metallibAvailable"], true);  // still reported without a device
  // An absent device is written as null, so the key is still there for the host.
  EXPECT_TRUE(p["metalDevice"].is_null());
  FakeComputeDevice noKernels(std::string("Old CPU"), false);
  p = probePayload(noKernels);
  EXPECT_EQ(p["mlxSupported"], false);
  EXPECT_EQ(p["metalSupported"], true);
  EXPECT_EQ(p["metallibAvailable"], false);
  EXPECT_EQ(p.size(), 5u);
}

TEST(ProbePayload, BuildArchitectureIsTheRealOne) {
#if defined(__x86_64__)
  // The reported names are fixed strings the host sees; a build for __aarch64__ reports "arm64",
  // not the macro's name.
  EXPECT_STREQ(platform::buildArchitecture(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_STREQ(platform::buildArchitecture(), "arm64");
#endif
  // The machine's own device: present exactly when its kernels are.
  auto device = platform::systemComputeDevice(compute::kernelSetAvailable());
  EXPECT_EQ(device->deviceName().has_value(), device->kernelsAvailable());
  if (auto name = device->deviceName()) { EXPECT_NE(name->find(" thread"), std::string::npos) << *name; }
}

// The log exists before the first check so that it catches every event; the successful check must
// leave it empty.
TEST(CheckMlxRuntimeAvailable, WritesOneErrorPerMissingPiece) {
  testing::EventLog log;
  FakeComputeDevice ok(std::string("cpu"), true), noDevice(std::nullopt, true), noKernels(std::string("cpu"), false),
      neither(std::nullopt, false);
  EXPECT_TRUE(checkMlxRuntimeAvailable(ok));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(checkMlxRuntimeAvailable(noDevice));
  EXPECT_FALSE(checkMlxRuntimeAvailable(noKernels));
  EXPECT_FALSE(checkMlxRuntimeAvailable(neither));
  const Json gpu{{"type", "error"}, {"code", "mlx_unsupported"}, {"message", "Metal GPU device unavailable"}};
  const Json lib{{"type", "error"},
                 {"code", "mlx_unsupported"},
                 {"message", "MLX Metal shader library (mlx.metallib) not found"}};
  // Three failing checks give three events. With both pieces missing only the device error is
  // written, so the device is tested first and the check stops there.
  EXPECT_EQ(log.events(), (std::vector<Json>{gpu, lib, gpu}));
}

// Anything but the exact text "1.7b" falls back to the smaller model, including other case, a
// leading blank and the empty string; no variant is rejected.
TEST(ModelIdentifier, OnlyExactLowercase17bIsLarge) {
  EXPECT_EQ(modelIdentifierForVariant("1.7b"), "morvick/Qwen3-ASR-1.7B-MLX-4bit");
  for (const char* v : {"1.7B", "0.6b", "", " 1.7b", "large"})
    EXPECT_EQ(modelIdentifierForVariant(v), "morvick/Qwen3-ASR-0.6B-MLX-4bit") << v;
}

TEST(LoadMlxModel, LoadsOnTheQueueAndReportsFailures) {
  testing::EventLog log;
  runtime::SerialQueue queue("test.decode");
  auto model = std::make_shared<testing::ScriptedRecognizer>();
  std::string seenId;
  bool onQueue = false;
  // The lambda writes to locals that are read right after the call, which works because
  // loadMlxModel returns only when the queued load is done.
  auto loaded = loadMlxModel("/models/x", "1.7B", queue, [&](const std::filesystem::path& dir, const std::string& id) {
    onQueue = queue.isCurrent();
    seenId = id;
    EXPECT_EQ(dir, std::filesystem::path("/models/x"));
    return model;
  });
  EXPECT_EQ(loaded, model);
  EXPECT_TRUE(onQueue);
  // The variant is "1.7B" here: the identifier falls back to the 0.6B model, but the loading event
  // repeats the text as given.
  EXPECT_EQ(seenId, "morvick/Qwen3-ASR-0.6B-MLX-4bit");
  EXPECT_EQ(log.events(), (std::vector<Json>{Json{{"type", "loading"}, {"variant", "1.7B"}}}));

  log.clear();
  // An exception on the queue must not escape to the caller. It becomes a null result plus an
  // event carrying its what() text, after the loading event.
  EXPECT_EQ(loadMlxModel("/m", "0.6b", queue,
                         [](const std::filesystem::path&, const std::string&) -> std::shared_ptr<asr::SpeechRecognizer> {
                           throw std::runtime_error("Missing vocab.json");
                         }),
            nullptr);
  EXPECT_EQ(log.events(), (std::vector<Json>{Json{{"type", "loading"}, {"variant", "0.6b"}},
                                             Json{{"type", "error"},
                                                  {"code", "model_load_failed"},
                                                  {"message", "Missing vocab.json"}}}));

  log.clear();
  // A loader that returns null without throwing has no text to pass on, so a fixed message is used
  // instead.
  EXPECT_EQ(loadMlxModel("/m", "0.6b", queue, [](const std::filesystem::path&, const std::string&) { return nullptr; }),
            nullptr);
  EXPECT_EQ(log.events().back()["message"], "Failed to load Qwen3-ASR model");

  // A description that is not UTF-8 still reaches the host.
  log.clear();
  loadMlxModel("/m", "0.6b", queue,
               [](const std::filesystem::path&, const std::string&) -> std::shared_ptr<asr::SpeechRecognizer> {
                 // The bytes 0xFF 0xFE cannot appear in valid UTF-8, and strict JSON output would
                 // refuse them. Only the code is compared, since the message cannot hold these
                 // bytes unchanged.
                 throw std::runtime_error("bad path /m/\xff\xfe");
               });
  ASSERT_EQ(log.events().size(), 2u);
  EXPECT_EQ(log.events()[1]["code"], "model_load_failed");
}

// The directory name depends on the process id alone, so tests in one process reuse it; TearDown
// empties it before the next SetUp.
class HotwordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("brintle-hotwords-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void writeFile(const std::string& bytes) {
    // Binary mode keeps CR and LF as written. The temporary stream closes at the end of the
    // statement, so the bytes are on disk before a read, and each call replaces the previous
    // content.
    std::ofstream(dir / "hotwords.txt", std::ios::binary) << bytes;
  }
  std::filesystem::path dir;
};

TEST_F(HotwordsTest, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // Lines are trimmed, empty ones dropped and the rest joined with ", ". Blanks include U+00A0,
  // and line ends include U+0085, U+2028 and U+2029. One invalid byte voids the whole file, even
  // the good line "alpha". The split literals end the hex escapes, which would otherwise swallow
  // the following letters.
  const Case cases[] = {
      {"CR LF, empty line, blanks", "first\r\n\r\n  second word \t\r\n", "first, second word"},
      {"empty file", "", std::nullopt},
      {"only blank lines", " \n\t\r\n\u00a0\n", std::nullopt},
      {"every newline kind", "a\nb\x0b" "c\x0c" "d\re\u0085f\u2028g\u2029h", "a, b, c, d, e, f, g, h"},
      {"not UTF-8", "alpha\n\xff\xfe\n", std::nullopt},
      {"no trailing newline", "one\ntwo", "one, two"},
      {"unicode kept", "Zürich\n東京\n", "Zürich, 東京"},
  };
  for (const auto& c : cases) {
    writeFile(c.bytes);
    EXPECT_EQ(readHotwords(dir), c.expected) << c.name;
  }
  // A missing file and a missing directory both mean no hotwords, not an error.
  std::filesystem::remove(dir / "hotwords.txt");
  EXPECT_EQ(readHotwords(dir), std::nullopt);
  EXPECT_EQ(readHotwords(dir / "missing-dir"), std::nullopt);
}

TEST_F(HotwordsTest, OnlyARegularFileAndOnlyItsFirstBytes) {
  // A FIFO (no writer: opening it for reading would block), a device without
  // an end, a directory: no hotwords, at once.
  ASSERT_EQ(::mkfifo((dir / "hotwords.txt").c_str(), 0600), 0);
  EXPECT_EQ(readHotwords(dir), std::nullopt);
  std::filesystem::remove(dir / "hotwords.txt");
  // The type check has to look at the link's target: this link leads to a device and is refused,
  // while the link to a regular file below is accepted.
  std::filesystem::create_symlink("/dev/zero", dir / "hotwords.txt");
  EXPECT_EQ(readHotwords(dir), std::nullopt);
  std::filesystem::remove(dir / "hotwords.txt");
  std::filesystem::create_directory(dir / "hotwords.txt");
  EXPECT_EQ(readHotwords(dir), std::nullopt);
  std::filesystem::remove(dir / "hotwords.txt");

  // A link to a regular file is read.
  std::ofstream(dir / "real.txt") << "linked\n";
  std::filesystem::create_symlink(dir / "real.txt", dir / "hotwords.txt");
  EXPECT_EQ(readHotwords(dir), std::optional<std::string>("linked"));
  std::filesystem::remove(dir / "hotwords.txt");

  // Past the limit: the lines within it are kept, the one it cuts and the
  // rest are dropped, and a diagnostic line says so.
  std::string word(99, 'w');
  // Each line takes 100 bytes, so with a limit of 65536 the loop stops at 655 lines, or 65500
  // bytes. The long x line then begins 36 bytes before the limit and runs past it.
  std::string text;
  while (text.size() + 100 <= kMaxHotwordsBytes) text += word + "\n";
  const size_t kept = text.size() / 100;
  text += std::string(300, 'x') + "\nlast\n";
  writeFile(text);
  ::testing::internal::CaptureStderr();
  std::optional<std::string> got = readHotwords(dir);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  // For 655 words this is 655 * 99 + 654 * 2 = 66153 bytes. The result may exceed the file limit
  // because each one-byte newline turns into a two-byte separator.
  EXPECT_EQ(got->size(), kept * 99 + (kept - 1) * 2);
  EXPECT_EQ(got->find('x'), std::string::npos);
  EXPECT_NE(err.find("hotwords.txt is longer than 65536 bytes"), std::string::npos) << err;

  // Exactly at the limit: all of it, no diagnostic.
  text.resize(kMaxHotwordsBytes);
  text.back() = '\n';
  writeFile(text);
  ::testing::internal::CaptureStderr();
  got = readHotwords(dir);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find('x'), std::string::npos);
}

}  // namespace
}  // namespace brintle::speech_mlx
