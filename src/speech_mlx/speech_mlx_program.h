// The brintle-speech-mlx program: command dispatch ("probe", "devices",
// "listen", "serve"), the start-up sequences of the long-running commands,
// the listen control reader and the termination handlers. Everything the
// program takes from the machine comes through ProgramEnvironment
// (speech_mlx/program_environment.h), so tests run whole commands in-process with
// fakes.
#pragma once

#include <string>
#include <vector>

#include "speech_mlx/program_environment.h"

namespace brintle::speech_mlx {

// Runs one command; `args` excludes the program path. Returns the exit
// status (serve ends through env.exitProcess).
int runSpeechMlxProgram(const std::vector<std::string>& args, const ProgramEnvironment& env);

}  // namespace brintle::speech_mlx
