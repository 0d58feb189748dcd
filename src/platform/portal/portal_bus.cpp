/*
 * Talks to the desktop portal over the user's session bus with sd-bus and turns its signal-based
 * answers into calls that block. A connection is opened once and watches for the portal losing its
 * bus name; that, or a failing bus, sets portalGone_, after which calls, requests and waits give
 * up early. A request subscribes to its Response, sends the method call, then spins in waitFor
 * until onResponse has filled the result. Callbacks run only inside sd_bus_process, that is while
 * waitFor or processPending is running, so their state needs no lock. An sd-bus connection is not
 * made for concurrent use, so only the interruption flag is meant to be set from another thread.
 */
#include "platform/portal/portal_bus.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace brintle::platform::portal {

namespace {

// In microseconds, so 10 seconds. It is set on the connection in open() and doubled for the
// overall deadline in callInOrder.
constexpr uint64_t kMethodCallTimeoutUsec = 10'000'000;  // calls that answer at once
// Waits look at the interruption flag this often.
constexpr std::chrono::milliseconds kInterruptCheck{100};

// Shared by every connection in the process. Nothing clears it, so once it is set each later
// waitFor fails too, unless its condition already holds.
std::atomic<bool> waitsInterrupted{false};

// Owns the error that sd-bus fills in and frees it on every return path. text() prefers the
// message sent by the peer, then the error name, and falls back to errno text, accepting r with
// either sign.
struct ErrorGuard {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorGuard() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (e.message) return e.message;
    if (e.name) return e.name;
    return std::strerror(r < 0 ? -r : r);
  }
};

// Holds one reference to a message, which may still be null when a call failed before creating it;
// sd-bus accepts null on unref.
struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

// Reads one "a(sa{sv})" shortcuts list (the variant already entered).
int readShortcuts(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& out) {
  // Entering a container gives 1 when there is an element, 0 at the end of the array and a
  // negative errno on failure, which is why the loops test > 0 and check r again afterwards. On
  // failure the entries already read stay in out.
  int r = sd_bus_message_enter_container(m, 'a', "(sa{sv})");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
    const char* id = nullptr;
    if ((r = sd_bus_message_read(m, "s", &id)) < 0) return r;
    // id points into the message's memory, so it is copied. The description stays empty when the
    // portal sends none.
    std::pair<std::string, std::string> entry{id, ""};
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
      const bool wanted = !std::strcmp(key, "trigger_description");
      char type = 0;
      const char* contents = nullptr;
      if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
      // The type inside the variant is checked before reading, since a read with the wrong
      // signature fails and would abandon the whole list. A trigger_description that is not a
      // string is skipped like any other key.
      if (wanted && contents && !std::strcmp(contents, "s")) {
        const char* value = nullptr;
        if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
        entry.second = value;
      } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
        return r;
      }
      // Leaving a container succeeds only when all its contents were consumed, so every branch
      // above must read or skip the value.
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // a{sv}
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // (sa{sv})
    out.push_back(std::move(entry));
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads an "a{sv}" of results into `r`; kinds it does not know are skipped.
int readResults(sd_bus_message* m, PortalResponse& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* k = nullptr;
    if ((r = sd_bus_message_read(m, "s", &k)) < 0) return r;
    const std::string key = k;
    char type = 0;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    const std::string sig = contents ? contents : "";
    // Strings and object paths both arrive as a char pointer and land in the same map; sig is
    // passed on so that the read matches the actual type.
    if (sig == "s" || sig == "o") {
      const char* value = nullptr;
      if ((r = sd_bus_message_read(m, "v", sig.c_str(), &value)) < 0) return r;
      out.strings[key] = value;
    } else if (sig == "u") {
      uint32_t value = 0;
      if ((r = sd_bus_message_read(m, "v", "u", &value)) < 0) return r;
      out.numbers[key] = value;
    } else if (key == "shortcuts" && sig == "a(sa{sv})") {
      // The variant is entered and left here because readShortcuts expects to stand directly at
      // the array.
      if ((r = sd_bus_message_enter_container(m, 'v', "a(sa{sv})")) < 0) return r;
      if ((r = readShortcuts(m, out.shortcuts)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The link between onResponse and the waiting request(). It lives on that function's stack, so the
// match slots that point to it must be released before it goes away.
struct PendingRequest {
  PortalResponse* response;
  bool done = false;
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<PendingRequest*>(userdata);
  // Two matches may lead here for one request, so only the first complete answer counts.
  if (p->done) return 0;
  uint32_t code = 2;
  // A body without a leading number leaves done false and the wait goes on. Malformed results
  // after the number still count as answered: the code is kept and the error text is set.
  if (sd_bus_message_read(m, "u", &code) < 0) return 0;
  p->response->code = code;
  if (readResults(m, *p->response) < 0) p->response->error = "a malformed Response from the portal";
  p->response->outcome = PortalResponse::Outcome::Answered;
  p->done = true;
  return 0;
}

}  // namespace

// Only stores a flag. A running waitFor notices it when it next wakes, after at most about 100 ms
// of sleep.
void interruptPortalWaits() { waitsInterrupted = true; }

// Appends the dictionary as one "a{sv}" argument. A value that is neither a string nor a uint32_t
// is taken as bool, so another alternative in the variant needs its own branch, or std::get
// throws. Booleans are passed as int because sd-bus reads them that way from its variable
// arguments.
int appendVarDict(sd_bus_message* m, const VarDict& dict) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  for (const auto& [key, value] : dict) {
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
    if ((r = sd_bus_message_append(m, "s", key.c_str())) < 0) return r;
    if (const auto* s = std::get_if<std::string>(&value)) r = sd_bus_message_append(m, "v", "s", s->c_str());
    else if (const auto* u = std::get_if<uint32_t>(&value)) r = sd_bus_message_append(m, "v", "u", *u);
    else r = sd_bus_message_append(m, "v", "b", int(std::get<bool>(value)));
    if (r < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// Returns null with error set on failure. The partly built object is then destroyed normally,
// which is why bus_ is reset to null when opening fails.
std::unique_ptr<PortalBus> PortalBus::open(std::string& error) {
  std::unique_ptr<PortalBus> p(new PortalBus());
  int r = sd_bus_open_user(&p->bus_);
  if (r < 0) {
    p->bus_ = nullptr;
    error = std::string("no D-Bus session bus (") + std::strerror(-r) + ")";
    return nullptr;
  }
  sd_bus_set_method_call_timeout(p->bus_, kMethodCallTimeoutUsec);
  {
    // Before any other call to the portal on this connection.
    ErrorGuard ignored;
    // The result is dropped on purpose: a portal without this interface answers with an error and
    // the connection is still usable. The final 0 is the entry count of an empty options
    // dictionary.
    sd_bus_call_method(p->bus_, kPortalService, kPortalObject, "org.freedesktop.host.portal.Registry", "Register",
                       &ignored.e, nullptr, "sa{sv}", kPortalAppId, 0);
  }
  const char* unique = nullptr;
  if ((r = sd_bus_get_unique_name(p->bus_, &unique)) < 0 || !unique) {
    error = std::string("the D-Bus session bus did not accept the connection (") + std::strerror(-r) + ")";
    return nullptr;
  }
  // ":1.42" appears in request paths as "1_42".
  for (const char* c = unique + (unique[0] == ':' ? 1 : 0); *c; ++c) p->sender_ += *c == '.' ? '_' : *c;
  // The arg0 filter makes the bus send only ownership changes of the portal's own name.
  const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                       "member='NameOwnerChanged',arg0='") + kPortalService + "'";
  r = sd_bus_add_match(
      p->bus_, &p->ownerWatch_, rule.c_str(),
      [](sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        // The third string is the new owner. Empty means that the name has no owner any more; a
        // non-empty one, such as ":1.99", does not set the flag.
        if (sd_bus_message_read(m, "sss", &name, &from, &to) >= 0 && name && !std::strcmp(name, kPortalService) &&
            to && !*to)
          static_cast<PortalBus*>(userdata)->portalGone_ = true;
        return 0;
      },
      p.get());
  if (r < 0) {
    error = std::string("cannot watch the portal on the session bus (") + std::strerror(-r) + ")";
    return nullptr;
  }
  return p;
}

PortalBus::~PortalBus() {
  // The watch holds a raw pointer to this object, so it is dropped before closing the bus, which
  // first flushes queued messages.
  sd_bus_slot_unref(ownerWatch_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Blocks for the answer. A missing property, one of another type and a failed call all give
// nullopt.
std::optional<uint32_t> PortalBus::property(const char* interface, const char* name) {
  ErrorGuard err;
  uint32_t value = 0;
  if (sd_bus_get_property_trivial(bus_, kPortalService, kPortalObject, interface, name, &err.e, 'u', &value) < 0)
    return std::nullopt;
  return value;
}

// The token becomes the last element of an object path, so it uses only letters, digits and
// underscores. The counter keeps tokens distinct within this connection.
std::string PortalBus::newToken() { return "brintle_" + std::to_string(getpid()) + "_" + std::to_string(++tokens_); }

// Handles whatever has already arrived, without sleeping. sd_bus_process does one step at a time
// and returns 0 when nothing is left; a negative result is treated like the portal leaving.
bool PortalBus::processPending() {
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      portalGone_ = true;
      return false;
    }
    if (r == 0) return true;
  }
}

bool PortalBus::waitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Tested before the flags and the deadline, so an answer already handled wins over a portal
    // that left or an interruption.
    if (done()) return true;
    if (portalGone_ || waitsInterrupted) return false;
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      portalGone_ = true;
      return false;
    }
    // The deadline is looked at only once the queue is empty, so messages that have already
    // arrived are handled even when time is up.
    if (r > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps for the shorter of the time left and the check interval: with 5 s left it waits
    // 100000 microseconds, with 30 ms left 30000.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(std::min<std::chrono::nanoseconds>(
                                                                                deadline - now, kInterruptCheck))
                          .count();
    // A signal (handled on another thread) interrupts the wait; the loop
    // looks at the interruption flag again.
    if (const int w = sd_bus_wait(bus_, uint64_t(left)); w < 0 && w != -EINTR) {
      portalGone_ = true;
      return false;
    }
  }
}

// Sends one call to the portal and blocks for its reply, whose contents are dropped. An empty
// append means no arguments; a negative result from it stops the call from being sent.
bool PortalBus::call(const char* path, const char* interface, const char* method,
                     const std::function<int(sd_bus_message*)>& append, std::string& error) {
  if (portalGone_) {
    error = "the desktop portal left the session bus";
    return false;
  }
  MessageRef m, reply;
  ErrorGuard err;
  int r = sd_bus_message_new_method_call(bus_, &m.m, kPortalService, path, interface, method);
  if (r >= 0 && append) r = append(m.m);
  if (r >= 0) r = sd_bus_call(bus_, m.m, 0, &err.e, &reply.m);
  if (r < 0) {
    error = err.text(r);
    return false;
  }
  return true;
}

// Sends all the calls without waiting in between, then collects the replies. Returns the index of
// the first call that did not succeed, or appends.size() when all did, so callers compare with the
// size. If the second of three is refused, the result is 1 although the third was sent as well.
size_t PortalBus::callInOrder(const char* path, const char* interface, const char* method,
                              const std::vector<std::function<int(sd_bus_message*)>>& appends, std::string& error) {
  struct Pending {
    bool done = false;
    bool ok = false;
    std::string error;
    sd_bus_slot* slot = nullptr;
  };
  // Sized once and never resized, because each reply callback keeps a pointer to its element.
  std::vector<Pending> pending(appends.size());
  // Declared after pending and so destroyed first: releasing the slots cancels outstanding
  // callbacks before the elements they would write to disappear.
  struct Release {
    std::vector<Pending>& p;
    ~Release() {
      for (auto& e : p) sd_bus_slot_unref(e.slot);
    }
  } release{pending};
  size_t sent = 0;
  for (; sent < appends.size() && !portalGone_; ++sent) {
    MessageRef m;
    int r = sd_bus_message_new_method_call(bus_, &m.m, kPortalService, path, interface, method);
    if (r >= 0 && appends[sent]) r = appends[sent](m.m);
    if (r >= 0)
      r = sd_bus_call_async(
          bus_, &pending[sent].slot, m.m,
          [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            auto* p = static_cast<Pending*>(userdata);
            p->done = true;
            p->ok = !sd_bus_message_is_method_error(reply, nullptr);
            if (!p->ok) {
              const sd_bus_error* e = sd_bus_message_get_error(reply);
              p->error = e && e->message ? e->message : e && e->name ? e->name : "the call failed";
            }
            return 0;
          },
          &pending[sent], 0);
    if (r < 0) {
      // sent stays at the failing index. If building call 2 fails, calls 0 and 1 are still waited
      // for, and 2 is returned when both succeed.
      pending[sent].error = std::strerror(-r);
      break;
    }
  }
  if (sent > 0) sd_bus_flush(bus_);
  // Every reply comes within the method-call timeout (sd-bus answers a
  // missing one with a time-out error); the deadline only bounds a bus that
  // stops answering altogether.
  waitFor([&] { return std::all_of(pending.begin(), pending.begin() + long(sent), [](const Pending& p) { return p.done; }); },
          std::chrono::steady_clock::now() + std::chrono::microseconds(2 * kMethodCallTimeoutUsec));
  for (size_t i = 0; i < appends.size(); ++i) {
    if (i < sent && pending[i].done && pending[i].ok) continue;
    error = !pending[i].error.empty()          ? pending[i].error
            : portalGone_                      ? "the desktop portal left the session bus"
            : waitsInterrupted                 ? "interrupted"
                                               : "no answer from the portal";
    return i;
  }
  return appends.size();
}

void PortalBus::closeSession(const std::string& sessionHandle) {
  // An empty handle means that there is no session to close. Closing is best effort, so a failure
  // is not reported.
  if (sessionHandle.empty() || portalGone_) return;
  std::string ignored;
  call(sessionHandle.c_str(), "org.freedesktop.portal.Session", "Close", {}, ignored);
}

// Makes a portal call whose real answer comes later as a Response signal. appendLeading writes the
// arguments that precede the options dictionary, which goes last. The timeout covers only the wait
// for the signal; the method call has its own limit. Failures before that wait set only error and
// leave outcome at its initial value.
PortalResponse PortalBus::request(const char* interface, const char* method,
                                  const std::function<int(sd_bus_message*)>& appendLeading, VarDict options,
                                  std::chrono::milliseconds timeout) {
  PortalResponse response;
  if (portalGone_) {
    response.error = "the desktop portal left the session bus";
    return response;
  }
  const std::string token = newToken();
  // With the bus name ":1.42", process 500 and counter 1, the path ends in
  // "/request/1_42/brintle_500_1".
  const std::string expected = std::string(kPortalObject) + "/request/" + sender_ + "/" + token;
  PendingRequest pending{&response};
  sd_bus_slot* slots[2] = {nullptr, nullptr};
  struct Slots {
    sd_bus_slot** s;
    ~Slots() {
      sd_bus_slot_unref(s[0]);
      sd_bus_slot_unref(s[1]);
    }
  } release{slots};
  // Subscribed before the call is sent, since the portal may emit the Response before the caller
  // has handled the method's reply.
  int r = sd_bus_match_signal(bus_, &slots[0], nullptr, expected.c_str(), "org.freedesktop.portal.Request", "Response",
                              onResponse, &pending);
  if (r < 0) {
    response.error = std::string("cannot subscribe to the portal's answer (") + std::strerror(-r) + ")";
    return response;
  }
  options.emplace_back("handle_token", token);
  MessageRef m, reply;
  ErrorGuard err;
  r = sd_bus_message_new_method_call(bus_, &m.m, kPortalService, kPortalObject, interface, method);
  if (r >= 0 && appendLeading) r = appendLeading(m.m);
  if (r >= 0) r = appendVarDict(m.m, options);
  if (r >= 0) r = sd_bus_call(bus_, m.m, 0, &err.e, &reply.m);
  if (r < 0) {
    response.error = std::string(interface) + "." + method + ": " + err.text(r);
    return response;
  }
  const char* handle = nullptr;
  if (sd_bus_message_read(reply.m, "o", &handle) < 0 || !handle) {
    response.error = std::string(interface) + "." + method + ": no request handle in the reply";
    return response;
  }
  const std::string actual = handle;
  // A portal older than handle_token answers on a path of its own choosing.
  if (actual != expected)
    sd_bus_match_signal(bus_, &slots[1], nullptr, actual.c_str(), "org.freedesktop.portal.Request", "Response",
                        onResponse, &pending);
  const bool answered = waitFor([&] { return pending.done; }, std::chrono::steady_clock::now() + timeout);
  if (answered) return response;
  if (portalGone_) {
    response.outcome = PortalResponse::Outcome::Gone;
    response.error = "the desktop portal left the session bus";
  } else {
    // An interrupted wait has this outcome too; only the error text tells the two apart.
    response.outcome = PortalResponse::Outcome::TimedOut;
    response.error = std::string(interface) + "." + method +
                     (waitsInterrupted ? ": the wait for the portal was interrupted" : ": no answer from the portal in time");
    std::string ignored;
    // Asks the portal to drop the request nobody waits for any more, on the path it actually
    // returned.
    call(actual.c_str(), "org.freedesktop.portal.Request", "Close", {}, ignored);
  }
  return response;
}

}  // namespace brintle::platform::portal
