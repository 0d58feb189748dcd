// brintle-speech-mlx: local Qwen3-ASR speech recognition for the desktop host.
// Argument vector in, exit status out; the commands live in src/speech_mlx/.
#include <string>
#include <vector>

#include "asr/qwen3_asr_model.h"
#include "speech_mlx/speech_mlx_program.h"
#include "runtime/diagnostics.h"
#include "runtime/json_output.h"

int main(int argc, char** argv) {
  brintle::runtime::outputLock();  // exists before anything can write
  brintle::runtime::setDiagnosticProgram("brintle-speech-mlx");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  brintle::speech_mlx::ProgramEnvironment env = brintle::speech_mlx::systemEnvironment(
      [](const std::filesystem::path& modelDir, const std::string& modelId) -> std::shared_ptr<brintle::asr::SpeechRecognizer> {
        return brintle::asr::Qwen3ASRModel::loadLocal(modelDir, modelId);
      });
  const int status = brintle::speech_mlx::runSpeechMlxProgram(args, env);
  env.exitProcess(status);
}
