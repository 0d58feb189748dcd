// `brintle-speech-mlx transcribe --model-dir DIR [--variant V] [--locale L]
//                               [--max-tokens N] FILE...`
// (--max-tokens: most tokens per 13.5 s segment, default 448)
//
// Loads the model once ("loading", or "model_load_failed" and exit 1), then
// for every file in order writes one
// {"type":"result","file":<path>,"text":<transcript>,"isFinal":true} line,
// or {"type":"error","code":"audio_file_unreadable","file":<path>,"message":…}
// for a file that cannot be read ("transcription_failed" when the recognizer
// fails on it), and goes on with the next.
// Timing of every file goes to standard error. Exit status: 0 when every file
// was transcribed, 1 when any failed or the model did not load, 2 on usage
// errors ("missing_model_dir"; "missing_input_files" when no file is named;
// "invalid_option" for a --max-tokens that is not a whole number 1..100000).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "front/program_environment.h"
#include "platform/audio_file.h"

namespace brintle::front {

using AudioFileReader = std::function<platform::AudioFileSamples(const std::string& path)>;

int runTranscribeCommand(const std::vector<std::string>& args, const ProgramEnvironment& env,
                         const AudioFileReader& readFile = platform::readAudioFileMono);

}  // namespace brintle::front
