// PulseCaptureSession: CaptureSession as one PulseAudio record stream on one
// source, over a connection of its own.
//
// - openInput connects to the server and checks that the source exists
//   (throws std::runtime_error with the Pulse error text otherwise).
// - attachOutput creates the record stream in the requested format (the
//   server converts to it: the fast path); with `keepSourceFormat` the
//   stream takes the source's own format, rate and channels instead, as a
//   server that cannot convert would deliver.
// - startRunning connects the stream with a small fragment (low latency) and
//   waits until it records or fails.
// - Each fragment the server delivers becomes one SampleBuffer (its actual
//   format; interleaved; mono is reported non-interleaved) posted to the
//   queue in capture order. Holes in the stream are skipped.
// - A context or stream failure while running (server gone, source
//   removed) calls the runtime-error handler once, with the Pulse error text,
//   on a thread of its own (never the loop thread).
// - teardown disconnects, stops the loop and drops the callbacks; after it
//   returns no new buffer is posted and the handler is never called. It waits
//   for a handler call in progress unless called from that handler.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_services.h"

namespace brintle::platform::pulse {

struct PulseCaptureOptions {
  bool keepSourceFormat = false;
  unsigned fragmentMilliseconds = 20;
};

class PulseCaptureSession final : public CaptureSession {
 public:
  explicit PulseCaptureSession(PulseCaptureOptions options = {});
  ~PulseCaptureSession() override;
  PulseCaptureSession(const PulseCaptureSession&) = delete;
  PulseCaptureSession& operator=(const PulseCaptureSession&) = delete;

  void openInput(const CaptureDevice& device) override;
  bool attachOutput(const StreamDescription& format, std::shared_ptr<runtime::SerialQueue> queue,
                    std::function<void(const SampleBuffer&)> onBuffer) override;
  void setRuntimeErrorHandler(std::function<void(std::optional<std::string>)> handler) override;
  void startRunning() override;
  bool isRunning() override;
  void teardown() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brintle::platform::pulse
