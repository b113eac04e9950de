// afe-capture: runs one voice front end on a capture device and writes the 16 kHz stream the
// wake-word engine would read (raw interleaved signed 16-bit little-endian), printing the front
// end's log lines and reports on standard output.
//
//   afe-capture --afe dummy|vod|bolom|plain --device PCM [--model FILE] [--frames N] -o out.raw
//
// The audio threads stay at the default scheduling policy unless --realtime is given.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"

namespace {

using namespace velmora::vsdk;

// Captures up to a given number of frames from one front end into a raw file, and prints the front
// end's events as text lines. main turns the options into a configuration, builds the context from
// it, has the chosen front end set up on that context, and pulls the stream in blocks until the
// count is reached or the stream ends. This class makes one line of each callback, on the same
// standard output as main's OPEN, END and FRAMES lines. The exit status is 3 when a front end
// cannot be built, 2 when the stream does not open, and 0 once reading was possible, even if it
// ended early.
class PrintingCallbacks : public afe::testing::QuietCallbacks {
 public:
  void OnWindDetectorLevel(int level, float statistic) override { print("OnWindDetectorLevel %d %.6f", level, statistic); }
  void OnMicSelection(unsigned mask) override { print("OnMicSelection %u", mask); }
  void OnAmbientNoiseLevels(float a, float c) override { print("OnAmbientNoiseLevels %.6f %.6f", a, c); }
  void OnLog(int level, const char* text) override { print("LOG %d %s", level, text); }

 private:
  // The arguments pass through C varargs, so each must match its conversion; a float arrives as a
  // double, which %f expects. The flush makes each line visible at once when standard output is a
  // pipe or file.
  template <typename... Args>
  void print(const char* format, Args... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes the 16 kHz stream of a voice front end"};
  std::string afe = "plain", device, model, output, passPhrase;
  int inputChannels = 1, recordBits = 16, recordChannels = 1, hpf = 0;
  long frames = 16000;
  bool realtime = false, dspTestClasses = false;
  app.add_option("--afe", afe, "dummy, vod, bolom or plain")->capture_default_str();
  app.add_option("--device", device, "ALSA capture device");
  app.add_option("--model", model, "front-end model: DSP layout (vod) or library (bolom)");
  app.add_option("--input-channels", inputChannels, "channels the dummy front end selects")->capture_default_str();
  app.add_option("--record-bits", recordBits, "plain capture: 16 or 32")->capture_default_str();
  app.add_option("--record-channels", recordChannels, "plain capture: channels")->capture_default_str();
  app.add_option("--frames", frames, "16 kHz frames to write")->capture_default_str();
  app.add_option("--hpf", hpf, "high-pass frequency asked of the front end (Hz)");
  app.add_option("--pass-phrase", passPhrase, "pass phrase of enciphered layouts");
  app.add_option("-o,--output", output, "raw output file")->required();
  app.add_flag("--realtime", realtime, "run the audio threads under SCHED_RR");
  app.add_flag("--dsp-test-classes", dspTestClasses, "layouts may use the DSP runtime's test classes");
  CLI11_PARSE(app, argc, argv);

  // Set before the context and front end exist, so that it is in place for whatever they start.
  // With --realtime the variable keeps the value it was inherited with.
  if (!realtime) setenv(afe::kNoRealtimeVariable, "1", 1);
  if (dspTestClasses) velmora::dsp::modules::InstallModuleClassTable(velmora::dsp::testing::TestClassTable());

  PrintingCallbacks callbacks;
  VsdkConfig config;
  config.callbacks = &callbacks;
  config.afe_type = afe;
  config.audio_device = device;
  config.afe_model_file_path = model;
  config.audio_num_inputs = inputChannels;
  // The configuration wants bytes: 16 bits give 2, 32 bits give 4.
  config.audio_sample_size = recordBits / 8;
  config.audio_num_channels = recordChannels;
  config.layout_pass_phrase = passPhrase;
  // Declared after the callbacks, so it is destroyed before them and its pointer to them stays
  // valid for its whole life.
  VsdkLite context(config);

  ByteStream* stream = nullptr;
  int channels = 1;
  // Any other name, not just "plain", takes the direct ALSA path below, where --hpf has no effect.
  if (afe == "dummy" || afe == "vod" || afe == "bolom") {
    const bool built = afe == "dummy" ? afe::setupDummyAfe(&context)
                       : afe == "vod" ? afe::setupVodAfe(&context)
                                      : afe::setupBolomAfe(&context);
    if (!built) {
      std::fprintf(stderr, "afe-capture: the %s front end could not be built\n", afe.c_str());
      return 3;
    }
    if (hpf) context.SetHPFFrequency(hpf);
    stream = afe::streamFromProvider(&context);
    // Samples per frame of the stream; the buffer size, the requests and the frame count below all
    // depend on it.
    channels = afe == "dummy" ? 1 : 3;
  } else {
    stream = afe::streamFromALSA(&context);
  }
  // This reference is given back on both the failed-open path and the normal one.
  wweRetain(stream);
  const int opened = wweStreamOpen(stream);
  if (opened != 0) {
    std::printf("OPEN %d %s\n", opened, wweStreamErrorDetail(stream));
    wweRelease(stream);
    return 2;
  }
  std::ofstream out(output, std::ios::binary);
  std::vector<int16_t> buffer(256 * static_cast<size_t>(channels));
  long written = 0;
  while (written < frames) {
    // The last block is cut to what is left: for 16000 frames, 62 blocks of 256 make 15872, and
    // the last asks for 128 frames, or 384 samples with three channels.
    const size_t want = static_cast<size_t>(std::min<long>(256, frames - written)) * channels;
    const size_t got = wweStreamRead(stream, buffer.data(), 2, want);
    // A read of nothing ends the capture early. The stream is still closed and FRAMES printed, so
    // a caller finds a short capture by comparing that number with --frames.
    if (got == 0) {
      std::printf("END %d %s\n", wweStreamRC(stream), wweStreamErrorDetail(stream));
      break;
    }
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got * 2));
    // `got` counts samples, not bytes or frames: 768 samples of three channels are 1536 bytes in
    // the file and 256 frames here.
    written += static_cast<long>(got) / channels;
  }
  wweStreamClose(stream);
  wweRelease(stream);
  std::printf("FRAMES %ld\n", written);
  return 0;
}
