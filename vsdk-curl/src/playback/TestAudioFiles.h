#pragma once
// Reading the recorded noise and speech of an automated front-end test.

#include <cstdint>
#include <string>
#include <vector>

#include "vsdk/VsdkInterfaces.h"

namespace velmora::playback {

// Interleaved 32-bit samples of a WAV file, whatever its sample format.
struct TestAudio {
  std::vector<int32_t> samples;
  uint32_t channels = 0;
  uint64_t headerFrames = 0;  // as the header claims
  uint32_t frames = 0;        // frames to play
  bool empty() const { return frames == 0; }
};

// The whole file; empty when it cannot be opened. A file too large to hold is logged (through
// callbacks when given) and empty.
TestAudio readTestAudio(vsdk::VsdkLiteCallbacks* callbacks, const std::string& path);

// A noise recording made ready to loop: its head becomes a crossfade from its own tail (half a
// second at most, half the file at least), and only the frames after that tail are played, so
// the loop point has no jump.
TestAudio read_noise_file(vsdk::VsdkLiteCallbacks* callbacks, unsigned rate, const std::string& path);

}  // namespace velmora::playback
