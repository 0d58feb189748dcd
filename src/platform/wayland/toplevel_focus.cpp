/*
 * A background thread follows the compositor's windows, and callers ask it which ones are active.
 * focus() takes the next number from asked_ and wakes the thread; run() sends a wl_display_sync
 * for that number, and its callback raises answered_, stores the focus in current_ and wakes the
 * callers through cv_. The window map stays with the thread and takes no lock, while the status,
 * the counters and current_ are shared under m_. Starting takes two round trips, one for the
 * globals and one for the open windows, and questions wait until both are back. A failure in the
 * thread ends it and releases the waiting callers.
 */
#include "platform/wayland/toplevel_focus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace brintle::platform::wayland {

namespace {

// Window numbers are unique in the process, across watches: a watch that
// replaces a lost one never reuses the number of a window seen before.
std::atomic<uint64_t> g_nextWindow{1};

// What a round trip was sent for.
constexpr uint64_t kRegistryListed = UINT64_MAX;      // the globals are known
// Both markers sit at the top of the range because roundTrips keeps them in the same field as
// question numbers, which count up from 1.
constexpr uint64_t kToplevelsListed = UINT64_MAX - 1;  // the windows open at the start are known

}  // namespace

// State of the connection, kept out of the header so that the Wayland types stay in this file.
// run() and its callbacks use it without a lock; the destructor touches it only after joining the
// thread.
struct ToplevelFocusWatch::Wayland {
  struct Toplevel {
    uint64_t number = 0;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::string appId, title;
    bool activated = false;
  };
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;
  // Round trips still on their way, each with a question number or one of the markers above. The
  // callback takes its own entry out, so what remains here is what the destructor has to destroy.
  std::deque<std::pair<wl_callback*, uint64_t>> roundTrips;
  uint64_t sent = 0;  // the last question a round trip was sent for
  // Set by callbacks as well as by run(), since a callback cannot leave the loop itself; the loop
  // checks it at the top of each pass.
  bool done = false;  // the watch's thread ends

  // The proxies go before wl_display_disconnect, which frees the connection they belong to. A null
  // display means the connection was never made, so there is nothing to release.
  ~Wayland() {
    if (!display) return;
    for (auto& [handle, t] : toplevels) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    for (auto& [cb, target] : roundTrips) wl_callback_destroy(cb);
    if (manager) zwlr_foreign_toplevel_manager_v1_destroy(manager);
    if (registry) wl_registry_destroy(registry);
    // The compositor takes the client's objects away with the connection;
    // no wait for one that has stopped reading.
    wl_display_flush(display);
    wl_display_disconnect(display);
  }

  // The map is ordered by handle address, which says nothing about age, so the numbers are sorted
  // afterwards and the lowest one supplies the texts. With windows 7 and 3 activated the result is
  // {3, 7} with the id and title of 3. With none activated everything stays empty.
  ToplevelFocus focus() const {
    ToplevelFocus f;
    const Toplevel* first = nullptr;
    for (const auto& [handle, t] : toplevels) {
      if (!t.activated) continue;
      f.windows.push_back(t.number);
      if (!first || t.number < first->number) first = &t;
    }
    std::sort(f.windows.begin(), f.windows.end());
    if (first) {
      f.appId = first->appId;
      f.title = first->title;
    }
    return f;
  }
};

namespace {

using Watch = ToplevelFocusWatch;

}  // namespace

// wl_ exists before the thread starts, because run() dereferences it at once. Without an eventfd
// no thread is started, and the Lost status makes focus() return immediately.
ToplevelFocusWatch::ToplevelFocusWatch() : wl_(std::make_unique<Wayland>()) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    status_ = Status::Lost;
    error_ = std::string("eventfd failed: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

// The order matters: stopping_ is set before the wake so the loop finds it, and the thread is
// joined before wakeFd_ is closed because it polls that descriptor.
ToplevelFocusWatch::~ToplevelFocusWatch() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  wl_.reset();
  if (wakeFd_ >= 0) close(wakeFd_);
}

// Adds 1 to the eventfd's counter. Several wakes before the thread reads merge into one, which
// loses nothing, since the loop looks at stopping_ and asked_ rather than counting wakes.
void ToplevelFocusWatch::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t r = write(wakeFd_, &one, sizeof one);
  (void)r;
}

ToplevelFocusWatch::Status ToplevelFocusWatch::status() {
  std::lock_guard g(m_);
  return status_;
}

std::string ToplevelFocusWatch::error() {
  std::lock_guard g(m_);
  return error_;
}

// While the watch is still connecting, a question is not refused but waits up to the limit. The
// answer may be newer than the question, as current_ is replaced by each later round trip.
std::optional<ToplevelFocus> ToplevelFocusWatch::focus(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  auto failed = [&] { return status_ == Status::Unsupported || status_ == Status::Lost; };
  if (failed()) return std::nullopt;
  const uint64_t ticket = ++asked_;
  lock.unlock();
  wake();
  lock.lock();
  if (!cv_.wait_for(lock, limit, [&] { return answered_ >= ticket || failed(); })) return std::nullopt;
  // The wait also ends on a failure. A question answered before the failure still gets its result;
  // one left open gets nothing.
  if (answered_ < ticket) return std::nullopt;
  return current_;
}

// Connects, sets up the listeners and then loops: send new questions, flush, wait for the socket
// or a wake, read, dispatch. The callbacks run inside the dispatch calls, on this thread and
// without m_ held, so they may lock it themselves.
void ToplevelFocusWatch::run() {
  Wayland& w = *wl_;
  auto fail = [&](Status s, const std::string& why) {
    std::lock_guard g(m_);
    status_ = s;
    error_ = why;
    w.done = true;
    cv_.notify_all();
  };

  w.display = wl_display_connect(nullptr);
  if (!w.display) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    fail(Status::Lost, std::string("cannot connect to the Wayland compositor ") +
                           (name && *name ? name : "(WAYLAND_DISPLAY unset)"));
    return;
  }

  // A round trip: the compositor answers it once it has handled everything
  // sent before, and after every event it sent before.
  static const wl_callback_listener roundTripListener = {[](void* data, wl_callback* cb, uint32_t) {
    auto* self = static_cast<Watch*>(data);
    Wayland& w = *self->wl_;
    uint64_t target = 0;
    for (auto it = w.roundTrips.begin(); it != w.roundTrips.end(); ++it) {
      if (it->first != cb) continue;
      target = it->second;
      w.roundTrips.erase(it);
      break;
    }
    wl_callback_destroy(cb);
    if (target == kRegistryListed) {
      // By now the compositor has listed its globals, so a missing manager is final and not just
      // late.
      if (!w.manager) {
        std::lock_guard g(self->m_);
        self->status_ = Status::Unsupported;
        self->error_ = "the compositor does not tell which window is active (no wlr foreign-toplevel management)";
        w.done = true;
        self->cv_.notify_all();
        return;
      }
      // The bind was queued while the globals came in, ahead of this sync, so the windows
      // announced in response to it arrive before the answer.
      wl_callback* next = wl_display_sync(w.display);
      wl_callback_add_listener(next, &roundTripListener, self);
      w.roundTrips.emplace_back(next, kToplevelsListed);
      return;
    }
    std::lock_guard g(self->m_);
    if (target == kToplevelsListed) {
      self->status_ = Status::Watching;
    } else {
      // One answer can settle several questions: if 4 and 5 were asked before the loop came round,
      // a single round trip for 5 satisfies both callers.
      self->answered_ = std::max(self->answered_, target);
    }
    self->current_ = w.focus();
    self->cv_.notify_all();
  }};

  static const zwlr_foreign_toplevel_handle_v1_listener toplevelListener = {
      // title
      [](void* data, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
        static_cast<Watch*>(data)->wl_->toplevels[h].title = title ? title : "";
      },
      // app_id
      [](void* data, zwlr_foreign_toplevel_handle_v1* h, const char* appId) {
        static_cast<Watch*>(data)->wl_->toplevels[h].appId = appId ? appId : "";
      },
      // output_enter, output_leave
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      // state: taken at once rather than at `done` (which wlroots sends
      // later, from its idle loop): a focus that moves from one window to
      // another changes both in the same step.
      [](void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
        // The array holds the states the window has now, so a missing entry means it is no longer
        // activated. Starting from false clears the old value.
        bool activated = false;
        const auto* s = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
          if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
        static_cast<Watch*>(data)->wl_->toplevels[h].activated = activated;
      },
      // done
      [](void*, zwlr_foreign_toplevel_handle_v1*) {},
      // closed: the window is gone; so is its handle
      [](void* data, zwlr_foreign_toplevel_handle_v1* h) {
        static_cast<Watch*>(data)->wl_->toplevels.erase(h);
        zwlr_foreign_toplevel_handle_v1_destroy(h);
      },
      // parent
      [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};

  static const zwlr_foreign_toplevel_manager_v1_listener managerListener = {
      // toplevel: a window, new or open when the watch began
      [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
        auto* self = static_cast<Watch*>(data);
        // Creates the entry that the handle's other callbacks look up. The listener is added
        // within this callback, before later events for the handle are dispatched, so its title,
        // id and state are not missed.
        Wayland::Toplevel& t = self->wl_->toplevels[h];
        t.number = g_nextWindow.fetch_add(1);
        t.handle = h;
        zwlr_foreign_toplevel_handle_v1_add_listener(h, &toplevelListener, self);
      },
      // finished: the compositor tells no more
      [](void* data, zwlr_foreign_toplevel_manager_v1* m) {
        auto* self = static_cast<Watch*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(m);
        self->wl_->manager = nullptr;
        std::lock_guard g(self->m_);
        self->status_ = Status::Lost;
        self->error_ = "the compositor stopped listing its windows";
        self->wl_->done = true;
        self->cv_.notify_all();
      }};

  static const wl_registry_listener registryListener = {
      [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<Watch*>(data);
        Wayland& w = *self->wl_;
        // Only the first manager is bound. The version is capped at 3, the last one whose events
        // the listener above has entries for.
        if (w.manager || std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0) return;
        w.manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
        zwlr_foreign_toplevel_manager_v1_add_listener(w.manager, &managerListener, self);
      },
      [](void*, wl_registry*, uint32_t) {}};

  w.registry = wl_display_get_registry(w.display);
  wl_registry_add_listener(w.registry, &registryListener, this);
  wl_callback* first = wl_display_sync(w.display);
  wl_callback_add_listener(first, &roundTripListener, this);
  w.roundTrips.emplace_back(first, kRegistryListed);

  const int fd = wl_display_get_fd(w.display);
  for (;;) {
    {
      std::lock_guard g(m_);
      if (stopping_ || w.done) break;
      // Questions asked during the start stay in asked_ and are sent on the first pass after
      // Watching is set. Comparing with sent keeps one question from being sent twice.
      if (status_ == Status::Watching && asked_ > w.sent) {
        w.sent = asked_;
        wl_callback* cb = wl_display_sync(w.display);
        wl_callback_add_listener(cb, &roundTripListener, this);
        w.roundTrips.emplace_back(cb, w.sent);
      }
    }
    // EAGAIN means the socket's buffer is full, so the poll also waits for room to write and the
    // next pass flushes the rest.
    short wantOut = 0;
    if (wl_display_flush(w.display) < 0) {
      if (errno != EAGAIN) {
        fail(Status::Lost, "the Wayland compositor closed the connection");
        break;
      }
      wantOut = POLLOUT;
    }
    // A non-zero result means events are already queued. They are dispatched first, and the pass
    // starts over so that requests made by the callbacks are flushed before the thread sleeps.
    if (wl_display_prepare_read(w.display) != 0) {
      if (wl_display_dispatch_pending(w.display) < 0) {
        fail(Status::Lost, "the Wayland compositor closed the connection");
        break;
      }
      continue;
    }
    pollfd p[2] = {{fd, short(POLLIN | wantOut), 0}, {wakeFd_, POLLIN, 0}};
    // After a successful prepare_read, each path must either read or cancel. An interrupted poll
    // leaves revents at 0 and so takes the cancel branch below.
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      wl_display_cancel_read(w.display);
      fail(Status::Lost, std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (p[1].revents & POLLIN) {
      uint64_t n;
      // Resets the counter to 0; otherwise the poll would return at once on each pass.
      ssize_t r = read(wakeFd_, &n, sizeof n);
      (void)r;
    }
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (wl_display_read_events(w.display) < 0) {
        fail(Status::Lost, "the Wayland compositor closed the connection");
        break;
      }
    } else {
      wl_display_cancel_read(w.display);
    }
    if (wl_display_dispatch_pending(w.display) < 0) {
      fail(Status::Lost, "the Wayland compositor closed the connection");
      break;
    }
  }
  // Nothing more is read: the connection goes at once (a compositor without
  // the protocol is not kept connected for the whole session).
  wl_.reset();
}

}  // namespace brintle::platform::wayland
