// PulseConnection: one client connection to the PulseAudio server on its own
// threaded main loop. The server is the one the environment and client
// configuration name (PULSE_SERVER, …); a server is never spawned.
//
// All pa_* calls on the context or its streams must happen with the loop
// locked (LoopLock), from any thread but the loop's own; callbacks run on the
// loop thread with the lock held. Destruction disconnects and stops the loop.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brintle::platform::pulse {

class PulseConnection {
 public:
  struct Failure {
    int code = 0;  // PA_ERR_*
    std::string text;
  };

  // Connects and waits until the context is ready, at most `timeout`.
  // nullptr with `failure` filled on any error.
  static std::unique_ptr<PulseConnection> connect(const std::string& clientName, Failure* failure,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Whether the context is still ready. Locks the loop itself.
  bool isReady();

  // With the loop locked: waits until `done()` or the deadline, waking on
  // every loop signal. `done` runs with the lock held. False on time-out.
  bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // With the loop locked: runs `op` to completion (or failure), at most
  // `timeout`. False when it could not be started, was cancelled or timed out.
  bool runLocked(pa_operation* op, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Adds a listener for context state changes; runs on the loop thread.
  void setStateListener(std::function<void(pa_context_state_t)> listener);

 private:
  PulseConnection() = default;
  static void onContextState(pa_context* c, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(pa_context_state_t)> stateListener_;
};

// RAII lock of a threaded main loop.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace brintle::platform::pulse
