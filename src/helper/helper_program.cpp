#include "helper/helper_program.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "helper/hotkey_command.h"
#include "helper/overlay_command.h"
#include "helper/paste_command.h"
#include "runtime/json_output.h"

namespace brintle::helper {

int runHelperProgram(const std::vector<std::string>& args) {
  const std::string cmd = args.empty() ? "status" : args[0];
  if (cmd == "hotkey") return runHotkeyCommand();
  if (cmd == "overlay") return runOverlayCommand(args);
  if (cmd == "paste") return runPasteCommand(args, systemPasteEnvironment());
  runtime::emitJson({{"type", "error"}, {"code", "unknown_command"}, {"command", cmd}});
  return 2;
}

void exitHelperProcess(int status) {
  {
    std::lock_guard g(runtime::outputLock());
    std::fflush(stdout);
  }
  std::fflush(stderr);
  _exit(status);
}

}  // namespace brintle::helper
