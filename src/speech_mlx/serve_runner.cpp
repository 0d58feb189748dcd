// The serve command loop: JSON commands in, one streaming session at a time.
#include "speech_mlx/serve_runner.h"

#include "asr/recognizer.h"
#include "audio/capture_converter.h"
#include "protocol/events.h"
#include "runtime/json_input.h"
#include "runtime/json_output.h"
#include "runtime/unicode.h"

namespace brintle::speech_mlx {

namespace {

using session::QwenStreamingSession;

// A command line as far as the loop needs it: only the top-level members, and
// only text values count. Nested arrays and objects are checked and dropped
// while parsing, so a huge nested value costs no memory, and a line costs time
// linear in its length.
std::optional<runtime::Json> parseCommand(const std::string& text) {
  runtime::JsonReadLimits limits;
  // Depth 1 keeps the command object's own members, which are the only ones textMember looks up.
  limits.keepDepth = 1;
  std::optional<runtime::Json> j = runtime::tryReadJson(text, limits);
  // Valid JSON that is not an object, such as 42 or [1], is refused here, so textMember can rely
  // on having an object to search.
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// A missing member and one of another type give the same answer: {"type":5} counts as having no
// type, and handleLine skips the line.
std::optional<std::string> textMember(const runtime::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it and plain new is used. Shared
// ownership is required: finishCallback calls weak_from_this, which yields an empty pointer for an
// object no shared_ptr owns.
std::shared_ptr<QwenServeRunner> QwenServeRunner::create(std::shared_ptr<asr::SpeechRecognizer> model,
                                                         std::optional<std::string> hotwords,
                                                         std::shared_ptr<runtime::SerialQueue> decodeQueue,
                                                         ServeRunnerDependencies dependencies) {
  return std::shared_ptr<QwenServeRunner>(
      new QwenServeRunner(std::move(model), std::move(hotwords), std::move(decodeQueue), std::move(dependencies)));
}

QwenServeRunner::QwenServeRunner(std::shared_ptr<asr::SpeechRecognizer> model, std::optional<std::string> hotwords,
                                 std::shared_ptr<runtime::SerialQueue> decodeQueue,
                                 ServeRunnerDependencies dependencies)
    : model_(std::move(model)),
      hotwords_(std::move(hotwords)),
      decodeQueue_(std::move(decodeQueue)),
      deps_(std::move(dependencies)) {}

// Hands out a copy taken under the lock, so the session stays alive for the caller even if a
// finish callback clears activeSession_ a moment later.
std::shared_ptr<QwenStreamingSession> QwenServeRunner::activeSession() const {
  std::lock_guard<std::mutex> g(sessionLock_);
  return activeSession_;
}

// End of input shuts down from here. When handleLine returns false, shutdown has already been
// called, so it must not be called again: a second call takes the exit-at-once branch.
int QwenServeRunner::run(runtime::LineReader& input) {
  for (;;) {
    std::optional<std::string> line = input.readLine();
    if (!line) {
      shutdown();
      return 0;
    }
    if (!handleLine(*line)) return 0;
  }
}

// Blank lines, malformed JSON, a missing type and an unknown type all return true without any
// output, so a bad line never ends the loop.
bool QwenServeRunner::handleLine(std::string_view rawLine) {
  const std::string line = runtime::trimWhitespaceAndNewlines(rawLine);
  if (line.empty()) return true;
  std::optional<runtime::Json> command = parseCommand(line);
  if (!command) return true;
  std::optional<std::string> type = textMember(*command, protocol::key::type);
  if (!type) return true;

  if (*type == protocol::command::prefillReset) {
    prefilledPcm_.clear();
  } else if (*type == protocol::command::prefillPcm) {
    if (auto data = textMember(*command, protocol::key::data)) appendPrefill(audio::decodePcm16Base64(*data));
  } else if (*type == protocol::command::start) {
    return startCaptureSession(textMember(*command, protocol::key::locale),
                               textMember(*command, protocol::key::device));
  } else if (*type == protocol::command::startPcm) {
    return startPcmSession(textMember(*command, protocol::key::locale));
  } else if (*type == protocol::command::pcm) {
    // Samples that arrive while no session is registered are dropped; they do not go to the
    // prefill buffer, which only the prefill command fills.
    std::shared_ptr<QwenStreamingSession> active = activeSession();
    auto data = textMember(*command, protocol::key::data);
    if (data && active) {
      active->enqueuePcm(audio::decodePcm16Base64(*data));
    }
  } else if (*type == protocol::command::stop || *type == protocol::command::abort) {
    // An abort also discards the prefill, while a stop keeps it for the next capture session.
    // Neither waits here: the loop goes on reading, and the next start command does the waiting.
    const bool abort = *type == protocol::command::abort;
    if (abort) prefilledPcm_.clear();
    if (auto active = activeSession()) active->stop(abort);
  } else if (*type == protocol::command::shutdown) {
    prefilledPcm_.clear();
    shutdown();
    return false;
  }
  return true;
}

void QwenServeRunner::appendPrefill(const std::vector<float>& samples) {
  if (samples.empty()) return;
  prefilledPcm_.insert(prefilledPcm_.end(), samples.begin(), samples.end());
  // Keeps the newest samples. With 479000 buffered and 2000 added, the size is 481000, the excess
  // is 1000, and the oldest 1000 are erased from the front.
  if (static_cast<int64_t>(prefilledPcm_.size()) > maxPrefillSamples) {
    const size_t excess = prefilledPcm_.size() - static_cast<size_t>(maxPrefillSamples);
    prefilledPcm_.erase(prefilledPcm_.begin(), prefilledPcm_.begin() + static_cast<ptrdiff_t>(excess));
  }
}

// Works on its own reference with sessionLock_ already released, because the finish callback of
// the session being awaited takes that same lock.
void QwenServeRunner::abortAndAwaitActiveSession() {
  std::shared_ptr<QwenStreamingSession> previous = activeSession();
  if (!previous) return;
  previous->stop(true);
  previous->waitUntilDone();
}

std::shared_ptr<QwenStreamingSession> QwenServeRunner::makeSession() {
  // The recognizer stays loaded when a session finishes, since the next session uses it again;
  // shutdown is what releases it.
  return QwenStreamingSession::create(model_, hotwords_, decodeQueue_, /*unloadOnFinish=*/false,
                                      deps_.sessionPlatform);
}

// The flag test and the store share one critical section. So either shutdown finds the session in
// activeSession_ and stops it, or this method sees shuttingDown_ and the session is never started.
bool QwenServeRunner::registerSession(const std::shared_ptr<QwenStreamingSession>& session) {
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    if (!shuttingDown_) {
      activeSession_ = session;
      return true;
    }
  }
  // The inner block has ended by now because shutdown locks the same non-recursive mutex. With
  // shuttingDown_ set, this call goes straight to the exit function.
  shutdown();
  return false;
}

std::function<void()> QwenServeRunner::finishCallback(const std::shared_ptr<QwenStreamingSession>& session) {
  std::weak_ptr<QwenServeRunner> weakRunner = weak_from_this();
  std::weak_ptr<QwenStreamingSession> weakSession = session;
  return [weakRunner, weakSession] {
    auto runner = weakRunner.lock();
    auto finished = weakSession.lock();
    if (!runner || !finished) return;
    std::shared_ptr<QwenStreamingSession> released;  // dropped after the lock is released
    std::lock_guard<std::mutex> g(runner->sessionLock_);
    if (runner->activeSession_.get() == finished.get()) released = std::move(runner->activeSession_);
  };
}

bool QwenServeRunner::startCaptureSession(const std::optional<std::string>& locale,
                                          const std::optional<std::string>& device) {
  // The previous session ends first, even if the microphone is then refused, so two sessions never
  // share the recognizer.
  abortAndAwaitActiveSession();
  std::vector<float> initialSamples = std::move(prefilledPcm_);
  // A moved-from vector has an unspecified state, so it is cleared explicitly. The prefill is used
  // up here whatever the outcome: a denied start loses it too.
  prefilledPcm_.clear();

  const platform::MicAuthorization status =
      deps_.requestMic ? deps_.requestMic() : platform::MicAuthorization::NotDetermined;
  // A missing requestMic counts as NotDetermined and is refused like a denial. The end event
  // closes the attempt for the host, and the loop carries on.
  if (status != platform::MicAuthorization::Authorized) {
    runtime::emitJson(protocol::micDeniedEvent());
    runtime::emitJson(protocol::endEvent());
    return true;
  }

  std::shared_ptr<QwenStreamingSession> session = makeSession();
  if (!registerSession(session)) return false;
  (void)session->start(locale, device, /*emitEndOnStartFailure=*/true, initialSamples, finishCallback(session));
  return true;
}

bool QwenServeRunner::startPcmSession(const std::optional<std::string>& locale) {
  // Prefill is meant for capture sessions only, so a PCM session discards it instead of leaving it
  // for a later start.
  prefilledPcm_.clear();
  abortAndAwaitActiveSession();
  std::shared_ptr<QwenStreamingSession> session = makeSession();
  if (!registerSession(session)) return false;
  (void)session->startPcm(locale, finishCallback(session));
  return true;
}

void QwenServeRunner::shutdown() {
  std::shared_ptr<QwenStreamingSession> active;
  {
    std::lock_guard<std::mutex> g(sessionLock_);
    if (shuttingDown_) {
      // A second request (a signal during a shutdown, say) ends at once.
      if (deps_.exitProcess) deps_.exitProcess(0);
      return;
    }
    // Set in the same critical section that copies activeSession_, so no session can be registered
    // after the copy and be missed by the stop below.
    shuttingDown_ = true;
    active = activeSession_;
  }
  if (active) {
    active->stop(true);
    active->waitUntilDone();
  }
  // Runs after the session is done, on the queue the model was loaded on. Exceptions are swallowed
  // so that a failed release cannot keep the process from reaching the exit function.
  decodeQueue_->sync([this] {
    try {
      asr::releaseRecognizer(*model_);
    } catch (...) {
    }
  });
  if (deps_.exitProcess) deps_.exitProcess(0);
}

}  // namespace brintle::speech_mlx
