/*
 * Opens the display connection and sets Xlib's error handlers, which apply to the whole process.
 * open() installs them once, ahead of the first XOpenDisplay(), and hands out a shared connection
 * that closes the display when its last owner lets go.
 */
#include "platform/x11/x11_connection.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/diagnostics.h"
#include "runtime/json_output.h"

namespace brintle::platform::x11 {

namespace {

int onIoError(Display*) {
  runtime::writeStderrLine("[brintle-speech] ", "lost the connection to the X display; exiting");
  {
    std::lock_guard g(runtime::outputLock());
    std::fflush(stdout);
  }
  std::fflush(stderr);
  // _exit() runs no destructors or exit handlers, which could call Xlib on the broken connection.
  // It does not flush stdio either, hence the explicit flushes above.
  _exit(1);
}

// Protocol errors (a window gone, a request refused) are not fatal: the
// request simply had no effect.
int onError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::shared_ptr<X11Connection> X11Connection::open(std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetIOErrorHandler(onIoError);
    XSetErrorHandler(onError);
  });
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    error = "no X display (DISPLAY is not set)";
    return nullptr;
  }
  Display* d = XOpenDisplay(name);
  if (!d) {
    error = std::string("cannot open the X display ") + name;
    return nullptr;
  }
  return std::shared_ptr<X11Connection>(new X11Connection(d));
}

X11Connection::~X11Connection() { XCloseDisplay(display_); }

int X11Connection::fd() const { return ConnectionNumber(display_); }

bool X11Connection::hasExtension(const char* name) const {
  int op, ev, err;
  return XQueryExtension(display_, name, &op, &ev, &err);
}

}  // namespace brintle::platform::x11
