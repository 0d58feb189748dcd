// brintle-dictate as a program: configuration, the children as real
// processes, one poll loop that feeds their output, their exits, the clock
// and the termination signals to the DictationController, and the exit
// status (0 after an orderly shutdown, 1 when it cannot start, 2 for an
// invalid configuration).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brintle::dictate {

// The X server socket of a local display; the desktop session counts as
// ended when a desktop child has ended and nothing accepts connections there (":0", ":1.0", "unix:2" →
// "/tmp/.X11-unix/X<n>"); nothing for a remote or unparsable display.
std::optional<std::string> localDisplaySocket(const std::string& display);

// A folder only this user can use, for the instance lock: `xdgRuntimeDir`
// when it is an absolute path to a folder of ours, else `fallback` (made
// with mode 0700 when missing), which must be a folder of ours that no one
// else can enter: a link, another user's folder or an open one is refused
// (`why` says which), so no other user can hold the lock. Thread-safe.
std::optional<std::string> privateRuntimeDir(const char* xdgRuntimeDir, const std::string& fallback,
                                             std::string& why);

// The program `given` (when not empty and executable), else `name` beside
// brintle-dictate, else `name` on PATH; nothing when none is found.
std::optional<std::string> findProgram(const std::string& given, const std::string& name);

// Runs brintle-dictate with the arguments after the program name; returns
// the exit status.
int runDictateProgram(const std::vector<std::string>& args);

}  // namespace brintle::dictate
