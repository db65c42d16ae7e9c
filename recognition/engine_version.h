// The version of what the engine writes for others to read back: features, their words and their meaning.
#pragma once

namespace orbisto::recognition {

// Raise it whenever the extractor's features, the descriptor layout or the way words are made changes,
// so that stored features (a marker pack on a phone) from another version are refused, not misread.
inline constexpr int kEngineVersion = 1;

}  // namespace orbisto::recognition
