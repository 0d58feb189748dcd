// The brintle-speech program: reads the command word and runs that one
// command ("devices", "hotkey", "overlay" and "paste" so far). Command words are compared exactly, in the order "status",
// "request", "devices", "hotkey", "overlay", "paste", "listen"; anything else
// writes {"type":"error","code":"unknown_command","command": word} and gives
// status 2. No arguments means "status".
#pragma once

#include <string>
#include <vector>

namespace brintle::helper {

// `args` excludes the program path; returns the exit status.
int runHelperProgram(const std::vector<std::string>& args);

// Flushes standard output under the output lock (no line is cut) and
// standard error, then ends the process at once with `status`.
[[noreturn]] void exitHelperProcess(int status);

}  // namespace brintle::helper
