// QwenServeRunner: the `serve` command loop. It keeps one loaded recognizer
// and reads JSON commands, one per line, that start, feed, stop and abort
// streaming sessions on it, one at a time, plus a prefill buffer of up to
// 480000 samples (30 s) that becomes the first audio of the next capture
// session. The process ends in `shutdown`: abort the running session, unload
// the model, exit 0. A second shutdown request exits at once.
//
// Threads: `run` (and so every command) executes on one thread; `shutdown`
// may also come from a signal handler thread; finish callbacks come from the
// decode queue (or from the loop thread for a failed start). `sessionLock_`
// guards `activeSession_` and `shuttingDown_` and is released before any
// session operation. `prefilledPcm_` belongs to the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/recognizer.h"
#include "runtime/line_reader.h"
#include "platform/audio_services.h"
#include "runtime/serial_queue.h"
#include "session/streaming_session.h"

namespace brintle::speech_mlx {

struct ServeRunnerDependencies {
  session::SessionPlatform sessionPlatform;
  // The microphone check made at each "start".
  std::function<platform::MicAuthorization()> requestMic;
  // Ends the process. The program's never returns; a test's may, and then
  // `shutdown` and `run` return instead.
  std::function<void(int status)> exitProcess;
};

class QwenServeRunner : public std::enable_shared_from_this<QwenServeRunner> {
 public:
  static constexpr int64_t maxPrefillSamples = 480000;

  static std::shared_ptr<QwenServeRunner> create(std::shared_ptr<asr::SpeechRecognizer> model,
                                                 std::optional<std::string> hotwords,
                                                 std::shared_ptr<runtime::SerialQueue> decodeQueue,
                                                 ServeRunnerDependencies dependencies);
  QwenServeRunner(const QwenServeRunner&) = delete;
  QwenServeRunner& operator=(const QwenServeRunner&) = delete;

  // Reads and carries out commands until the input ends (then shuts down) or
  // a "shutdown" command. Returns only when the exit function returned.
  int run(runtime::LineReader& input);

  // Carries out one input line. False once a shutdown ran (the loop ends).
  bool handleLine(std::string_view line);

  void shutdown();

  std::shared_ptr<session::QwenStreamingSession> activeSession() const;
  const std::vector<float>& prefilledPcm() const { return prefilledPcm_; }

  // The finish callback given to a session: it refers to the runner and the
  // session weakly and clears `activeSession` only when it is that very
  // session, so a late callback of an older session never clears a newer one.
  std::function<void()> finishCallback(const std::shared_ptr<session::QwenStreamingSession>& session);

 private:
  QwenServeRunner(std::shared_ptr<asr::SpeechRecognizer> model, std::optional<std::string> hotwords,
                  std::shared_ptr<runtime::SerialQueue> decodeQueue, ServeRunnerDependencies dependencies);

  bool startCaptureSession(const std::optional<std::string>& locale, const std::optional<std::string>& device);
  bool startPcmSession(const std::optional<std::string>& locale);
  void abortAndAwaitActiveSession();
  std::shared_ptr<session::QwenStreamingSession> makeSession();
  // False when the runner is shutting down (and shutdown has been called).
  bool registerSession(const std::shared_ptr<session::QwenStreamingSession>& session);
  void appendPrefill(const std::vector<float>& samples);

  const std::shared_ptr<asr::SpeechRecognizer> model_;
  const std::optional<std::string> hotwords_;
  const std::shared_ptr<runtime::SerialQueue> decodeQueue_;
  const ServeRunnerDependencies deps_;

  mutable std::mutex sessionLock_;
  std::shared_ptr<session::QwenStreamingSession> activeSession_;
  bool shuttingDown_ = false;

  std::vector<float> prefilledPcm_;
};

}  // namespace brintle::speech_mlx
