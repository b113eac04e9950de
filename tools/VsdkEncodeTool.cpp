// vsdk-encode: encodes a 16 kHz mono WAV file the way a voice session does and writes exactly
// the bytes the voice request would receive, in order.
//
//   vsdk-encode [--encoding N] [--bitrate B] [--flush-ms F] [--feed S] [--chunks FILE] in.wav out
//
// --feed is the number of samples per feed (the engine's block; default 1024). --chunks writes
// the length of each delivery, one per line.
#include <CLI/CLI.hpp>

#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vsdk/VoiceEncoder.h"

namespace {

std::vector<int16_t> readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot open " + path + ": " + sf_strerror(nullptr));
  if (info.samplerate != velmora::vsdk::VoiceEncoder::kSampleRate || info.channels != 1) {
    sf_close(file);
    throw std::runtime_error(path + ": need 16000 Hz mono audio");
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  samples.resize(static_cast<size_t>(got));
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Encodes a WAV file into the bytes a voice session sends"};
  int encoding = 1;
  int bitrate = 64000;
  int flushMs = 100;
  size_t feed = 1024;
  std::string input, output, chunks;
  app.add_option("--encoding", encoding, "0 PCM, 1/2 Ogg Opus VBR/CBR, 3/4 bare Opus VBR/CBR");
  app.add_option("--bitrate", bitrate, "Opus bitrate in bit/s");
  app.add_option("--flush-ms", flushMs, "milliseconds of audio per Ogg flush");
  app.add_option("--feed", feed, "samples per feed")->check(CLI::Range(size_t{1}, size_t{1} << 20));
  app.add_option("--chunks", chunks, "file for the length of each delivery");
  app.add_option("input", input, "16 kHz mono WAV")->required();
  app.add_option("output", output, "encoded bytes")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    const std::vector<int16_t> samples = readWav(input);
    std::ofstream out(output, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + output);
    std::ofstream lengths;
    if (!chunks.empty()) lengths.open(chunks);

    velmora::vsdk::VoiceEncoder encoder;
    if (const int step = encoder.begin(encoding, bitrate, flushMs); step != 0) {
      std::cerr << "encoder reset failed (" << step << ")\n";
      return 1;
    }
    const velmora::vsdk::VoiceEncoder::Sink sink = [&](const unsigned char* bytes, size_t length) {
      out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
      if (lengths.is_open()) lengths << length << '\n';
      return 0;
    };
    for (size_t at = 0; at < samples.size(); at += feed) {
      const size_t n = std::min(feed, samples.size() - at);
      if (const int r = encoder.feed(samples.data() + at, n, 0, sink); r != 0) {
        std::cerr << "feed failed (" << r << ")\n";
        return 1;
      }
    }
    if (!out) throw std::runtime_error("write to " + output + " failed");
  } catch (const std::exception& e) {
    std::cerr << "vsdk-encode: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
