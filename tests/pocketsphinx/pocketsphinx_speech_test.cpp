// The PocketSphinx speech service against Debian's installed en-US model and
// LibriVox recordings: model roots, locale naming, streaming recognition,
// end of audio without speech, cancellation and unsupported audio; the model
// check as a fresh process of this test program (its main() is below).
#include "platform/pocketsphinx/pocketsphinx_speech.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/audio_file.h"
#include "runtime/serial_queue.h"
#include "support/fake_capture.h"
#include "support/librivox.h"
#include "support/temp_dir.h"

namespace brintle::platform {
namespace {

namespace fs = std::filesystem;

// The root holds a directory per locale, with the acoustic model in a directory of the same name
// inside it and the dictionary and language model beside that one.
const fs::path kDebianRoot = "/usr/share/pocketsphinx/model";

bool haveModel() { return fs::exists(kDebianRoot / "en-us" / "en-us" / "mdef"); }

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("brintle-ps") {}
};

// The settings give the service env in place of the process environment, so a login's LANG or
// XDG_RUNTIME_DIR does not sway a result through this lookup. The lambda holds its own copy of the
// map because the service can call it after this function has returned.
std::shared_ptr<SpeechService> serviceAt(const fs::path& root, std::map<std::string, std::string> env = {}) {
  PocketSphinxSettings s;
  s.modelRoot = root;
  s.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  return makePocketSphinxSpeechService(s);
}

// Collects what a task's handler receives, checking the queue it runs on.
struct Collector {
  std::shared_ptr<runtime::SerialQueue> queue = std::make_shared<runtime::SerialQueue>("test.recognition");
  // Guards results, errors and offQueue, which the handler writes on the queue's thread and the
  // test reads on its own.
  std::mutex m;
  std::condition_variable cv;
  std::vector<SpeechResult> results;
  std::vector<SpeechError> errors;
  bool offQueue = false;

  // The handler captures this, so the Collector has to outlive its last call. Tests hand queue to
  // setCallbackQueue; offQueue then tells whether the calls really arrive there.
  SpeechResultHandler handler() {
    return [this](const std::optional<SpeechResult>& r, const std::optional<SpeechError>& e) {
      std::lock_guard g(m);
      if (!queue->isCurrent()) offQueue = true;
      if (r) results.push_back(*r);
      if (e) errors.push_back(*e);
      cv.notify_all();
    };
  }
  // Waits for a final result or an error.
  // Idle, a 9 s recording decodes in about 3 s; with every core busy it was
  // measured over 60 s.
  bool waitForEnd(std::chrono::seconds limit = std::chrono::seconds(600)) {
    std::unique_lock g(m);
    // The condition is tested before the first sleep, so an end that has already arrived is not
    // missed. False means the limit ran out. The lock is released on return, so m has to be taken
    // again before the vectors are read.
    return cv.wait_for(g, limit, [&] { return !errors.empty() || (!results.empty() && results.back().isFinal); });
  }
};

SampleBuffer int16Buffer(const std::vector<float>& samples, double rate) {
  SampleBuffer b;
  StreamDescription f;
  f.sampleRate = rate;
  f.isSignedInteger = true;
  f.bitsPerChannel = 16;
  f.channelsPerFrame = 1;
  f.isNonInterleaved = true;
  b.format = f;
  b.frameCount = static_cast<int64_t>(samples.size());
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Scaling by 32767 after the clamp keeps 1.0 inside the range of int16_t; 32768 would not fit.
    const int16_t v = static_cast<int16_t>(std::lrint(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    std::memcpy(bytes.data() + 2 * i, &v, 2);
  }
  b.buffers.push_back(std::move(bytes));
  return b;
}

// Runs a service on each root and separates three answers: which locales are listed, whether
// speech is authorized, and whether a recognizer can decode. A locale directory with an mdef file
// is enough for the first two; the third needs a model that loads.
TEST(PocketSphinxService, ModelRootsDecideLocalesAuthorizationAndRecognizers) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  TempDir empty;
  TempDir files;
  const fs::path aFile = files.path() / "model-root-file";
  std::ofstream(aFile) << "not a directory";
  TempDir broken;  // an acoustic model without language model or dictionary
  fs::create_directories(broken.path() / "xx-yy" / "xx-yy");
  // This empty file is enough to have xx-YY listed, yet the model cannot load, which gives the
  // authorized but unavailable row.
  std::ofstream(broken.path() / "xx-yy" / "xx-yy" / "mdef") << "";

  struct Case {
    const char* name;
    fs::path root;
    std::vector<std::string> locales;
    SpeechAuthorization status;
    std::optional<std::string> recognizerFor;  // asked for: en_US
    bool available;
  };
  const std::vector<Case> cases{
      {"Debian's models", kDebianRoot, {"en-US"}, SpeechAuthorization::Authorized, "en-US", true},
      {"empty directory", empty.path(), {}, SpeechAuthorization::Restricted, std::nullopt, false},
      {"missing directory", empty.path() / "nothing", {}, SpeechAuthorization::Restricted, std::nullopt, false},
      {"a file", aFile, {}, SpeechAuthorization::Restricted, std::nullopt, false},
      {"model that does not initialise", broken.path(), {"xx-YY"}, SpeechAuthorization::Authorized, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = serviceAt(c.root, {{"LANG", "en_US.UTF-8"}});
    EXPECT_EQ(service->supportedLocales(), c.locales);
    EXPECT_EQ(service->authorizationStatus(), c.status);
    SpeechAuthorization answered = SpeechAuthorization::NotDetermined;
    // The local is read right after the call, so the answer has to be delivered before
    // requestAuthorization returns.
    service->requestAuthorization([&](SpeechAuthorization s) { answered = s; });
    EXPECT_EQ(answered, c.status);
    auto r = service->recognizerForLocale("en_US");
    // A missing recognizer is mapped to nullopt so that found and not found compare in one line.
    // The request spells en_US, the identifier returned is en-US.
    EXPECT_EQ(r ? std::optional<std::string>(r->localeIdentifier()) : std::nullopt, c.recognizerFor);
    auto d = service->defaultRecognizer();
    EXPECT_EQ(d && d->isAvailable(), c.available);
  }
  // Asked for by its own name, the broken model does give a recognizer; isAvailable is what tells
  // that it is unusable.
  auto broken_ = serviceAt(broken.path())->recognizerForLocale("xx-YY");
  ASSERT_TRUE(broken_);
  EXPECT_FALSE(broken_->isAvailable());
  EXPECT_FALSE(serviceAt(kDebianRoot)->recognizerForLocale("de-DE"));
  EXPECT_TRUE(serviceAt(kDebianRoot)->recognizerForLocale("EN-us"));

  if (geteuid() != 0) {  // root reads everything
    TempDir locked;
    fs::create_directories(locked.path() / "root" / "en-us" / "en-us");
    std::ofstream(locked.path() / "root" / "en-us" / "en-us" / "mdef") << "";
    // The tree holds an mdef file that would be listed if it could be reached, so the empty list
    // comes from the missing permissions.
    fs::permissions(locked.path() / "root", fs::perms::none);
    EXPECT_TRUE(serviceAt(locked.path() / "root")->supportedLocales().empty());
    EXPECT_EQ(serviceAt(locked.path() / "root")->authorizationStatus(), SpeechAuthorization::Restricted);
    // Given back so that the directory can be entered and removed again.
    fs::permissions(locked.path() / "root", fs::perms::owner_all);
  }
}

// A copy of Debian's en-US model (files linked) with one part replaced.
fs::path damagedModel(const TempDir& dir, const fs::path& part, const std::function<void(const fs::path&)>& damage) {
  const fs::path source = kDebianRoot / "en-us";
  const fs::path root = dir.path() / "root";
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    const fs::path rel = fs::relative(e.path(), source);
    if (e.is_directory()) fs::create_directories(root / "en-us" / rel);
    else fs::create_symlink(e.path(), root / "en-us" / rel);
  }
  // Removing drops the link, not Debian's file behind it. It has to come before damage, which
  // could otherwise write through the link into the installed model. A damage function that does
  // nothing leaves the part missing.
  fs::remove(root / "en-us" / part);
  damage(root / "en-us" / part);
  return root;
}

void randomBytes(const fs::path& p) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::ofstream out(p, std::ios::binary);
  for (int i = 0; i < 200000; ++i) out.put(static_cast<char>(random() & 0xff));
}

// Each row is refused twice over: isAvailable and prepare say no, and a task started anyway
// reports decoderFailed through its handler. That the test goes on to the next row shows that the
// load did not take this process down or hang it.
TEST(PocketSphinxService, DamagedModelsAreUnavailableAndNeverEndTheProcess) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  struct Case {
    const char* name;
    const char* part;
    std::function<void(const fs::path&)> damage;
  };
  // The decoder library ends the process it loads these in (random bytes
  // where it expects its binary parameter files or the model definition);
  // the others would block or run without end.
  const std::vector<Case> cases{
      {"random means", "en-us/means", randomBytes},
      {"random mdef", "en-us/mdef", randomBytes},
      {"random transition matrices", "en-us/transition_matrices", randomBytes},
      {"random language model", "en-us.lm.bin", randomBytes},
      {"FIFO noisedict", "en-us/noisedict", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }},
      {"FIFO dictionary", "cmudict-en-us.dict", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }},
      {"device as variances", "en-us/variances", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"means missing", "en-us/means", [](const fs::path&) {}},
      {"means far too large", "en-us/means",
       [](const fs::path& p) {
         // resize_file needs an existing file, so an empty one is made first.
         std::ofstream(p).flush();
         fs::resize_file(p, uintmax_t{300} << 20);  // sparse
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto service = serviceAt(damagedModel(dir, c.part, c.damage));
    auto recognizer = service->recognizerForLocale("en-US");
    ASSERT_TRUE(recognizer);
    EXPECT_FALSE(recognizer->isAvailable());
    EXPECT_FALSE(recognizer->prepare());
    // A task on it ends with the decoder error instead of decoding.
    Collector col;
    recognizer->setCallbackQueue(col.queue);
    auto request = service->makeRequest();
    auto task = recognizer->startTask(request, col.handler());
    request->append(testing::makeMono16k(std::vector<float>(1600, 0.1f)));
    request->endAudio();
    ASSERT_TRUE(col.waitForEnd());
    std::lock_guard g(col.m);
    ASSERT_EQ(col.errors.size(), 1u);
    EXPECT_EQ(col.errors[0].code, SpeechErrors::decoderFailed);
    EXPECT_TRUE(col.results.empty());
  }
}

// Where main() notes each model check it runs (see there).
constexpr const char* kCheckLogVariable = "BRINTLE_TEST_MODEL_CHECK_LOG";

std::vector<std::string> linesOf(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The model check runs in a fresh process image of this program, a child of
// this process: main() runs there, with the check's arguments (a bare fork
// of this threaded process would never run main() again). A sound model is
// available, a damaged one is not, each after exactly one check.
TEST(PocketSphinxService, TheModelCheckIsAFreshProcessOfThisProgram) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  TempDir logDir;
  const fs::path log = logDir.path() / "checks";
  // Set in the real environment, not through serviceAt: the child reads it with std::getenv in
  // main().
  setenv(kCheckLogVariable, log.c_str(), 1);
  std::error_code ec;
  // Resolved here because the child logs its own resolved path; the two agree when both run the
  // same binary. With ec a failed read gives an empty path instead of an exception.
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  // Started afresh from this program's image with the check's arguments: the
  // program and the model's three parts after the logging flag.
  const std::string expected = "parent=" + std::to_string(getpid()) + " argv0=/proc/self/exe argc=5 exe=" + self;
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> root;
    bool available;
  };
  const std::vector<Case> cases{
      {"Debian's model", [](const TempDir&) { return kDebianRoot; }, true},
      {"random means", [](const TempDir& d) { return damagedModel(d, "en-us/means", randomBytes); }, false},
  };
  size_t checks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto recognizer = serviceAt(c.root(dir))->recognizerForLocale("en-US");  // no trial records
    ASSERT_TRUE(recognizer);
    EXPECT_EQ(recognizer->isAvailable(), c.available);
    ++checks;
    // The log grows over the loop: one line after the first model, two after the second. A
    // repeated or skipped check would break the count.
    const auto lines = linesOf(log);
    ASSERT_EQ(lines.size(), checks);
    EXPECT_EQ(lines.back(), expected);
  }
  unsetenv(kCheckLogVariable);
}

// The variable that asks for a model check is taken only from the process it
// names as its parent: otherwise the program's arguments mean what they
// always do (the call returns and the test goes on).
TEST(PocketSphinxService, TheModelCheckVariableMeansNothingToOtherProcesses) {
  char program[] = "test";
  char word[] = "status";
  char* argv[] = {program, word, nullptr};
  // The id of this process is well formed but wrong, since the variable has to name the parent of
  // the process that reads it; x is not a number at all.
  for (const std::string& value : {std::to_string(getpid()), std::string("x"), std::string()}) {
    SCOPED_TRACE(value);
    setenv(kModelCheckVariable, value.c_str(), 1);
    runPocketSphinxModelCheckIfAsked(2, argv);
  }
  unsetenv(kModelCheckVariable);
  runPocketSphinxModelCheckIfAsked(2, argv);
  SUCCEED() << "still running";
}

// Counts entries one level deep. A directory that does not exist sets ec and gives 0, and the
// error_code overloads keep a failed step from throwing.
size_t filesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The steps share one model tree and one runtime directory, and each builds on the state the one
// before left, so their order matters. The number of files in records tells whether a state was
// newly recorded: it goes up on a successful load of an unknown state and stays put for a failed
// load or a known state.
TEST(PocketSphinxService, AModelThatLoadedIsRecordedUntilAFileChanges) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  TempDir runtime;  // private, as a login session's runtime folder is
  TempDir dir;
  // Here noisedict becomes a real copy instead of a link, since the last step rewrites it in place
  // and must not reach Debian's file.
  const fs::path root = damagedModel(dir, "en-us/noisedict", [](const fs::path& p) {
    fs::copy_file(kDebianRoot / "en-us" / "en-us" / "noisedict", p);
  });
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
  const fs::path records = runtime.path() / "brintle-speech";
  struct Step {
    const char* name;
    std::function<void()> change;  // to the model, before a fresh service looks at it
    bool available;
    size_t records;  // afterwards
  };
  const fs::path means = root / "en-us" / "en-us" / "means";
  const std::vector<Step> steps{
      {"first look: tried, recorded", [] {}, true, 1},
      {"same state: the record stands", [] {}, true, 1},
      {"means damaged: a new state, tried, not recorded",
       [&] {
         fs::remove(means);
         randomBytes(means);
       },
       false, 1},
      {"means restored: the recorded state again",
       [&] {
         fs::remove(means);
         // The link is new but leads to the same file, and the count of 1 shows that this matches
         // the earlier record.
         fs::create_symlink(kDebianRoot / "en-us" / "en-us" / "means", means);
       },
       true, 1},
      {"noisedict rewritten with the same bytes: a new state, recorded",
       [&] {
         // Read inside a lambda so that the stream is closed and the text complete before the next
         // line truncates the same file.
         const std::string text = [&] {
           std::ifstream in(root / "en-us" / "en-us" / "noisedict");
           return std::string(std::istreambuf_iterator<char>(in), {});
         }();
         std::ofstream(root / "en-us" / "en-us" / "noisedict") << text;
       },
       true, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // A new service for each step, so nothing remembered inside one service can answer for the
    // next; what carries over is in the records directory.
    auto recognizer = serviceAt(root, env)->recognizerForLocale("en-US");
    ASSERT_TRUE(recognizer);
    EXPECT_EQ(recognizer->isAvailable(), step.available);
    EXPECT_EQ(filesIn(records), step.records);
  }

  // A runtime folder others can write to is not used.
  TempDir shared;
  fs::permissions(shared.path(), fs::perms::all);
  auto recognizer = serviceAt(root, {{"XDG_RUNTIME_DIR", shared.path().string()}})->recognizerForLocale("en-US");
  EXPECT_TRUE(recognizer->isAvailable());
  EXPECT_FALSE(fs::exists(shared.path() / "brintle-speech"));
}

// Feeds silence in two parts and reads the progress between them. 16000 samples are counted while
// allAudioTakenIn is still false; after 8000 more and endAudio the count is 24000 and the flag is
// true.
TEST(PocketSphinxService, ProgressCountsDecodedAudioUntilAllIsTakenIn) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  auto service = serviceAt(kDebianRoot);
  auto recognizer = service->recognizerForLocale("en-US");
  ASSERT_TRUE(recognizer && recognizer->prepare());
  Collector c;
  recognizer->setCallbackQueue(c.queue);
  auto request = service->makeRequest();
  auto task = recognizer->startTask(request, c.handler());
  c.queue->drain();
  EXPECT_EQ(task->progress()->samplesDecoded, 0u);
  EXPECT_FALSE(task->progress()->allAudioTakenIn);
  request->append(testing::makeMono16k(std::vector<float>(16000, 0.0f)));
  // Gives the decoder up to 60000 sleeps of 1 ms, a minute or more. Running out is not reported
  // here but by the comparison of the count below.
  for (int i = 0; i < 60000 && task->progress()->samplesDecoded < 16000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const SpeechTaskProgress middle = *task->progress();
  EXPECT_EQ(middle.samplesDecoded, 16000u);
  EXPECT_FALSE(middle.allAudioTakenIn) << "end of audio not marked yet";
  EXPECT_GT(middle.workNanoseconds, 0u) << "decoding 1 s of audio takes processor time";
  request->append(testing::makeMono16k(std::vector<float>(8000, 0.0f)));
  request->endAudio();
  ASSERT_TRUE(c.waitForEnd());
  const SpeechTaskProgress end = *task->progress();
  EXPECT_EQ(end.samplesDecoded, 24000u);
  EXPECT_TRUE(end.allAudioTakenIn);
  EXPECT_GT(end.workNanoseconds, middle.workNanoseconds);
}

TEST(PocketSphinxService, LocaleNamesAndTheCurrentLocale) {
  // The language goes to lower case, a four-letter script gets a capital, a two-letter region goes
  // to upper case and digits stay: zh-hans-cn becomes zh-Hans-CN.
  const std::vector<std::pair<std::string, std::string>> names{
      {"en-us", "en-US"}, {"EN_us", "en-US"}, {"de", "de"}, {"zh-hans-cn", "zh-Hans-CN"}, {"es-419", "es-419"}};
  for (const auto& [name, id] : names) EXPECT_EQ(localeIdentifierForModelName(name), id) << name;

  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // LC_ALL and LC_MESSAGES both come before LANG. POSIX in LC_ALL gives en-US although LANG names
  // German, so the C and POSIX locales end the search instead of passing it on. The part from a
  // dot or an at sign on is cut: fr_FR@euro gives fr_FR.
  const std::vector<Case> cases{
      {{}, "en-US"},
      {{{"LANG", "C"}}, "en-US"},
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, "en-US"},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR@euro"}, {"LANG", "de_DE"}}, "fr_FR"},
      {{{"LC_ALL", "ja_JP.eucJP"}, {"LANG", "de_DE"}}, "ja_JP"},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(currentLocaleFromEnvironment(get), c.expected);
  }
}

TEST(PocketSphinxService, StreamsPartialResultsAndAFinalResultOfARecording) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  const std::string id = "sense_and_sensibility_01_austen_64kb-0870";
  auto reference = testing::librivoxTranscript(id);
  if (!reference) GTEST_SKIP() << "pocketsphinx-testdata not installed";
  const AudioFileSamples audio = readAudioFileMono(testing::librivoxWav(id).string());
  ASSERT_EQ(audio.sampleRate, 16000);

  auto service = serviceAt(kDebianRoot);
  auto recognizer = service->recognizerForLocale("en-US");
  ASSERT_TRUE(recognizer && recognizer->isAvailable());
  Collector c;
  recognizer->setCallbackQueue(c.queue);
  auto request = service->makeRequest();
  request->setShouldReportPartialResults(true);
  auto task = recognizer->startTask(request, c.handler());
  for (size_t at = 0; at < audio.samples.size(); at += 320) {  // 20 ms buffers, as capture delivers them
    const size_t n = std::min<size_t>(320, audio.samples.size() - at);
    request->append(testing::makeMono16k(std::vector<float>(audio.samples.begin() + at, audio.samples.begin() + at + n)));
  }
  request->endAudio();
  ASSERT_TRUE(c.waitForEnd());
  // waitForEnd can return as soon as the final result is stored; draining lets callbacks queued
  // behind it run before the checks.
  c.queue->drain();
  std::lock_guard g(c.m);
  EXPECT_FALSE(c.offQueue);
  // front() is evaluated when the check fails, and then the vector is not empty.
  EXPECT_TRUE(c.errors.empty()) << c.errors.front().message;
  ASSERT_GE(c.results.size(), 3u) << "partial results while streaming";
  for (size_t i = 0; i + 1 < c.results.size(); ++i) {
    EXPECT_FALSE(c.results[i].isFinal);
    if (i > 0) { EXPECT_NE(c.results[i].text, c.results[i - 1].text) << "only changed partials"; }
  }
  ASSERT_TRUE(c.results.back().isFinal);
  const double overlap = testing::wordOverlap(c.results.back().text, *reference);
  std::printf("final: \"%s\"\nword overlap with the transcript: %.0f %%\n", c.results.back().text.c_str(),
              overlap * 100);
  EXPECT_GE(overlap, 0.6);
}

TEST(PocketSphinxService, AudioAppendedBeforeTheTaskIsKeptAndSixteenBitIsTaken) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  const std::string id = "sense_and_sensibility_01_austen_64kb-0880";
  auto reference = testing::librivoxTranscript(id);
  if (!reference) GTEST_SKIP() << "pocketsphinx-testdata not installed";
  const AudioFileSamples audio = readAudioFileMono(testing::librivoxWav(id).string());
  auto service = serviceAt(kDebianRoot);
  auto recognizer = service->recognizerForLocale("en-US");
  Collector c;
  recognizer->setCallbackQueue(c.queue);
  auto request = service->makeRequest();  // partial results off
  // The whole recording goes in as one buffer, and the end is marked before a task exists, so the
  // request has to hold both until startTask.
  request->append(int16Buffer(audio.samples, 16000));
  request->endAudio();
  auto task = recognizer->startTask(request, c.handler());
  ASSERT_TRUE(c.waitForEnd());
  c.queue->drain();
  std::lock_guard g(c.m);
  ASSERT_EQ(c.results.size(), 1u);
  EXPECT_TRUE(c.results[0].isFinal);
  EXPECT_GE(testing::wordOverlap(c.results[0].text, *reference), 0.6) << c.results[0].text;
}

// One recognizer serves the rows in turn, each with a new queue and request, so a task that ended
// in an error must not spoil the next.
TEST(PocketSphinxService, SilenceCancellationAndUnsupportedAudioEndWithTheirErrors) {
  if (!haveModel()) GTEST_SKIP() << "pocketsphinx-en-us not installed";
  auto service = serviceAt(kDebianRoot);
  auto recognizer = service->recognizerForLocale("en-US");
  struct Case {
    const char* name;
    std::function<void(SpeechRecognitionRequest&, SpeechRecognitionTask&)> drive;
    int64_t code;
  };
  const std::vector<Case> cases{
      {"silence, then end of audio",
       [](SpeechRecognitionRequest& r, SpeechRecognitionTask&) {
         r.append(testing::makeMono16k(std::vector<float>(16000, 0.0f)));
         r.endAudio();
       },
       SpeechErrors::noSpeech},
      {"end of audio at once", [](SpeechRecognitionRequest& r, SpeechRecognitionTask&) { r.endAudio(); },
       SpeechErrors::noSpeech},
      {"cancel while audio flows, then more audio and end",
       [](SpeechRecognitionRequest& r, SpeechRecognitionTask& t) {
         // Audio after the cancel and a second cancel must add neither a final result nor another
         // error.
         r.append(testing::makeMono16k(std::vector<float>(8000, 0.01f)));
         t.cancel();
         r.append(testing::makeMono16k(std::vector<float>(8000, 0.01f)));
         r.endAudio();
         t.cancel();
       },
       SpeechErrors::cancelled},
      {"44.1 kHz audio", [](SpeechRecognitionRequest& r, SpeechRecognitionTask&) {
         // No endAudio here: the wrong rate alone has to end the task.
         r.append(testing::makeFloatBuffer(std::vector<float>(4410, 0.0f), 44100, 1));
       },
       SpeechErrors::unsupportedAudio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collector col;
    recognizer->setCallbackQueue(col.queue);
    auto request = service->makeRequest();
    request->setShouldReportPartialResults(true);
    auto task = recognizer->startTask(request, col.handler());
    c.drive(*request, *task);
    ASSERT_TRUE(col.waitForEnd());
    // A second callback could still be on its way; the pause gives it time to be queued, and the
    // drain lets it run before the errors are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    col.queue->drain();
    std::lock_guard g(col.m);
    ASSERT_EQ(col.errors.size(), 1u) << "one error, nothing after it";
    EXPECT_EQ(col.errors[0].domain, SpeechErrors::domain);
    EXPECT_EQ(col.errors[0].code, c.code);
    EXPECT_TRUE(col.results.empty() || !col.results.back().isFinal);
  }
}

}  // namespace
}  // namespace brintle::platform

// A model check started by a test is this program again: it notes itself in
// the file kCheckLogVariable names (its parent, how it was started, its
// image), then runs the check, which ends the process.
int main(int argc, char** argv) {
  const char* log = std::getenv(brintle::platform::kCheckLogVariable);
  // Both variables are needed, so an ordinary run of the tests, with neither of them set, logs
  // nothing.
  if (log && std::getenv(brintle::platform::kModelCheckVariable)) {
    std::error_code ec;
    // Appending keeps the lines of earlier checks, and the temporary stream is flushed and closed
    // at the end of this statement, before the check ends the process.
    std::ofstream(log, std::ios::app) << "parent=" << getppid() << " argv0=" << argv[0] << " argc=" << argc
                                      << " exe=" << std::filesystem::read_symlink("/proc/self/exe", ec).string()
                                      << "\n";
  }
  // Has to come before the test framework starts, so that the arguments reach the check untouched
  // and a check process runs no tests. In an ordinary run it returns and the tests follow.
  brintle::platform::runPocketSphinxModelCheckIfAsked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
