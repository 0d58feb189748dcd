// brintle-speech: the model-free desktop helper (system-recogniser dictation,
// permissions, input devices, Shift hotkey, paste, overlay). Argument vector
// in, exit status out; the commands live in src/speech/.
#include <string>
#include <vector>

#include "platform/pocketsphinx/pocketsphinx_speech.h"
#include "speech/speech_program.h"
#include "runtime/json_output.h"

int main(int argc, char** argv) {
  // A speech model check (this program started by itself) ends in here.
  brintle::platform::runPocketSphinxModelCheckIfAsked(argc, argv);
  brintle::runtime::outputLock();  // exists before anything can write
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  brintle::speech::takeOverTerminationSignalsEarly(args);
  brintle::runtime::exitProcessNow(
      brintle::speech::runSpeechProgram(args, brintle::speech::systemSpeechEnvironment()));
}
