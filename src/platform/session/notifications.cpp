#include "platform/session/notifications.h"

#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/unicode.h"

namespace brintle::platform {

// The worker thread owns libnotify; it lives as long as the process may
// still send (a call stuck on a hung service must not hold up the exit, so
// the thread is detached and owns the state it shares with the notifier).
struct DesktopNotifier::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool closing = false;
  std::string appName, iconName;
  bool initialised = false;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return closing || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  // On the worker thread.
  bool send(const std::string& summary, const std::string& body, Urgency urgency) {
    if (!initialised) initialised = notify_init(appName.c_str());
    if (!initialised) return false;
    // The service takes UTF-8 only; texts naming paths may hold other bytes.
    const std::string s = runtime::repairUtf8(summary), b = runtime::repairUtf8(body);
    NotifyNotification* n = notify_notification_new(s.c_str(), b.empty() ? nullptr : b.c_str(),
                                                     iconName.empty() ? nullptr : iconName.c_str());
    notify_notification_set_urgency(n, urgency == Urgency::Critical ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
    GError* error = nullptr;
    const bool ok = notify_notification_show(n, &error);
    if (error) g_error_free(error);
    g_object_unref(G_OBJECT(n));
    return ok;
  }
};

DesktopNotifier::DesktopNotifier(std::string appName, std::string iconName) : shared_(std::make_shared<Shared>()) {
  shared_->appName = std::move(appName);
  shared_->iconName = std::move(iconName);
  std::thread([s = shared_] { s->run(); }).detach();
}

DesktopNotifier::~DesktopNotifier() {
  std::lock_guard g(shared_->m);
  shared_->closing = true;
  shared_->cv.notify_all();
}

void DesktopNotifier::notify(const std::string& summary, const std::string& body, Urgency urgency) {
  std::lock_guard g(shared_->m);
  Shared* s = shared_.get();
  shared_->tasks.push_back([s, summary, body, urgency] { s->send(summary, body, urgency); });
  shared_->cv.notify_all();
}

bool DesktopNotifier::notifyAndWait(const std::string& summary, const std::string& body, Urgency urgency,
                                    std::chrono::milliseconds limit) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false, ok = false;
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard g(shared_->m);
    Shared* s = shared_.get();
    shared_->tasks.push_back([s, summary, body, urgency, done] {
      const bool ok = s->send(summary, body, urgency);
      std::lock_guard g2(done->m);
      done->finished = true;
      done->ok = ok;
      done->cv.notify_all();
    });
    shared_->cv.notify_all();
  }
  std::unique_lock lock(done->m);
  done->cv.wait_for(lock, limit, [&] { return done->finished; });
  return done->finished && done->ok;
}

}  // namespace brintle::platform
