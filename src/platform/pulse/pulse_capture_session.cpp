/*
 * Records from one PulseAudio source and posts each fragment to a serial queue as a copied
 * SampleBuffer. The calls build on each other: openInput connects and checks the source,
 * attachOutput creates the stream, startRunning connects it, and dismantle undoes it all. Three
 * locks divide the state: `ops` orders these calls, the loop lock guards the stream and what its
 * callbacks read, and `handlerMutex` guards the error handler. Where `ops` and the loop lock are
 * both held, `ops` is taken first. Failures go from the loop thread through reportFailure to a
 * detached thread, which calls the handler.
 */
#include "platform/pulse/pulse_capture_session.h"

#include <pulse/pulseaudio.h>

#include <stdexcept>

#include "platform/pulse/pulse_connection.h"
#include "runtime/diagnostics.h"
#include "runtime/serial_queue.h"

namespace brintle::platform::pulse {

namespace {

std::optional<pa_sample_format_t> sampleFormatFor(const StreamDescription& f) {
  const bool be = f.isBigEndian;
  if (f.isFloat && f.bitsPerChannel == 32) return be ? PA_SAMPLE_FLOAT32BE : PA_SAMPLE_FLOAT32LE;
  if (f.isFloat) return std::nullopt;
  if (f.bitsPerChannel == 16) return be ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE;
  if (f.bitsPerChannel == 24) return be ? PA_SAMPLE_S24BE : PA_SAMPLE_S24LE;
  if (f.bitsPerChannel == 32) return be ? PA_SAMPLE_S32BE : PA_SAMPLE_S32LE;
  return std::nullopt;
}

StreamDescription describe(const pa_sample_spec& ss) {
  StreamDescription d;
  d.sampleRate = ss.rate;
  d.channelsPerFrame = ss.channels;
  d.isNonInterleaved = ss.channels == 1;
  switch (ss.format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      d.isFloat = true;
      d.bitsPerChannel = 32;
      break;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      d.isSignedInteger = true;
      d.bitsPerChannel = 16;
      break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      d.isSignedInteger = true;
      d.bitsPerChannel = 24;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      d.isSignedInteger = true;
      d.bitsPerChannel = 32;
      break;
    // A 24-in-32 sample takes 4 bytes and so becomes 32 bits, with no type flag set here.
    default:  // 8-bit, a-law, mu-law, 24-in-32: described by size only (not convertible)
      d.bitsPerChannel = static_cast<uint32_t>(pa_sample_size_of_format(ss.format) * 8);
      break;
  }
  d.isBigEndian = ss.format == PA_SAMPLE_FLOAT32BE || ss.format == PA_SAMPLE_S16BE || ss.format == PA_SAMPLE_S24BE ||
                  ss.format == PA_SAMPLE_S32BE || ss.format == PA_SAMPLE_S24_32BE;
  return d;
}

}  // namespace

// Pulse callbacks hold a raw pointer to this object, so dismantle must clear them before it goes;
// the detached failure task holds a weak one instead.
struct PulseCaptureSession::Impl : std::enable_shared_from_this<Impl> {
  PulseCaptureOptions options;

  // Serialises the public operations.
  std::mutex ops;
  std::unique_ptr<PulseConnection> connection;
  std::string sourceName;
  pa_stream* stream = nullptr;
  pa_sample_spec requestedSpec{};

  // Touched on the loop thread with the loop locked.
  std::shared_ptr<runtime::SerialQueue> queue;
  std::function<void(const SampleBuffer&)> onBuffer;
  bool running = false;  // stream connected and not failed
  bool delivering = false;
  // Nothing sets this back to false, so the handler is called at most once in the life of the
  // object, even after a new openInput.
  bool errorReported = false;

  // Runtime-error handler state.
  std::mutex handlerMutex;
  std::condition_variable handlerIdle;
  std::function<void(std::optional<std::string>)> handler;
  bool tornDown = false;
  int handlersInFlight = 0;
  // Lets teardown see that it was called from inside the handler, where waiting for the call to
  // end would never finish.
  std::thread::id handlerThread;

  // Loop thread, loop locked.
  void reportFailure(int code) {
    running = false;
    delivering = false;
    if (errorReported) return;
    errorReported = true;
    std::string text = pa_strerror(code == PA_OK ? PA_ERR_UNKNOWN : code);
    // The session may be destroyed before the detached task runs; the weak pointer then yields
    // nothing and the task ends quietly.
    std::weak_ptr<Impl> weak = weak_from_this();
    runtime::runDetached([weak, text] {
      if (auto self = weak.lock()) self->callHandler(text);
    });
  }

  void callHandler(const std::string& text) {
    std::function<void(std::optional<std::string>)> h;
    {
      std::lock_guard g(handlerMutex);
      if (tornDown || !handler) return;
      // The copy lets the handler run without the mutex, so it may call setRuntimeErrorHandler or
      // teardown itself. Raising the count under the lock that checked `tornDown` means teardown
      // either prevents this call or sees it in progress.
      h = handler;
      ++handlersInFlight;
      handlerThread = std::this_thread::get_id();
    }
    h(text);
    {
      std::lock_guard g(handlerMutex);
      --handlersInFlight;
      handlerThread = {};
    }
    handlerIdle.notify_all();
  }

  static void onContextState(Impl* self, pa_context_state_t state) {
    // `running` is still false while startRunning waits, so a failure to start goes to the
    // diagnostics there and not to the handler.
    if (!PA_CONTEXT_IS_GOOD(state) && self->running) {
      self->reportFailure(pa_context_errno(self->connection->context()));
    }
  }

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED && self->running) {
      self->reportFailure(pa_context_errno(pa_stream_get_context(s)));
    } else if (state == PA_STREAM_TERMINATED && self->running && self->delivering) {
      self->reportFailure(PA_ERR_KILLED);
    }
    pa_threaded_mainloop_signal(self->connection->loop(), 0);
  }

  static void onRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const pa_sample_spec* ss = pa_stream_get_sample_spec(s);
    const size_t frameBytes = ss ? pa_frame_size(ss) : 0;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->reportFailure(pa_context_errno(pa_stream_get_context(s)));
        return;
      }
      if (bytes == 0) break;  // nothing buffered after all
      // A null `data` with a nonzero size is a hole. Holes, and fragments that arrive while not
      // delivering, skip the copy but still reach pa_stream_drop, without which the next peek
      // would return the same fragment.
      if (data != nullptr && self->delivering && frameBytes > 0 && self->queue && self->onBuffer) {
        SampleBuffer buffer;
        buffer.dataReady = true;
        buffer.format = describe(*ss);
        buffer.frameCount = static_cast<int64_t>(bytes / frameBytes);
        const auto* p = static_cast<const uint8_t*>(data);
        // Pulse's memory is valid only until pa_stream_drop, while the queued task may run later,
        // so the bytes are copied.
        buffer.buffers.emplace_back(p, p + buffer.frameCount * frameBytes);
        auto callback = self->onBuffer;
        self->queue->async([callback, buffer = std::move(buffer)] { callback(buffer); });
      }
      pa_stream_drop(s);
    }
  }

  // With `ops` held.
  void dismantle() {
    if (!connection) return;
    {
      LoopLock lock(connection->loop());
      // Flags and callbacks go first, so that the deliberate disconnect below is not taken for a
      // failure.
      running = false;
      delivering = false;
      if (stream) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
      }
      queue.reset();
      onBuffer = nullptr;
    }
    // Done after the loop lock is released: destroying the connection stops the loop thread, which
    // could not finish while this thread held the lock.
    connection->setStateListener(nullptr);
    connection.reset();  // disconnects and stops the loop
  }
};

PulseCaptureSession::PulseCaptureSession(PulseCaptureOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
}

PulseCaptureSession::~PulseCaptureSession() { teardown(); }

void PulseCaptureSession::openInput(const CaptureDevice& device) {
  std::lock_guard g(impl_->ops);
  {
    std::lock_guard h(impl_->handlerMutex);
    if (impl_->tornDown) throw std::runtime_error("Capture session was torn down");
  }
  if (!impl_->connection || !impl_->connection->isReady()) {
    impl_->dismantle();
    PulseConnection::Failure failure;
    impl_->connection = PulseConnection::connect("brintle-speech capture", &failure);
    if (!impl_->connection) throw std::runtime_error(failure.text);
    Impl* raw = impl_.get();
    impl_->connection->setStateListener([raw](pa_context_state_t s) { Impl::onContextState(raw, s); });
  }
  // The source must exist and be an input.
  struct Lookup {
    pa_threaded_mainloop* loop;
    bool found = false;
    bool monitor = false;
  } lookup{impl_->connection->loop()};
  PulseConnection* c = impl_->connection.get();
  LoopLock lock(c->loop());
  // The callback gets the source with `eol` 0 and then a final call with `eol` nonzero, which
  // signals the loop. runLocked waits for that or cancels the operation, so the callback cannot
  // touch `lookup` after it has left the stack.
  const bool ok = c->runLocked(pa_context_get_source_info_by_name(
      c->context(), device.uid.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* ud) {
        auto* l = static_cast<Lookup*>(ud);
        if (eol == 0 && info) {
          l->found = true;
          l->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
        if (eol != 0) pa_threaded_mainloop_signal(l->loop, 0);
      },
      &lookup));
  if (!ok || !lookup.found) {
    const int code = pa_context_errno(c->context());
    throw std::runtime_error(pa_strerror(code == PA_OK ? PA_ERR_NOENTITY : code));
  }
  if (lookup.monitor) throw std::runtime_error(pa_strerror(PA_ERR_NOTSUPPORTED));
  impl_->sourceName = device.uid;
}

bool PulseCaptureSession::attachOutput(const StreamDescription& format, std::shared_ptr<runtime::SerialQueue> queue,
                                       std::function<void(const SampleBuffer&)> onBuffer) {
  std::lock_guard g(impl_->ops);
  if (!impl_->connection || impl_->sourceName.empty() || !queue || !onBuffer) return false;
  auto sf = sampleFormatFor(format);
  // The ranges are checked before the casts below: 257 channels cast to uint8_t would become 1 and
  // pass as mono.
  if (!sf || !(format.sampleRate >= 1) || format.sampleRate > PA_RATE_MAX || format.channelsPerFrame == 0 ||
      format.channelsPerFrame > PA_CHANNELS_MAX) {
    return false;
  }
  pa_sample_spec ss{*sf, static_cast<uint32_t>(format.sampleRate), static_cast<uint8_t>(format.channelsPerFrame)};
  if (!pa_sample_spec_valid(&ss)) return false;
  PulseConnection* c = impl_->connection.get();
  LoopLock lock(c->loop());
  if (impl_->stream) return false;  // already attached
  pa_channel_map map;
  pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* s = pa_stream_new(c->context(), "capture", &ss, &map);
  if (!s) return false;
  impl_->stream = s;
  impl_->requestedSpec = ss;
  impl_->queue = std::move(queue);
  impl_->onBuffer = std::move(onBuffer);
  pa_stream_set_state_callback(s, &Impl::onStreamState, impl_.get());
  pa_stream_set_read_callback(s, &Impl::onRead, impl_.get());
  return true;
}

void PulseCaptureSession::setRuntimeErrorHandler(std::function<void(std::optional<std::string>)> handler) {
  std::lock_guard h(impl_->handlerMutex);
  if (impl_->tornDown) return;
  impl_->handler = std::move(handler);
}

void PulseCaptureSession::startRunning() {
  std::lock_guard g(impl_->ops);
  if (!impl_->connection || !impl_->stream) return;
  PulseConnection* c = impl_->connection.get();
  LoopLock lock(c->loop());
  pa_stream* s = impl_->stream;
  if (pa_stream_get_state(s) != PA_STREAM_UNCONNECTED) return;  // started before
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // With 20 ms at 48000 Hz in 16-bit stereo, 20000 µs is 960 frames of 4 bytes, so 3840 bytes.
  attr.fragsize = static_cast<uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(impl_->options.fragmentMilliseconds) * 1000, &impl_->requestedSpec));
  // DONT_MOVE keeps the server from moving the stream to another source, so losing the source ends
  // the recording and reaches the handler.
  int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE;
  // The stream may then differ from `requestedSpec`, which is why onRead asks the stream itself
  // for its format.
  if (impl_->options.keepSourceFormat) flags |= PA_STREAM_FIX_FORMAT | PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS;
  // Set before connecting because the wait below releases the loop lock, and fragments may arrive
  // before it returns.
  impl_->delivering = true;
  if (pa_stream_connect_record(s, impl_->sourceName.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0) {
    impl_->delivering = false;
    runtime::writeDiagnosticLine(std::string("record stream failed: ") + pa_strerror(pa_context_errno(c->context())));
    return;
  }
  pa_stream_state_t state = PA_STREAM_CREATING;
  c->waitLocked(
      [&] {
        state = pa_stream_get_state(s);
        return state != PA_STREAM_CREATING;
      },
      std::chrono::seconds(5));
  // On a time-out the state is still PA_STREAM_CREATING, so that counts as a failed start too.
  impl_->running = state == PA_STREAM_READY;
  if (!impl_->running) {
    impl_->delivering = false;
    runtime::writeDiagnosticLine(std::string("record stream failed: ") + pa_strerror(pa_context_errno(c->context())));
  }
}

bool PulseCaptureSession::isRunning() {
  std::lock_guard g(impl_->ops);
  if (!impl_->connection || !impl_->stream) return false;
  LoopLock lock(impl_->connection->loop());
  return impl_->running && pa_stream_get_state(impl_->stream) == PA_STREAM_READY &&
         pa_context_get_state(impl_->connection->context()) == PA_CONTEXT_READY;
}

void PulseCaptureSession::teardown() {
  {
    // The handler is shut off before `ops` is taken: a handler in progress may itself be waiting
    // for `ops` in another method, and waiting for it with `ops` held would deadlock.
    std::unique_lock h(impl_->handlerMutex);
    impl_->tornDown = true;
    impl_->handler = nullptr;
    if (impl_->handlerThread != std::this_thread::get_id()) {
      impl_->handlerIdle.wait(h, [&] { return impl_->handlersInFlight == 0; });
    }
  }
  std::lock_guard g(impl_->ops);
  impl_->dismantle();
}

}  // namespace brintle::platform::pulse
