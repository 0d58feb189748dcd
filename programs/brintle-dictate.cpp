// brintle-dictate: dictation on the Linux desktop, built from the two
// back-end programs. Argument vector in, exit status out; the behaviour lives
// in host/.
#include <string>
#include <vector>

#include "host/dictate_program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return brintle::host::runDictateProgram(args);
}
