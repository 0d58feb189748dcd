/*
 * Runs the transcribe command in process on invented audio and checks its exit code, its JSON
 * events and its diagnostic and progress text. Each test builds a ProgramHarness, which supplies
 * the environment, the scripted recognizer and the event log, and a Captured, whose callbacks
 * collect the text output. File names choose the audio through fakeOpen, so a test's file list is
 * also its scenario. Once the arguments are accepted, event 0 is "loading" and the file at
 * position k reports in event k + 1. The exit code is 2 for usage errors, 1 when a file or the
 * model load fails, and 0 otherwise.
 */
#include "speech_mlx/transcribe_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_harness.h"
#include "support/fake_audio_file.h"

namespace brintle::speech_mlx {
namespace {

using testing::FakeAudioFile;
using testing::RecognizerReply;

// Files by name: "missing…" cannot be opened; "long48k.wav" is 20 s at
// 48 kHz; "hour.wav" is 70 s whose header claims an hour; "unsized.ogg" is
// 70 s whose header gives no length; "rate<N>.wav" is 2 s at N Hz;
// everything else 2 s at 16 kHz.
std::unique_ptr<platform::AudioFileStream> fakeOpen(const std::string& path) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // raw path goes into the message, which lets the tests check how odd bytes in it are reported.
  if (path.rfind("missing", 0) == 0) throw platform::AudioFileError("Cannot read audio file \"" + path + "\": not there");
  if (path == "long48k.wav") return std::make_unique<FakeAudioFile>(path, std::vector<float>(48000 * 20, 0.1f), 48000);
  // The last argument is the length the header claims: 57,600,000 frames, against the 1,120,000
  // that can really be read.
  if (path == "hour.wav")
    return std::make_unique<FakeAudioFile>(path, std::vector<float>(16000 * 70, 0.1f), 16000, int64_t{16000} * 3600);
  if (path == "unsized.ogg")  // 70 s, no length in the header
    return std::make_unique<FakeAudioFile>(path, std::vector<float>(16000 * 70, 0.1f), 16000, int64_t{0});
  if (path.rfind("rate", 0) == 0) {
    const int rate = std::stoi(path.substr(4));
    // The fallback keeps an absurd rate from allocating its two seconds: at 1,000,000,000 Hz that
    // would be 2,000,000,000 floats, about 8 GB. Rate 1 passes the condition and gives 2 frames.
    const int frames = rate > 0 && rate <= 768000 ? rate * 2 : 1000;  // 2 s where the rate is usable
    return std::make_unique<FakeAudioFile>(path, std::vector<float>(frames, 0.1f), rate);
  }
  return std::make_unique<FakeAudioFile>(path, std::vector<float>(16000 * 2, 0.1f), 16000);
}

// Collects what one or more runs write outside the event log. The callbacks hold a pointer to this
// object, so it must outlive, and stay in place during, every run that uses its io().
struct Captured {
  std::vector<std::string> diagnostics;
  std::vector<std::string> progress;
  TranscribeIo io(bool terminal) {
    TranscribeIo io;
    io.openFile = fakeOpen;
    io.writeDiagnostic = [this](std::string_view l) { diagnostics.emplace_back(l); };
    // Without a terminal the callback stays unset, which is how the command is told not to show
    // progress.
    if (terminal) io.showProgress = [this](std::string_view t) { progress.emplace_back(t); };
    return io;
  }
};

// Puts the harness's model arguments before `files`. The list is passed on unchanged, so a test
// may start it with further options.
std::vector<std::string> commandFor(testsupport::ProgramHarness& h, std::vector<std::string> files) {
  std::vector<std::string> args{"transcribe"};
  for (auto& a : h.modelArgs()) args.push_back(a);
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

TEST(TranscribeCommand, UsageErrors) {
  testsupport::ProgramHarness h;
  Captured cap;
  EXPECT_EQ(runTranscribeCommand({"transcribe", "a.wav"}, h.env(), cap.io(false)), 2);
  std::vector<std::string> args{"transcribe"};
  for (auto& a : h.modelArgs()) args.push_back(a);
  EXPECT_EQ(runTranscribeCommand(args, h.env(), cap.io(false)), 2);
  // Zero, a number with trailing characters and an empty value must each be refused, not read as
  // some default or as 12.
  for (const char* bad : {"0", "12x", ""}) {
    std::vector<std::string> withBad = args;
    withBad.insert(withBad.end(), {"--max-tokens", bad, "a.wav"});
    EXPECT_EQ(runTranscribeCommand(withBad, h.env(), cap.io(false)), 2) << bad;
  }
  auto ev = h.log.events();
  // One event per run: no model directory, no input files, then three bad option values.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0]["code"], "missing_model_dir");
  EXPECT_EQ(ev[1]["code"], "missing_input_files");
  EXPECT_EQ(ev[2]["code"], "invalid_option");
  // Arguments are checked before the model is touched, so none of the five runs may load it.
  EXPECT_TRUE(h.loads.empty());
}

TEST(TranscribeCommand, OneResultPerFileAndUnreadableFilesDoNotStopTheRest) {
  testsupport::ProgramHarness h;
  Captured cap;
  h.model->setFallback(RecognizerReply::Text("hello"));
  auto args = commandFor(h, {"--locale", "en-US", "--max-tokens", "24", "a.wav", "missing.wav", "long48k.wav"});
  EXPECT_EQ(runTranscribeCommand(args, h.env(), cap.io(false)), 1);

  auto ev = h.log.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["type"], "loading");
  EXPECT_EQ(ev[1], (runtime::Json{{"type", "result"}, {"file", "a.wav"}, {"text", "hello"}, {"isFinal", true}}));
  EXPECT_EQ(ev[2]["code"], "audio_file_unreadable");
  EXPECT_EQ(ev[2]["file"], "missing.wav");
  // 20 s resampled to 16 kHz is cut into two segments; their texts are joined.
  EXPECT_EQ(ev[3]["text"], "hello hello");

  auto calls = h.model->calls();
  // One call for the 2 s file and two for the 20 s one; the unreadable file never reaches the
  // recognizer.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].options.language, std::optional<std::string>("English"));
  EXPECT_EQ(calls[0].options.maxTokens, 24);
  size_t total = 0;
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].sampleRate, 16000);
    // At 16 kHz, 216,000 samples are 13.5 s. The 320,000 samples of the long file therefore cannot
    // fit in one segment.
    EXPECT_LE(calls[i].audio.size(), 216000u);
    total += calls[i].audio.size();
  }
  // The segments must add up to the whole file: 960,000 frames at 48 kHz become 320,000 at 16 kHz,
  // with nothing lost or repeated at the cut.
  EXPECT_EQ(total, 16000u * 20);
  EXPECT_EQ(h.model->unloadCount(), 1);
  // Timing lines for the two transcribed files only.
  ASSERT_EQ(cap.diagnostics.size(), 2u);
  EXPECT_NE(cap.diagnostics[1].find("audio=20.00s"), std::string::npos) << cap.diagnostics[1];
}

// Every file gets its line, in order, whatever bytes its name holds; the
// timing line quotes the name as a JSON string and stays one line.
TEST(TranscribeCommand, NamesThatAreNotPlainTextStillGetTheirLineInOrder) {
  // Each invalid byte appears as one U+FFFD (EF BF BD), so two bad bytes give two. The cut-off
  // lead byte C3 is replaced alone and the dot after it is kept. Valid names come back unchanged.
  struct Case {
    std::string path;
    std::string shown;  // the "file" value
    bool readable;
  } cases[] = {
      {"bad\xff.wav", "bad\xEF\xBF\xBD.wav", true},
      {"missing-\xfe\xfe.wav", "missing-\xEF\xBF\xBD\xEF\xBF\xBD.wav", false},
      {"cut\xC3.wav", "cut\xEF\xBF\xBD.wav", true},
      {"two\nlines.wav", "two\nlines.wav", true},
      {"say \"hi\".wav", "say \"hi\".wav", true},
      {"missing \"quoted\"\n.wav", "missing \"quoted\"\n.wav", false},
      {"back\\slash\ttab.wav", "back\\slash\ttab.wav", true},
  };
  testsupport::ProgramHarness h;
  Captured cap;
  h.model->setFallback(RecognizerReply::Text("words"));
  std::vector<std::string> files;
  for (const auto& c : cases) files.push_back(c.path);
  EXPECT_EQ(runTranscribeCommand(commandFor(h, files), h.env(), cap.io(false)), 1);

  auto ev = h.log.events();
  ASSERT_EQ(ev.size(), 1 + std::size(cases));
  // Counts the timing lines used so far. Unreadable files have none, so this index falls behind k
  // after each of them.
  size_t timing = 0;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const auto& e = ev[k + 1];
    EXPECT_EQ(e["file"], c.shown) << k;
    EXPECT_EQ(e["type"], c.readable ? "result" : "error") << k;
    if (!c.readable) {
      EXPECT_EQ(e["code"], "audio_file_unreadable");
      EXPECT_NE(e["message"].get<std::string>().find(c.shown), std::string::npos) << e["message"];
      continue;
    }
    ASSERT_LT(timing, cap.diagnostics.size());
    const std::string& line = cap.diagnostics[timing++];
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // file=<JSON string> audio=…
    const size_t at = line.find("file=");
    ASSERT_NE(at, std::string::npos) << line;
    // Searching from the end finds the real field even if a name should contain " audio=" itself.
    const size_t end = line.rfind(" audio=");
    ASSERT_NE(end, std::string::npos) << line;
    // Parsing undoes the escaping, so the comparison is with the name itself; text that is not
    // valid JSON makes the parse throw and the test fail.
    EXPECT_EQ(nlohmann::json::parse(line.substr(at + 5, end - at - 5)), c.shown) << line;
  }
  EXPECT_EQ(timing, cap.diagnostics.size());
}

TEST(TranscribeCommand, RatesOutsideTheRangeAreUnreadableWithTheReason) {
  testsupport::ProgramHarness h;
  Captured cap;
  h.model->setFallback(RecognizerReply::Text("ok"));
  EXPECT_EQ(runTranscribeCommand(commandFor(h, {"rate1.wav", "rate8000.wav", "rate1000000000.wav", "rate192000.wav"}),
                                 h.env(), cap.io(false)),
            1);
  auto ev = h.log.events();
  ASSERT_EQ(ev.size(), 5u);
  // Events 1 and 3 belong to 1 Hz and 1,000,000,000 Hz, one on each side of the accepted range.
  for (size_t k : {1u, 3u}) {
    EXPECT_EQ(ev[k]["code"], "audio_file_unreadable") << ev[k];
    EXPECT_NE(ev[k]["message"].get<std::string>().find("1000 Hz to 768000 Hz"), std::string::npos) << ev[k];
  }
  EXPECT_EQ(ev[2]["type"], "result");
  EXPECT_EQ(ev[4]["type"], "result");
  // Two 2 s files at 16 kHz reached the recognizer, nothing of the others.
  size_t total = 0;
  for (const auto& c : h.model->calls()) total += c.audio.size();
  // 16,000 frames at 8 kHz and 384,000 at 192 kHz both become 32,000 samples.
  EXPECT_EQ(total, 2u * 32000);
}

TEST(TranscribeCommand, ProgressOnlyForLongFilesOnATerminal) {
  struct Case {
    const char* file;
    bool terminal;
    bool progress;
  } cases[] = {{"hour.wav", true, true},
               {"hour.wav", false, false},
               {"long48k.wav", true, false},
               {"unsized.ogg", true, true},
               {"unsized.ogg", false, false}};
  for (const auto& c : cases) {
    // A fresh harness for each case keeps callCount() to the calls of this one file.
    testsupport::ProgramHarness h;
    Captured cap;
    h.model->setFallback(RecognizerReply::Text("x"));
    EXPECT_EQ(runTranscribeCommand(commandFor(h, {c.file}), h.env(), cap.io(c.terminal)), 0) << c.file;
    if (!c.progress) {
      EXPECT_TRUE(cap.progress.empty()) << c.file << " " << c.terminal;
      continue;
    }
    const std::string name = std::string("file=\"") + c.file + "\"";
    // At least one update and the final clearing; this also makes the access to the second-last
    // entry below valid.
    ASSERT_GE(cap.progress.size(), 2u) << c.file;
    EXPECT_EQ(cap.progress.back(), "");  // the line is cleared at the end
    const std::string& last = cap.progress[cap.progress.size() - 2];
    EXPECT_NE(cap.progress[0].find(name), std::string::npos) << cap.progress[0];
    EXPECT_NE(cap.progress[0].find(" rtf="), std::string::npos) << cap.progress[0];
    if (std::string(c.file) == "hour.wav") {
      // One update per segment (70 s: six segments) against the claimed hour.
      EXPECT_EQ(cap.progress.size(), h.model->callCount() + 1);
      EXPECT_NE(cap.progress[0].find(" / 1:00:00 rtf="), std::string::npos) << cap.progress[0];
      EXPECT_NE(last.find("0:01:10 / 1:00:00"), std::string::npos) << last;
    } else {
      // No length known: updates once past the first minute.
      EXPECT_LT(cap.progress.size(), h.model->callCount() + 1);
      EXPECT_NE(last.find("0:01:10 / ? rtf="), std::string::npos) << last;
    }
  }
}

// A failed load ends the run after "loading" and one error event that carries the loader's message
// unchanged; a.wav gets no event of its own.
TEST(TranscribeCommand, ModelLoadFailureExitsOne) {
  testsupport::ProgramHarness h;
  Captured cap;
  h.loadError = "Failed to load model 'x': broken";
  EXPECT_EQ(runTranscribeCommand(commandFor(h, {"a.wav"}), h.env(), cap.io(false)), 1);
  auto ev = h.log.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["code"], "model_load_failed");
  EXPECT_EQ(ev[1]["message"], "Failed to load model 'x': broken");
}

}  // namespace
}  // namespace brintle::speech_mlx
