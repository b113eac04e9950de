#pragma once
// Test-only element types for the voice layer's tests, registered through the engine's
// registration table (never part of the product), and models saved by the engine's writer.
//
//   test-spotter  consumes 16-bit audio in blocks of "max-chunk" samples; per block it hands the
//                 block to the input tap, fires "^result" for each scripted spot whose end the
//                 input has reached, then "^sample-count". Results: "text", "begin-sample",
//                 "end-sample", "sample-count" (also "audio-stream-last"), "confidence-score".
//   test-onset    the spotter without a script: a spot follows every onset of speech after quiet.
//   test-command  (task "phrasespot-vad") consumes audio, counting from its last reset; fires
//                 "^result" with "text" and "begin-ms" when a scripted command's end is reached,
//                 and "^silence" at the command's silence point.

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vsdk_testing {

struct Spot {
  std::string phrase;
  double begin = 0, end = 0;  // input sample positions
  double confidence = 0.9;
};

struct Command {
  std::string phrase;
  int beginMs = 0;        // reported begin, ms after the detector's reset
  size_t endSample = 0;   // samples after the reset when "^result" fires
  size_t silenceSample = 0;  // samples after the reset when "^silence" fires (0: never)
};

// The script every element of the type follows (set before the run).
void setSpots(std::vector<Spot> spots);
void setCommands(std::vector<Command> commands);
// Receives every block the spotter reads (the history ring's feed in the tests).
void setInputTap(std::function<void(const int16_t*, size_t)> tap);

void registerVsdkTestTypes();

// Writes blocks of silence into a FIFO, ten times faster than real time, until destroyed: an
// input that never ends for a voice thread reading the FIFO as its record device.
class SilenceFifoWriter {
 public:
  explicit SilenceFifoWriter(std::string path);
  ~SilenceFifoWriter();

 private:
  std::string m_path;
  std::atomic<bool> m_writing{true};
  std::thread m_thread;
};

// Saves a spotter model (task "phrasespot", blocks of `block` samples) into `path`. It declares
// "audio-stream-size" and, when asked, "operating-point" (a model of one slot: the slot keys of
// later generations, "0.operating-point" and "1.0.operating-point", are not found in it).
// With `onset`, the spotter follows no script: speech (a block of mean absolute value 300 or
// more) after half a second of quiet is "Hey_Velmora" from its onset to a quarter second later.
void writeSpotterModel(const std::string& path, int block = 256, bool declareOperatingPoint = true,
                       bool onset = false);
// Saves a command detector model (task "phrasespot-vad") into `path`.
void writeCommandModel(const std::string& path, int block = 256);

}  // namespace vsdk_testing
