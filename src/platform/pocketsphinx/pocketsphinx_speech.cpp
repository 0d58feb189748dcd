#include "platform/pocketsphinx/pocketsphinx_speech.h"

#include <fcntl.h>
#include <pthread.h>
#include <pocketsphinx.h>
#include <signal.h>
#include <sphinxbase/err.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/diagnostics.h"
#include "runtime/regular_file.h"
#include "runtime/serial_queue.h"

namespace brintle::platform {

namespace fs = std::filesystem;

namespace {

constexpr double kModelRate = 16000.0;
// Partial hypotheses are looked at after at least this much new audio.
constexpr size_t kPartialEverySamples = 1600;
// ... and only after this much while the decoder is behind (more than a slice
// still queued): a partial hypothesis costs a search through everything
// decoded so far, time a busy machine needs for catching up.
constexpr size_t kPartialEverySamplesBehind = 16000;
// Most audio decoded in one step of the callback queue (0.2 s).
constexpr size_t kSliceSamples = 3200;

std::string comparisonKey(std::string_view s) {
  std::string k(s);
  for (char& c : k) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first of the candidate files that exists.
std::optional<fs::path> firstFile(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (isFile(dir / n)) return dir / n;
  return std::nullopt;
}

// Model directory names under the root, in directory order. Empty when the
// root is missing, not a directory or unreadable.
std::vector<std::string> modelNames(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (isFile(it->path() / name / "mdef")) names.push_back(name);
  }
  return names;
}

// Largest model files taken: the acoustic model's parts, the pronunciation
// dictionary and the language model. Installed models are far below.
constexpr uintmax_t kMaxAcousticFileBytes = 256u << 20;
constexpr uintmax_t kMaxDictionaryBytes = 256u << 20;
constexpr uintmax_t kMaxLanguageModelBytes = uintmax_t{2} << 30;
// Address space a decoder probe may take for its data.
constexpr rlim_t kProbeDataBytes = rlim_t{4} << 30;
// Exit status of a probe that the decoder library ended with exit().
constexpr int kProbeLibraryExit = 121;
// Exit status of a probe whose process image could not be started.
constexpr int kProbeNotStarted = 127;

// Why the file at `path` cannot be given to the decoder library, or nothing:
// it must be a regular file (checked on an open descriptor, which never
// blocks, so a FIFO or a device is refused at once) of at most `limit` bytes.
std::optional<std::string> fileProblem(const fs::path& path, uintmax_t limit) {
  try {
    const int fd = runtime::openRegularFile(path);
    struct stat st {};
    const int r = fstat(fd, &st);
    close(fd);
    if (r != 0) return path.string() + ": cannot be read";
    if (static_cast<uintmax_t>(st.st_size) > limit) return path.string() + ": larger than " + std::to_string(limit) + " bytes";
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::invalid_argument) return path.string() + ": not a regular file";
    return path.string() + ": " + e.code().message();
  }
  return std::nullopt;
}

// The files a decoder is made from.
struct ModelFiles {
  fs::path acousticModel;  // the folder
  fs::path languageModel;
  fs::path dictionary;
};

// Log output is process-wide in sphinxbase: set once.
void configureLogging(bool debug) {
  static std::once_flag once;
  std::call_once(once, [debug] { err_set_logfp(debug ? stderr : nullptr); });
}

ps_decoder_t* loadDecoder(const ModelFiles& files) {
  // No flat-lexicon second pass: it re-decodes the whole utterance at its
  // end, which delays the final result by 0.5-1.5 s for no better words.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-lm",
                                 files.languageModel.c_str(), "-dict", files.dictionary.c_str(), "-fwdflat", "no",
                                 static_cast<char*>(nullptr));
  if (!config) return nullptr;
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  return ps;
}

// Set while the model check loads its decoder: an exit() by the library then
// ends the check at once with kProbeLibraryExit.
std::atomic<bool> g_checkLoading{false};

// Tries the model in a process of its own: the decoder library ends the
// process on some damaged models (and may crash or run away on others), so a
// model is first tried where that harms nothing. True when it loaded there;
// otherwise `why` says how that process ended.
//
// The check is a fresh process image, not just a fork: this process runs
// threads (audio, queues, the signal watcher), and a fork copies only the
// forking thread, with every lock another thread held at that moment (the
// allocator's, stdio's, the sanitizer runtime's) locked for ever. Such a
// child may only make async-signal-safe calls, so it re-executes this very
// program (/proc/self/exe) at once, with the model's files as arguments and
// kModelCheckVariable naming this process; the program's main() hands that
// to runPocketSphinxModelCheckIfAsked before anything else. A variable, not
// a command word: no word of the program changes meaning, and a variable
// left in some environment asks for nothing (it must name the parent).
// Everything the child uses is prepared before the fork.
bool probeInChild(const ModelFiles& files, bool debugLogging, std::chrono::milliseconds limit, std::string& why) {
  std::vector<std::string> args{"/proc/self/exe", debugLogging ? "1" : "0", files.acousticModel.string(),
                                files.languageModel.string(), files.dictionary.string()};
  const std::string marker = std::string(kModelCheckVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind(marker, 0) != 0) env.emplace_back(*e);
  env.push_back(marker + std::to_string(getpid()));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer maps terabytes of shadow memory
  const rlimit data{kProbeDataBytes, kProbeDataBytes};
#endif
  const rlim_t cpu = static_cast<rlim_t>(std::max<int64_t>(limit.count() / 1000, 1));
  const rlimit cpuLimit{cpu, cpu};
  sigset_t none;
  sigemptyset(&none);

  const pid_t pid = fork();
  if (pid < 0) {
    why = std::string("probe not started: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Async-signal-safe calls only (system calls) until the exec: default
    // signals, nothing to read or write on the standard streams of the
    // protocol, bounded memory and CPU time, and never outliving the thread
    // that waits for it. All of it is kept across the exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kProbeNotStarted);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
    }
#if !defined(__SANITIZE_ADDRESS__)
    setrlimit(RLIMIT_DATA, &data);
#endif
    setrlimit(RLIMIT_CPU, &cpuLimit);
    execve(argv[0], argv.data(), envp.data());
    _exit(kProbeNotStarted);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      why = "probe lost";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      why = "loading did not finish within " + std::to_string(limit.count() / 1000) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status)) {
    why = std::string("the decoder crashed loading it (") + strsignal(WTERMSIG(status)) + ")";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kProbeLibraryExit) {
    why = "the decoder library gave up loading it";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kProbeNotStarted) {
    why = "the model check could not be started";
  } else {
    why = "the decoder did not initialise";
  }
  return false;
}

// Models that loaded in a trial are recorded for the user's login session, so
// that later runs skip the trial: one empty file per model state under
// $XDG_RUNTIME_DIR/brintle-speech/ (a folder only the user can reach, emptied
// at logout), named by a hash of every model file's path, device, inode,
// size, modification and change times. Any change to a file (the change time
// cannot be set back) makes a new state that is tried again. Without a
// private runtime folder nothing is recorded.
class TrialRecords {
 public:
  explicit TrialRecords(const std::function<std::optional<std::string>(const char*)>& getenv) {
    const std::optional<std::string> runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty() || (*runtime)[0] != '/') return;
    if (!privateDirectory(*runtime, false)) return;
    const fs::path dir = fs::path(*runtime) / "brintle-speech";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (privateDirectory(dir, true)) dir_ = dir;
  }

  // The record of the state of these files; none when it cannot be kept.
  std::optional<fs::path> recordFor(const std::vector<fs::path>& files) const {
    if (!dir_) return std::nullopt;
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    auto mix = [&](const void* data, size_t n) {
      const auto* p = static_cast<const unsigned char*>(data);
      for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    };
    for (const fs::path& f : files) {
      struct stat st {};
      if (stat(f.c_str(), &st) != 0) return std::nullopt;
      const std::string name = f.string();
      mix(name.data(), name.size() + 1);
      const int64_t fields[] = {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
      mix(fields, sizeof fields);
    }
    char name[40];
    std::snprintf(name, sizeof name, "model-%016llx", static_cast<unsigned long long>(hash));
    return *dir_ / name;
  }
  static bool has(const fs::path& record) {
    struct stat st {};
    return lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  }
  static void add(const fs::path& record) {
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }

 private:
  // A real folder (no link) of this user that nobody else can write (nor,
  // with `closed`, enter).
  static bool privateDirectory(const fs::path& dir, bool closed) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return (st.st_mode & (closed ? 077 : 022)) == 0;
  }
  std::optional<fs::path> dir_;
};

struct DecoderDeleter {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};

class PsTask;

// Audio for one task: converted to 16-bit samples on the appending thread,
// handed to the task once one is attached.
class PsRequest : public SpeechRecognitionRequest {
 public:
  void setShouldReportPartialResults(bool on) override { partial_ = on; }
  void setAddsPunctuation(bool) override {}  // PocketSphinx writes words without punctuation
  void append(const SampleBuffer& buffer) override;
  void endAudio() override;

  bool reportsPartialResults() const { return partial_; }
  void attach(const std::shared_ptr<PsTask>& task);

 private:
  // Converted samples, or the reason the buffer cannot be taken.
  static std::vector<int16_t> convert(const SampleBuffer& buffer, std::optional<std::string>& problem);

  std::atomic<bool> partial_{false};
  std::mutex m_;  // taken before a task's lock, never after
  std::weak_ptr<PsTask> task_;
  bool attached_ = false;
  std::vector<int16_t> pending_;
  std::optional<std::string> pendingProblem_;
  bool ended_ = false;
};

class PsRecognizer : public SpeechRecognizer, public std::enable_shared_from_this<PsRecognizer> {
 public:
  PsRecognizer(fs::path dir, std::string name, std::string identifier)
      : dir_(std::move(dir)), name_(std::move(name)), identifier_(std::move(identifier)) {}

  // Available when the model's files are sound and a decoder loads from them
  // (tried once, in a child process).
  bool isAvailable() override {
    std::lock_guard g(checkMutex_);
    if (!checked_) {
      checked_ = true;
      std::string why;
      std::optional<fs::path> record;
      if (auto problem = modelProblem()) {
        why = *problem;
      } else if (record = records_ ? records_->recordFor(modelFiles()) : std::nullopt; record && TrialRecords::has(*record)) {
        usable_ = true;
      } else if (const auto files = modelFilesForDecoder(); files && probeInChild(*files, debugLogging_, probeLimit_, why)) {
        usable_ = true;
        if (record) TrialRecords::add(*record);
      }
      if (!usable_) runtime::writeDiagnosticLine("speech model " + identifier_ + " unusable: " + why);
    }
    return usable_;
  }
  bool prepare() override { return decoder() != nullptr; }
  std::string localeIdentifier() override { return identifier_; }
  void setCallbackQueue(std::shared_ptr<runtime::SerialQueue> queue) override {
    std::lock_guard g(m_);
    queue_ = std::move(queue);
  }
  std::shared_ptr<SpeechRecognitionTask> startTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                   SpeechResultHandler handler) override;

  std::shared_ptr<runtime::SerialQueue> queue() {
    std::lock_guard g(m_);
    if (!queue_) queue_ = std::make_shared<runtime::SerialQueue>("com.brintle.speech.pocketsphinx");
    return queue_;
  }
  // The decoder, initialised on first call once the model has proven usable;
  // null when it cannot be.
  ps_decoder_t* decoder() {
    if (!isAvailable()) return nullptr;
    std::lock_guard g(m_);
    if (!triedInit_) {
      triedInit_ = true;
      decoder_.reset(makeDecoder());
    }
    return decoder_.get();
  }

  void setProbeLimit(std::chrono::milliseconds limit) { probeLimit_ = limit; }
  void setDebugLogging(bool on) { debugLogging_ = on; }
  void setTrialRecords(std::shared_ptr<const TrialRecords> records) { records_ = std::move(records); }

 private:
  fs::path hmmDir() const { return dir_ / name_; }
  std::optional<fs::path> languageModel() const {
    return firstFile(dir_, {name_ + ".lm.bin", name_ + ".lm", name_ + ".lm.DMP"});
  }
  std::optional<fs::path> dictionary() const { return firstFile(dir_, {"cmudict-" + name_ + ".dict", name_ + ".dict"}); }

  // What makes the model unusable before the library reads it: a missing
  // part, or a file (any file of the acoustic model's folder, the dictionary,
  // the language model) that is not a regular file or is too large.
  std::optional<std::string> modelProblem() const {
    const auto lm = languageModel();
    const auto dict = dictionary();
    if (!lm) return "no language model in " + dir_.string();
    if (!dict) return "no pronunciation dictionary in " + dir_.string();
    for (const char* required : {"mdef", "means", "variances", "transition_matrices"}) {
      std::error_code ec;
      if (!fs::exists(hmmDir() / required, ec)) return (hmmDir() / required).string() + ": missing";
    }
    std::error_code ec;
    for (fs::directory_iterator it(hmmDir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      if (auto p = fileProblem(it->path(), kMaxAcousticFileBytes)) return p;
    }
    if (ec) return hmmDir().string() + ": " + ec.message();
    if (auto p = fileProblem(*dict, kMaxDictionaryBytes)) return p;
    if (auto p = fileProblem(*lm, kMaxLanguageModelBytes)) return p;
    return std::nullopt;
  }

  // Every file the decoder reads (after modelProblem found them sound).
  std::vector<fs::path> modelFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(hmmDir(), ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    if (auto lm = languageModel()) files.push_back(*lm);
    if (auto dict = dictionary()) files.push_back(*dict);
    return files;
  }

  std::optional<ModelFiles> modelFilesForDecoder() const {
    const auto lm = languageModel();
    const auto dict = dictionary();
    if (!lm || !dict) return std::nullopt;
    return ModelFiles{hmmDir(), *lm, *dict};
  }
  ps_decoder_t* makeDecoder() const {
    const auto files = modelFilesForDecoder();
    return files ? loadDecoder(*files) : nullptr;
  }

  const fs::path dir_;
  const std::string name_;
  const std::string identifier_;
  std::chrono::milliseconds probeLimit_{45000};
  bool debugLogging_ = false;
  std::shared_ptr<const TrialRecords> records_;
  std::mutex checkMutex_;
  bool checked_ = false;
  bool usable_ = false;
  std::mutex m_;
  std::shared_ptr<runtime::SerialQueue> queue_;
  bool triedInit_ = false;
  std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder_;
};

// One utterance on the recognizer's decoder. Audio and the end mark are
// queued under `m_`; the decoding itself runs on the callback queue, which is
// also where the handler is called.
class PsTask : public SpeechRecognitionTask, public std::enable_shared_from_this<PsTask> {
 public:
  PsTask(std::shared_ptr<PsRecognizer> recognizer, bool partialResults, SpeechResultHandler handler)
      : recognizer_(std::move(recognizer)),
        queue_(recognizer_->queue()),
        partialResults_(partialResults),
        handler_(std::move(handler)) {}

  void feed(const std::vector<int16_t>& samples, const std::optional<std::string>& problem) {
    std::lock_guard g(m_);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    if (problem && !problem_) problem_ = problem;
    scheduleLocked();
  }
  void end() {
    std::lock_guard g(m_);
    endRequested_ = true;
    scheduleLocked();
  }
  void cancel() override {
    cancelled_ = true;
    std::lock_guard g(m_);
    scheduleLocked();
  }
  void start() {
    std::lock_guard g(m_);
    scheduleLocked();
  }
  std::optional<SpeechTaskProgress> progress() override {
    SpeechTaskProgress p{decoded_.load(), takenIn_.load(), 0};
    // The decoding thread's processor time: it moves while the decoder works
    // on a step that reports nothing else (loading, the end of the utterance).
    if (haveWorkClock_.load()) {
      timespec ts{};
      if (clock_gettime(workClock_, &ts) == 0)
        p.workNanoseconds = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    return p;
  }

 private:
  void scheduleLocked() {
    if (scheduled_) return;
    scheduled_ = true;
    queue_->async([self = shared_from_this()] { self->process(); });
  }

  // On the callback queue.
  void process() {
    if (!haveWorkClock_.load() && pthread_getcpuclockid(pthread_self(), &workClock_) == 0) haveWorkClock_ = true;
    std::vector<int16_t> samples;
    bool end;
    bool behind;
    std::optional<std::string> problem;
    {
      // A backlog is decoded a slice at a time, so partial results and a
      // cancellation are looked at between slices.
      std::lock_guard g(m_);
      scheduled_ = false;
      const size_t take = std::min(pending_.size(), kSliceSamples);
      samples.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
      end = endRequested_ && pending_.empty();
      problem = problem_;
      behind = pending_.size() > kSliceSamples;
      if (!pending_.empty()) scheduleLocked();
    }
    if (done_) return;
    ps_decoder_t* ps = recognizer_->decoder();
    if (cancelled_) {
      if (ps && inUtterance_) ps_end_utt(ps);
      return finishWith(std::nullopt, SpeechErrors::make(SpeechErrors::cancelled, "Recognition request was canceled"));
    }
    if (!ps) {
      return finishWith(std::nullopt, SpeechErrors::make(SpeechErrors::decoderFailed,
                                                         "Speech recognizer for " + recognizer_->localeIdentifier() +
                                                             " could not be initialised"));
    }
    if (problem) {
      if (inUtterance_) ps_end_utt(ps);
      return finishWith(std::nullopt, SpeechErrors::make(SpeechErrors::unsupportedAudio, *problem));
    }
    if (!inUtterance_) {
      if (ps_start_utt(ps) < 0) {
        return finishWith(std::nullopt, SpeechErrors::make(SpeechErrors::decoderFailed, "Utterance did not start"));
      }
      inUtterance_ = true;
    }
    if (!samples.empty()) {
      if (ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) < 0) {
        ps_end_utt(ps);
        return finishWith(std::nullopt, SpeechErrors::make(SpeechErrors::decoderFailed, "Audio could not be decoded"));
      }
      sinceHypothesis_ += samples.size();
      decoded_ += samples.size();
    }
    if (end) {
      takenIn_ = true;
      ps_end_utt(ps);
      inUtterance_ = false;
      const std::string text = hypothesis(ps);
      if (cancelled_) {  // cancelled while the last audio was decoded
        return finishWith(std::nullopt,
                          SpeechErrors::make(SpeechErrors::cancelled, "Recognition request was canceled"));
      }
      if (text.empty()) return finishWith(std::nullopt, SpeechErrors::make(SpeechErrors::noSpeech, "No speech detected"));
      return finishWith(SpeechResult{text, true}, std::nullopt);
    }
    if (partialResults_ && sinceHypothesis_ >= (behind ? kPartialEverySamplesBehind : kPartialEverySamples)) {
      sinceHypothesis_ = 0;
      const std::string text = hypothesis(ps);
      if (!text.empty() && text != lastPartial_ && !cancelled_) {
        lastPartial_ = text;
        handler_(SpeechResult{text, false}, std::nullopt);
      }
    }
  }

  static std::string hypothesis(ps_decoder_t* ps) {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    return hyp ? std::string(hyp) : std::string();
  }

  void finishWith(const std::optional<SpeechResult>& result, const std::optional<SpeechError>& error) {
    done_ = true;
    SpeechResultHandler handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(result, error);
  }

  const std::shared_ptr<PsRecognizer> recognizer_;
  const std::shared_ptr<runtime::SerialQueue> queue_;
  const bool partialResults_;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> decoded_{0};
  std::atomic<bool> takenIn_{false};
  clockid_t workClock_{};  // written once, before haveWorkClock_ is set
  std::atomic<bool> haveWorkClock_{false};

  std::mutex m_;
  std::vector<int16_t> pending_;
  std::optional<std::string> problem_;
  bool endRequested_ = false;
  bool scheduled_ = false;

  // Callback queue only.
  SpeechResultHandler handler_;
  bool done_ = false;
  bool inUtterance_ = false;
  size_t sinceHypothesis_ = 0;
  std::string lastPartial_;
};

std::vector<int16_t> PsRequest::convert(const SampleBuffer& buffer, std::optional<std::string>& problem) {
  std::vector<int16_t> out;
  if (!buffer.format || buffer.buffers.empty() || buffer.frameCount <= 0) return out;
  const StreamDescription& f = *buffer.format;
  if (std::fabs(f.sampleRate - kModelRate) > 1.0 || f.isBigEndian ||
      !(f.isFloat ? f.bitsPerChannel == 32 : f.bitsPerChannel == 16 || f.bitsPerChannel == 32)) {
    problem = "Unsupported audio format: " + std::to_string(f.sampleRate) + " Hz, " +
              std::to_string(f.bitsPerChannel) + "-bit " + (f.isFloat ? "float" : "integer");
    return out;
  }
  // The first channel: its own buffer when non-interleaved, every
  // channelsPerFrame-th sample otherwise.
  const size_t bytes = f.bitsPerChannel / 8;
  const size_t stride = f.isNonInterleaved ? 1 : std::max<uint32_t>(f.channelsPerFrame, 1);
  const std::vector<uint8_t>& data = buffer.buffers.front();
  const size_t frames = std::min(static_cast<size_t>(buffer.frameCount), data.size() / (bytes * stride));
  out.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    const uint8_t* p = data.data() + i * stride * bytes;
    if (f.isFloat) {
      float v;
      std::memcpy(&v, p, 4);
      const float scaled = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
      out[i] = static_cast<int16_t>(std::lrint(std::isnan(scaled) ? 0.0f : scaled));
    } else if (bytes == 2) {
      std::memcpy(&out[i], p, 2);
    } else {
      int32_t v;
      std::memcpy(&v, p, 4);
      out[i] = static_cast<int16_t>(v >> 16);
    }
  }
  return out;
}

void PsRequest::append(const SampleBuffer& buffer) {
  std::optional<std::string> problem;
  std::vector<int16_t> samples = convert(buffer, problem);
  if (samples.empty() && !problem) return;
  std::lock_guard g(m_);
  if (ended_) return;
  if (!attached_) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    if (problem && !pendingProblem_) pendingProblem_ = problem;
    return;
  }
  if (auto task = task_.lock()) task->feed(samples, problem);
}

void PsRequest::endAudio() {
  std::lock_guard g(m_);
  if (ended_) return;
  ended_ = true;
  if (!attached_) return;
  if (auto task = task_.lock()) task->end();
}

void PsRequest::attach(const std::shared_ptr<PsTask>& task) {
  std::lock_guard g(m_);
  if (attached_) return;  // one task per request
  attached_ = true;
  task_ = task;
  task->feed(pending_, pendingProblem_);
  pending_.clear();
  pending_.shrink_to_fit();
  if (ended_) task->end();
}

std::shared_ptr<SpeechRecognitionTask> PsRecognizer::startTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                               SpeechResultHandler handler) {
  auto ps = std::dynamic_pointer_cast<PsRequest>(request);
  auto task = std::make_shared<PsTask>(shared_from_this(), ps && ps->reportsPartialResults(), std::move(handler));
  if (ps) ps->attach(task);
  task->start();
  return task;
}

class PsService : public SpeechService {
 public:
  explicit PsService(PocketSphinxSettings settings) : settings_(std::move(settings)) {
    if (!settings_.getenv) {
      settings_.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      };
    }
    configureLogging(settings_.debugLogging);
    records_ = std::make_shared<const TrialRecords>(settings_.getenv);
  }

  SpeechAuthorization authorizationStatus() override {
    return modelNames(settings_.modelRoot).empty() ? SpeechAuthorization::Restricted : SpeechAuthorization::Authorized;
  }
  void requestAuthorization(std::function<void(SpeechAuthorization)> completion) override {
    completion(authorizationStatus());
  }
  std::vector<std::string> supportedLocales() override {
    std::vector<std::string> ids;
    for (const auto& n : modelNames(settings_.modelRoot)) ids.push_back(localeIdentifierForModelName(n));
    return ids;
  }
  std::shared_ptr<SpeechRecognizer> recognizerForLocale(const std::string& identifier) override {
    const std::string key = comparisonKey(identifier);
    for (const auto& n : modelNames(settings_.modelRoot)) {
      if (comparisonKey(n) == key) {
        auto r = std::make_shared<PsRecognizer>(settings_.modelRoot / n, n, localeIdentifierForModelName(n));
        r->setProbeLimit(settings_.probeLimit);
        r->setDebugLogging(settings_.debugLogging);
        r->setTrialRecords(records_);
        return r;
      }
    }
    return nullptr;
  }
  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override {
    return recognizerForLocale(currentLocaleIdentifier());
  }
  std::string currentLocaleIdentifier() override { return currentLocaleFromEnvironment(settings_.getenv); }
  std::shared_ptr<SpeechRecognitionRequest> makeRequest() override { return std::make_shared<PsRequest>(); }

 private:
  PocketSphinxSettings settings_;
  std::shared_ptr<const TrialRecords> records_;
};

}  // namespace

PocketSphinxSettings pocketSphinxSettingsFromEnvironment() {
  PocketSphinxSettings s;
  if (const char* root = std::getenv("BRINTLE_POCKETSPHINX_MODEL_ROOT"); root && *root) s.modelRoot = root;
  if (const char* debug = std::getenv("BRINTLE_POCKETSPHINX_DEBUG"); debug && *debug && std::strcmp(debug, "0") != 0)
    s.debugLogging = true;
  return s;
}

void runPocketSphinxModelCheckIfAsked(int argc, char** argv) {
  const char* asker = std::getenv(kModelCheckVariable);
  // Only the check process itself: the variable names its parent.
  if (!asker || std::to_string(getppid()) != asker) return;
  if (argc != 5) _exit(2);
  unsetenv(kModelCheckVariable);
  configureLogging(std::strcmp(argv[1], "1") == 0);
  std::atexit([] {
    if (g_checkLoading.load()) _exit(kProbeLibraryExit);
  });
  g_checkLoading = true;
  ps_decoder_t* ps = loadDecoder(ModelFiles{argv[2], argv[3], argv[4]});
  g_checkLoading = false;
  _exit(ps ? 0 : 2);  // nothing to tidy: the process ends here
}

std::shared_ptr<SpeechService> makePocketSphinxSpeechService(PocketSphinxSettings settings) {
  return std::make_shared<PsService>(std::move(settings));
}

std::string localeIdentifierForModelName(std::string_view name) {
  std::string out;
  size_t index = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("-_", start);
    if (end == std::string_view::npos) end = name.size();
    std::string part(name.substr(start, end - start));
    const bool alpha = std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalpha(c); });
    for (size_t i = 0; i < part.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(part[i]);
      const bool upper = index > 0 && alpha && (part.size() == 2 || (part.size() == 4 && i == 0));
      part[i] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    }
    if (index > 0) out.push_back('-');
    out += part;
    ++index;
    start = end + 1;
  }
  return out;
}

std::string currentLocaleFromEnvironment(const std::function<std::optional<std::string>(const char* name)>& getenv) {
  std::string value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> v = getenv(name);
    if (v && !v->empty()) {
      value = *v;
      break;
    }
  }
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return "en-US";
  return value;
}

}  // namespace brintle::platform
