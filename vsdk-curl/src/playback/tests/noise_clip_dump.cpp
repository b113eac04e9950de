// Test helper: prepares a noise recording for looping and writes the frames it will play as raw
// native 32-bit samples, so that a script can compare them with a model.
//   noise_clip_dump <in.wav> <out.raw>   prints the log line, then "channels frames".
#include <cstdio>

#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"
#include "vsdk-curl/src/playback/TestAudioFiles.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s in.wav out.raw\n", argv[0]);
    return 2;
  }
  velmora::vsdk::afe::testing::QuietCallbacks callbacks;
  const auto clip = velmora::playback::read_noise_file(&callbacks, 48000, argv[1]);
  for (const auto& line : callbacks.lines) std::printf("%s\n", line.c_str());
  std::printf("%u %u\n", clip.channels, clip.frames);
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 1;
  std::fwrite(clip.samples.data(), sizeof(int32_t), static_cast<size_t>(clip.frames) * clip.channels, out);
  return std::fclose(out) == 0 ? 0 : 1;
}
