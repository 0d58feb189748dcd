// Transcript clean-up: joining the pieces of a transcript at their seam, and
// removing repetition loops (one character, or a short stretch of characters,
// over and over) that a recognizer can fall into.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brintle::session {

// Trims both pieces; two ASCII letters/digits at the seam get one blank
// between them, everything else (punctuation, other scripts) joins directly.
std::string joinTranscriptSegments(std::string_view left, std::string_view right);

// Removes runs of one character (8 or more; 16 or more for an ASCII digit)
// and stretches of five or more copies of a 2..24-character unit, working on
// user-perceived characters. Returns the input unchanged when nothing was
// removed; otherwise the trimmed remainder, or the empty text when that holds
// no letter or number.
std::string sanitizeAsrRepetitionLoop(std::string_view text);

}  // namespace brintle::session
