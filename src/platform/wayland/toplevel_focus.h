// Which toplevel window is active on a wlroots compositor (sway, Hyprland,
// river, labwc, Wayfire...), read through the foreign-toplevel management
// protocol (zwlr_foreign_toplevel_manager_v1): the compositor announces
// every toplevel window to the client and says which ones are activated,
// i.e. have the keyboard focus of a seat.
//
// The watch keeps a connection of its own for its whole life and reads it
// on a thread of its own, so the compositor's announcements never pile up
// unread between two questions, and a window keeps its number for as long as
// the watch runs (a fresh connection would announce every window anew).
// Every Wayland call happens on that thread; a compositor that stops
// answering holds a question up for at most its limit, never the caller's
// thread for longer, nor the destructor. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brintle::platform::wayland {

// The activated toplevels when a question was answered.
struct ToplevelFocus {
  // The watch's numbers of the activated windows, in increasing order: equal
  // for the same window as long as the watch runs, never given to another
  // window of the process (also not by a later watch). Empty when no
  // toplevel is active (the focus is on a panel or launcher, or nowhere).
  std::vector<uint64_t> windows;
  // The first active window's application id and title, for messages.
  std::string appId, title;
};

class ToplevelFocusWatch {
 public:
  enum class Status {
    Connecting,   // not yet connected, or the compositor has not listed its windows yet
    Watching,     // windows are tracked
    Unsupported,  // the compositor does not offer the protocol (GNOME, KDE, ...): it never will
    Lost,         // no compositor, or the connection broke
  };

  // Connects to the compositor WAYLAND_DISPLAY names (on the watch's thread;
  // the constructor does not wait for it).
  ToplevelFocusWatch();
  ~ToplevelFocusWatch();
  ToplevelFocusWatch(const ToplevelFocusWatch&) = delete;
  ToplevelFocusWatch& operator=(const ToplevelFocusWatch&) = delete;

  // The active toplevels once everything the compositor did before the call
  // has been read (a round trip through the compositor). Nothing when the
  // compositor does not offer the protocol, cannot be reached or does not
  // answer within `limit`.
  std::optional<ToplevelFocus> focus(std::chrono::milliseconds limit);

  Status status();
  // Why the watch is Unsupported or Lost.
  std::string error();

 private:
  struct Wayland;
  void run();
  void wake();

  std::unique_ptr<Wayland> wl_;  // used on the watch's thread only
  int wakeFd_ = -1;              // eventfd: a question, or the end
  std::mutex m_;
  std::condition_variable cv_;
  Status status_ = Status::Connecting;
  std::string error_;
  bool stopping_ = false;
  uint64_t asked_ = 0;     // questions asked so far
  uint64_t answered_ = 0;  // questions whose round trip has come back
  ToplevelFocus current_;  // as of the last answered round trip
  std::thread thread_;
};

}  // namespace brintle::platform::wayland
