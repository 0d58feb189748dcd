// A connection to the X display named by DISPLAY. Xlib is used from one
// thread per connection. When an open connection breaks (the X server went
// away), Xlib cannot continue: the process writes a diagnostic line, flushes
// standard output under the output lock and exits with status 1 (no crash,
// no half-written line).
#pragma once

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace brintle::platform::x11 {

class X11Connection {
 public:
  // Nothing when no display can be opened; `error` then says why.
  static std::shared_ptr<X11Connection> open(std::string& error);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  int fd() const;
  // Whether the server has the named extension.
  bool hasExtension(const char* name) const;

 private:
  explicit X11Connection(Display* d) : display_(d) {}
  Display* display_;
};

}  // namespace brintle::platform::x11
