// `brintle-speech-mlx transcribe --model-dir DIR [--variant V] [--locale L]
//                               [--max-tokens N] FILE...`
// (--max-tokens: most tokens per 13.5 s segment, default 448)
//
// Loads the model once ("loading", or "model_load_failed" and exit 1), then
// for every file in order writes one
// {"type":"result","file":<path>,"text":<transcript>,"isFinal":true} line,
// or {"type":"error","code":"audio_file_unreadable","file":<path>,"message":…}
// for a file that cannot be read or whose sample rate is outside 1 kHz to
// 768 kHz ("transcription_failed" when the recognizer fails on it), and goes
// on with the next. A path that is not valid UTF-8 is written with each
// invalid byte replaced by U+FFFD, so every file gets its line.
// Files are read, resampled and transcribed block by block: memory does not
// grow with the length of a file.
// Timing of every file goes to standard error (the file name quoted and
// escaped as a JSON string); while a file longer than a minute runs and
// standard error is a terminal, one progress line there shows the position,
// the duration and the real-time factor. Exit status: 0 when every file was
// transcribed, 1 when any failed or the model did not load, 2 on usage
// errors ("missing_model_dir"; "missing_input_files" when no file is named;
// "invalid_option" for a --max-tokens that is not a whole number 1..100000).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "speech_mlx/program_environment.h"
#include "platform/audio_file.h"

namespace brintle::speech_mlx {

// Where the command reads files and writes its standard-error lines.
struct TranscribeIo {
  platform::AudioFileOpener openFile = platform::openAudioFile;
  // One whole diagnostic line (the timing of a file).
  std::function<void(std::string_view line)> writeDiagnostic;
  // Shows `text` as the progress line, replacing the previous one; the empty
  // text clears it. Absent (no progress) when standard error is not a terminal.
  std::function<void(std::string_view text)> showProgress;
  // The machine's: libsndfile, standard error, progress when it is a terminal.
  static TranscribeIo system();
};

int runTranscribeCommand(const std::vector<std::string>& args, const ProgramEnvironment& env,
                         const TranscribeIo& io = TranscribeIo::system());

}  // namespace brintle::speech_mlx
