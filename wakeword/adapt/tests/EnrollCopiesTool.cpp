// wwe-enroll-copies: the noisy and reverberant copies an enrollment makes of a recording, written
// out for the numpy/scipy checks of their SNRs and levels.
//
//   wwe-enroll-copies SPEECH.raw NOISE.raw OUTDIR plain|reverb LEVEL_DB[,LEVEL_DB...]
//
// Raw files are 16 kHz mono s16le. "plain" makes one copy per level (older task object), "reverb"
// passes 0..2 per level with two synthetic room responses (newer task object). OUTDIR receives
// copy-N.raw and copies.json: the speech span in samples, the shaping section and per copy its
// level, pass, noise count and drawn dBA level.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "wakeword/adapt/trig/enroll_internal.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/core/wwe_runtime.h"

namespace {

// Turns one speech and one noise recording into the inputs of makeNoisyCopies and writes out what
// comes back. main wraps the samples, room responses and levels in structures that borrow the
// buffers of its local vectors, so those vectors must keep their size until the copies are made.
// The spoken span is found on a shaped version of the speech, but the copies start from the
// unshaped samples. Each copy reaches a callback that writes its samples and adds its JSON entry.
// An unreadable file loads as empty, which main answers with exit code 2.
std::vector<int16_t> readRaw(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Halving the byte count drops an odd last byte: 7 bytes give 3 samples, and the copy below
  // moves 6 bytes.
  std::vector<int16_t> x(bytes.size() / 2);
  std::memcpy(x.data(), bytes.data(), x.size() * 2);
  return x;
}

// A decaying room response of `length` taps in Q12 (4 rows: speech, then three noises).
std::vector<int16_t> room(uint32_t length, unsigned seed) {
  std::vector<int16_t> taps(4 * length, 0);
  uint32_t state = seed;
  for (uint32_t r = 0; r < 4; ++r) {
    taps[r * length] = 4096;
    for (uint32_t t = 1; t < length; ++t) {
      // The state runs on from row to row, so the four rows get different tails, while a fixed
      // seed gives the same room on every run.
      state = state * 1103515245u + 12345u;
      // The factor falls to about exp(-6.9), or 0.001, at the end of a row, which is 60 dB down.
      // At t = 800 of 1600 it is about 0.032, so a drawn 1000 becomes 31.
      const double decay = std::exp(-6.9 * t / length);
      taps[r * length + t] = static_cast<int16_t>((static_cast<int>((state >> 16) % 2001) - 1000) * decay);
    }
  }
  return taps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SPEECH.raw NOISE.raw OUTDIR plain|reverb LEVELS\n", argv[0]);
    return 2;
  }
  std::vector<int16_t> speech = readRaw(argv[1]), noise = readRaw(argv[2]);
  const std::string out = argv[3];
  const bool reverb = std::string(argv[4]) == "reverb";
  std::vector<int32_t> levels;
  std::stringstream list(argv[5]);
  // Levels are kept in Q10 dB: "12.5" becomes 12800.
  for (std::string item; std::getline(list, item, ',');) levels.push_back(static_cast<int32_t>(std::stod(item) * 1024));
  if (speech.empty() || noise.empty() || levels.empty()) return 2;

  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  // With printing off, a failure shows up only through lastError, which is printed near the end.
  adapt->verbosity = 0;
  float rate = 16000;
  CntrWave noiseWave{static_cast<uint32_t>(noise.size()), noise.data(), 1, &rate};
  AdaptSharedData shared{4, 1, nullptr, 1, &noiseWave};
  adapt->shared = &shared;
  adapt->sharedCount = 1;

  const uint32_t length = 1600;
  std::vector<int16_t> taps[2] = {room(length, 1), room(length, 2)};
  std::vector<int16_t*> rows[2];
  ArrayS2D impulses[2];
  for (int i = 0; i < 2; ++i) {
    // Each row pointer leads into the flat tap array, so row 2 starts at tap 3200.
    for (uint32_t r = 0; r < 4; ++r) rows[i].push_back(taps[i].data() + r * length);
    impulses[i] = ArrayS2D{{4, length}, 4 * length, taps[i].data(), rows[i].data()};
  }
  // Every level shares the same two responses; a response count of 0 is what makes the run plain.
  std::vector<AdaptReverbSpec> specs(levels.size(), AdaptReverbSpec{static_cast<uint16_t>(reverb ? 2 : 0), 0, 400, 800,
                                                                     impulses});
  AdaptNoiseLevel level{static_cast<uint32_t>(levels.size()), levels.data(), specs.data()};
  int32_t shareIndex = 0;
  AdaptTriggerEnrollSettings settings{};
  settings.noiseWaveCount = 1;
  settings.noiseWaveShared = &shareIndex;
  settings.noiseLevels = &level;
  AdaptEnrollParams params{};
  adaptEnrollParams(0, nullptr, &params);

  int32_t begin = 0, end = 0;
  std::vector<int16_t> shapedSpeech(speech);
  // The shaped samples come back in an engine-heap buffer, which can go as soon as the endpoints
  // are known.
  int16_t* shaped = filterdba(speech.data(), static_cast<uint32_t>(speech.size()), 16000, 1);
  CntrWave wave{static_cast<uint32_t>(speech.size()), shaped, 1, &rate};
  findSpeechEndpoints(&wave, &begin, &end, 500, 0.95f, 18, 10);
  memFree(shaped);
  // The endpoints are rounded to the nearest 160-sample frame (10 ms): a begin of 4100 is 25.6
  // frames and becomes frame 26, sample 4160.
  const wwe_adapt_enroll::CopySource source{speech.data(),
                                            static_cast<uint32_t>(speech.size()),
                                            16000,
                                            160,
                                            static_cast<uint32_t>(begin / 160.0 + 0.5),
                                            static_cast<uint32_t>(end / 160.0 + 0.5),
                                            210 * 16,
                                            static_cast<uint16_t>(reverb ? 900 : 800),
                                            0};
  const int32_t* section = dbaCoefficients(16000);
  std::ofstream meta(out + "/copies.json");
  // Rounding can push the end past the recording, hence the clamp: an end of 16100 in 16100
  // samples becomes frame 101, or 16160, and is written as 16100.
  meta << "{\"span\": [" << source.spanBegin * 160 << ", " << std::min<size_t>(source.spanEnd * 160, speech.size())
       << "], \"section\": [" << section[0] << ", " << section[1] << ", " << section[2] << ", " << section[3] << ", "
       << section[4] << "], \"copies\": [";
  int n = 0;
  const int rc = wwe_adapt_enroll::makeNoisyCopies(adapt, &settings, params, source,
                                                   [&](const wwe_adapt_enroll::NoisyCopy& c) {
                                                     const std::string name = "copy-" + std::to_string(n) + ".raw";
                                                     std::ofstream f(out + "/" + name, std::ios::binary);
                                                     f.write(reinterpret_cast<const char*>(c.samples.data()),
                                                             static_cast<std::streamsize>(c.samples.size() * 2));
                                                     // The counter moves on only here, after the file
                                                     // name has used it, and its old value leaves out the
                                                     // comma before the first entry.
                                                     meta << (n++ > 0 ? ", " : "") << "{\"file\": \"" << name
                                                          << "\", \"level\": " << c.levelQ10 / 1024.0
                                                          << ", \"pass\": " << c.pass << ", \"reverb\": "
                                                          << (c.reverbPass ? "true" : "false")
                                                          << ", \"noises\": " << c.noiseCount
                                                          << ", \"drawn\": " << c.levelDb << ", \"low\": " << c.lowDb
                                                          << ", \"high\": " << c.highDb << "}";
                                                     return 0;
                                                   });
  // The list is closed even after a failure, so the JSON stays well formed with the copies made so
  // far.
  meta << "]}\n";
  // The shared data lives on this stack, so it is detached before the object is destroyed.
  adapt->shared = nullptr;
  adapt->sharedCount = 0;
  // The message is reached through the object and so must be printed before the destroy.
  if (rc != 0) std::fprintf(stderr, "%s\n", adapt->lastError != nullptr ? adapt->lastError : "failed");
  Adapt_destroy(adapt);
  return rc == 0 ? 0 : 1;
}
