/*
 * Opens a PulseAudio context on a threaded main loop and turns the library's asynchronous calls
 * into bounded waits. Both connect and runLocked rest on waitLocked, which sleeps until the loop
 * is signalled and then tests its condition again. Context state changes pass through
 * onContextState, which tells the listener first and then wakes the waiters.
 */
#include "platform/pulse/pulse_connection.h"

namespace brintle::platform::pulse {

namespace {

void signalLoop(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::connect(const std::string& clientName, Failure* failure,
                                                          std::chrono::milliseconds timeout) {
  auto fail = [&](int code) {
    if (failure) {
      failure->code = code;
      failure->text = pa_strerror(code);
    }
    return nullptr;
  };
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return fail(PA_ERR_INTERNAL);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName.c_str());
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), clientName.c_str(), props);
  pa_proplist_free(props);
  if (!c->context_) return fail(PA_ERR_INTERNAL);
  pa_context_set_state_callback(c->context_, &PulseConnection::onContextState, c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail(PA_ERR_INTERNAL);

  // Declared after `c`, so on a failed return the loop is unlocked before the destructor of `c`
  // locks and stops it.
  LoopLock lock(c->loop_);
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(pa_context_errno(c->context_));
  }
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  const bool settled = c->waitLocked(
      [&] {
        state = pa_context_get_state(c->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      timeout);
  if (!settled) return fail(PA_ERR_TIMEOUT);
  if (state != PA_CONTEXT_READY) {
    int code = pa_context_errno(c->context_);
    return fail(code == PA_OK ? PA_ERR_CONNECTIONREFUSED : code);
  }
  return c;
}

PulseConnection::~PulseConnection() {
  if (loop_) {
    {
      LoopLock lock(loop_);
      if (context_) {
        // The listener must not hear of this deliberate disconnect. The lock is released before
        // the loop is stopped, because stopping waits for the loop thread, which needs the lock to
        // finish.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  } else if (context_) {
    pa_context_unref(context_);
  }
}

bool PulseConnection::isReady() {
  LoopLock lock(loop_);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  // Without this timer a silent server would never signal the loop, and the wait below would not
  // get to its deadline check.
  pa_time_event* timer = pa_context_rttime_new(context_, deadline, signalLoop, loop_);
  bool ok = true;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // time-out of zero.
  while (!done()) {
    if (pa_rtclock_now() >= deadline) {
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (timer) api->time_free(timer);
  return ok;
}

bool PulseConnection::runLocked(pa_operation* op, std::chrono::milliseconds timeout) {
  if (!op) return false;
  // The operation's own callback must signal the loop when it completes; otherwise its end is
  // noticed only at the next signal or the time-out.
  const bool finished = waitLocked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  const bool ok = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // A late callback could otherwise write to user data that the caller has already given up.
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

void PulseConnection::setStateListener(std::function<void(pa_context_state_t)> listener) {
  LoopLock lock(loop_);
  stateListener_ = std::move(listener);
}

void PulseConnection::onContextState(pa_context* c, void* selfPtr) {
  auto* self = static_cast<PulseConnection*>(selfPtr);
  if (self->stateListener_) self->stateListener_(pa_context_get_state(c));
  pa_threaded_mainloop_signal(self->loop_, 0);
}

}  // namespace brintle::platform::pulse
