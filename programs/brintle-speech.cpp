// brintle-speech: the model-free desktop helper (system-recogniser dictation,
// permissions, input devices). Argument vector in, exit status out; the
// commands live in helper/.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "helper/helper_program.h"
#include "runtime/json_output.h"

int main(int argc, char** argv) {
  brintle::runtime::outputLock();  // exists before anything can write
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = brintle::helper::runHelperProgram(args, brintle::helper::systemHelperEnvironment());
  // Background readers may still be blocked on standard input: end at once,
  // after the last whole line is out.
  std::lock_guard<std::mutex> guard(brintle::runtime::outputLock());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
