#include "helper/helper_program.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "audio/device_selection.h"
#include "helper/hotkey_command.h"
#include "helper/overlay_command.h"
#include "helper/paste_command.h"
#include "platform/audio_services.h"
#include "runtime/json_output.h"

namespace brintle::helper {

namespace {

// The input-device listing as one array line, written without the output
// lock (nothing else runs); "[]" when it cannot be made.
int runDevices() {
  std::string text;
  try {
    const platform::AudioServices audio = platform::systemAudioServices();
    const runtime::Json devices =
        audio.hardware ? audio::listAliveInputDevices(*audio.hardware) : runtime::Json::array();
    text = devices.dump(-1, ' ', false, runtime::Json::error_handler_t::strict);
  } catch (const std::exception&) {
    text = "[]";
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int runHelperProgram(const std::vector<std::string>& args) {
  const std::string cmd = args.empty() ? "status" : args[0];
  if (cmd == "devices") return runDevices();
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
