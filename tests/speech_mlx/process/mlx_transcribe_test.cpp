// `brintle-speech-mlx transcribe` as a real program on real files: files at
// rates from 8 kHz to 192 kHz, rates that cannot be transcribed, a FLAC whose
// header claims hours but holds one second, and names that are not plain text,
// all in one run under a 4 GiB address-space limit. The generated model's
// texts are arbitrary; the lines, their order and the audio lengths are real.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "speech_mlx/process/cli_helpers.h"
#include "support/audio_file_fixtures.h"

namespace brintle::clitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MlxTranscribe, EveryFileGetsItsLineInOrderUnderAnAddressSpaceLimit) {
  auto model = modelDir();
  if (!model || !machineSupported()) GTEST_SKIP() << "no test model, or this CPU cannot run the kernels";
  const fs::path dir = tempDir("transcribe");
  struct RemoveAtEnd {
    fs::path dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeAtEnd{dir};

  struct Case {
    std::string name;    // file name in `dir`
    std::string shown;   // the "file" value, relative to `dir`
    const char* type;    // "result" or "error"
    const char* audio;   // the timing line's audio length, for results
    std::function<void(const std::string&)> make;  // absent: the file does not exist
  };
  const std::vector<Case> cases = {
      {"claims-hours.flac", "claims-hours.flac", "result", "audio=1.00s",
       [](const std::string& p) {
         testing::writeToneFile(p, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, 1.0);
         testing::claimFlacFrames(p, (uint64_t{1} << 32) - 16);
       }},
      {"8k \"quoted\".wav", "8k \"quoted\".wav", "result", "audio=1.50s",
       [](const std::string& p) { testing::writeToneFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 1.5); }},
      {"cd\xff\xfe.flac", "cd\xEF\xBF\xBD\xEF\xBF\xBD.flac", "result", "audio=2.00s",
       [](const std::string& p) { testing::writeToneFile(p, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 2.0); }},
      {"missing-\xc3.wav", "missing-\xEF\xBF\xBD.wav", "error", nullptr, nullptr},
      {"one-hertz.wav", "one-hertz.wav", "error", nullptr,
       [](const std::string& p) { testing::writeSparseSilentWav(p, 1, 1, 40000); }},
      {"96k\nstereo.wav", "96k\nstereo.wav", "result", "audio=1.25s",
       [](const std::string& p) { testing::writeToneFile(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 2, 1.25); }},
      {"one-gigahertz.wav", "one-gigahertz.wav", "error", nullptr,
       [](const std::string& p) { testing::writeSparseSilentWav(p, 1000000000, 1, 1000); }},
      {"192k.wav", "192k.wav", "result", "audio=0.75s",
       [](const std::string& p) { testing::writeToneFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 192000, 1, 0.75); }},
  };
  std::vector<std::string> args{"transcribe", "--model-dir", model->string(), "--max-tokens", "4", "--"};
  for (const auto& c : cases) {
    if (c.make) c.make((dir / c.name).string());
    args.push_back(c.name);
  }
  testing::ProgramChildOptions options;
  options.addressSpace = rlim_t{4} << 30;
  options.cpuSeconds = 900;
  options.workingDirectory = dir;
  Child child(args, options);
  child.closeInput();
  EXPECT_EQ(child.wait(600s), 1) << child.err();

  std::vector<Json> lines;
  for (const auto& e : child.events())
    if (e.is_object() && e.contains("file")) lines.push_back(e);
  ASSERT_EQ(lines.size(), cases.size()) << child.rawOut() << child.err();
  const std::string err = child.err();
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    EXPECT_EQ(lines[k]["file"], c.shown) << k;
    EXPECT_EQ(lines[k]["type"], c.type) << lines[k];
    if (std::string(c.type) == "error") {
      EXPECT_EQ(lines[k]["code"], "audio_file_unreadable") << lines[k];
      continue;
    }
    // The timing line names the file as a JSON string and gives its length
    // at 16 kHz.
    const std::string timing = "transcribe file=" + Json(c.shown).dump() + " " + c.audio + " ";
    EXPECT_NE(err.find(timing), std::string::npos) << timing << "\n" << err;
  }
  EXPECT_NE(lines[4]["message"].get<std::string>().find("1 Hz"), std::string::npos) << lines[4];
  EXPECT_NE(lines[6]["message"].get<std::string>().find("1000000000 Hz"), std::string::npos) << lines[6];
}

}  // namespace
}  // namespace brintle::clitest
