// wwe-endpoint-check: the endpointing pieces on raw little-endian files, so that
// endpoint_reference.py can hold them to utterances whose speech spans are known.
//
//   snr <mode> <periodMs> energies.i32 <current> <first> <last>
//       feeds the energies (1/1024 natural log units) frame by frame and prints
//       "rc snr-db signal-db noise-db spread" for frames [first, last] seen from `current`
//   sdet energies.i16 <leading> <trailing> <backoff> <max-recording> <frameMs> <silence>
//        <speech> <t-hi> <min-duration> <short-term> <long-term>
//       runs the speech detector until it ends (or the energies do) and prints
//       "state begin end frames"
//   efsdet samples.i16 out.i16 <the ten times and thresholds as for sdet, frame size left out>
//       runs audio -> feature-fbank (10 ms frames at 16 kHz) -> vad-efsdet in a graph, writes
//       the gated audio and prints "rc"
//   vad1 samples.i16 out.i16 <mode> <floor> <ignore> <silence> <speech> <backoff> <hold-over>
//        <trailing-silence> <leading-silence> <long-term-ms>
//       runs audio -> feature-fbank -> vad1-energy with the audio in a history buffer (10 ms
//       frames at 16 kHz, endpoint-rc 0), writes the utterance audio and prints one line per
//       event ("begin <ms>", "end <ms>", "silence <frame>", "limit <ms>"), then
//       "tokens <end-token bytes>" and "rc <rc>"
//   record samples.i16 <file-name>
//       runs the audio through "audiofilter-debug" recording into <file-name>; prints "rc"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_sdet.h"
#include "wakeword/frontend/wwe_snr.h"

namespace {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::vector<T> readValues(const std::string& path) {
  const std::string bytes = readBytes(path);
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

int snr(char** a) {
  SnrEstimator* s = snrCreate(1, std::atoi(a[0]), static_cast<float>(std::atof(a[1])));
  if (s == nullptr) throw std::runtime_error("snrCreate failed");
  const std::vector<int32_t> energies = readValues<int32_t>(a[2]);
  const int current = std::atoi(a[3]);
  for (size_t n = 0; n < energies.size() && static_cast<int>(n) <= current; ++n) {
    snrUpdateFilters(s, static_cast<int>(n), static_cast<float>(energies[n]));
  }
  float value = 0;
  const int rc = snrCompute(s, current, std::atoi(a[4]), std::atoi(a[5]), &value);
  std::printf("%d %.4f", rc, value);
  for (int what : {SNR_VALUE_SIGNAL_DB, SNR_VALUE_NOISE_DB, SNR_VALUE_SPREAD}) {
    snrGetValue(s, what, &value);
    std::printf(" %.4f", value);
  }
  std::printf("\n");
  snrFree(s);
  return 0;
}

uint16_t ms(const char* text) { return static_cast<uint16_t>(std::atoi(text)); }

int sdet(char** a) {
  const std::vector<int16_t> energies = readValues<int16_t>(a[0]);
  int error = 0;
  SpeechDetector* d = sdetCreate(ms(a[1]), ms(a[2]), ms(a[3]), ms(a[4]), static_cast<float>(std::atof(a[5])),
                                 static_cast<float>(std::atof(a[6])), static_cast<float>(std::atof(a[7])),
                                 ms(a[8]), ms(a[9]), 1, ms(a[10]), ms(a[11]), &error);
  if (d == nullptr) throw std::runtime_error("sdetCreate refused: " + std::to_string(error));
  int state = 0;
  for (int16_t v : energies) {
    state = sdetProcess(d, &v, 1);
    if (state == SDET_ENDED || state == SDET_LIMIT || state == SDET_TIMEOUT) break;
  }
  std::printf("%d %u %u %u\n", state, sdetBegin(d), sdetEnd(d), sdetFrames(d));
  sdetFree(d);
  return 0;
}

template <typename T>
T* wrapped(const char* container, T* data) {
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, container, &def) != 0) throw std::runtime_error("no container definition");
  return reinterpret_cast<T*>(Cntr_ObjCreate(nullptr, def, data));
}

constexpr int kChannels = 24;

// The splitter in front and the filter bank (24 channels, 10 ms frames at 16 kHz) with its
// frame log energies.
int setUpFrontEnd(DataFlow* dup, DataFlow* fb) {
  wwe::features::FbankParams params;
  params.channels = kChannels;
  int rc = dfSetInt(dup, "element-size", 2);
  if (rc == 0) rc = dfSetInt(dup, "max-chunk", 384);
  if (rc == 0) {
    rc = dfSetObject(fb, "config", reinterpret_cast<CntrObject*>(
                                       wrapped("fbank/iconstant2", wwe::features::buildFbank(params))));
  }
  if (rc == 0) rc = dfSetInt(fb, "use-log-energy", 1);
  return rc;
}

int efsdet(char** a) {
  using wwe::testing::Graph;
  const std::string samples = readBytes(a[0]);
  wwe::testing::Task task;
  // in -> dup: sink:0 -> fbank, sink:1 -> vad audio; fbank feature and log-energy -> vad.
  Graph g;
  g.input("in").output("out").element("chan-dup", "d").element("feature-fbank", "fb").element("vad-efsdet", "vad");
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 3, 2).connect(2, 0, 3, 0).connect(2, 1, 3, 1);
  g.connect(3, 0, 0, 0);
  if (wwe::testing::configure(task, g) != 0) throw std::runtime_error(task.text());
  DataFlow* dup = task.find("d");
  DataFlow* fb = task.find("fb");
  DataFlow* vad = task.find("vad");
  int rc = setUpFrontEnd(dup, fb);
  const char* const keys[] = {"silence-threshold", "speech-threshold", "backoff", "leading-silence",
                              "long-term-ms", "max-recording", "min-duration", "short-term-ms", "t-hi",
                              "trailing-silence"};
  for (int k = 0; k < 10 && rc == 0; ++k) {
    rc = k < 2 ? dfSetDouble(vad, keys[k], std::atof(a[2 + k])) : dfSetInt(vad, keys[k], std::atoi(a[2 + k]));
  }
  if (rc != 0) throw std::runtime_error(task.text());
  ByteStream* sink = wweStreamFromBuffer(1024, 1 << 26);
  rcRetain(sink);
  dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(const_cast<char*>(samples.data()), samples.size(), 0));
  dfSetChannelStream(task, DF_OUTPUT, "out", sink);
  rc = dfRun(task);
  const std::string out = wwe::testing::drainStream(sink);
  rcRelease(sink);
  std::ofstream(a[1], std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
  std::printf("%d %s\n", rc, task.text().c_str());
  return 0;
}

struct Events {
  DataFlow* vad;
};

int onEvent(DataFlow*, const char* key, void* data) {
  DataFlow* vad = static_cast<Events*>(data)->vad;
  double value = 0;
  if (std::strcmp(key, "silence") == 0) {
    // No audio was emitted: the frame being pushed tells the time.
    dfPortPosition(vad, DF_INPUT, "in:0", &value);
  } else {
    dfGetDouble(vad, std::strcmp(key, "begin") == 0 ? "begin-ms" : "end-ms", &value);
  }
  std::printf("%s %.0f\n", key, value);
  return 0;
}

int vad1(char** a) {
  using wwe::testing::Graph;
  const std::string samples = readBytes(a[0]);
  wwe::testing::Task task;
  Graph g;
  g.input("in").output("out").output("tok");
  g.element("chan-dup", "d").element("feature-fbank", "fb").element("history-buffer", "hist");
  g.element("vad1-energy", "vad").element("test-sink", "fs").element("test-sink", "hs");
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 3, 0).connect(2, 0, 5, 0);
  g.connect(2, 1, 4, 0).connect(3, 0, 6, 0).connect(4, 0, 0, 0).connect(4, 1, 0, 1);
  if (wwe::testing::configure(task, g) != 0) throw std::runtime_error(task.text());
  DataFlow* vad = task.find("vad");
  int rc = setUpFrontEnd(task.find("d"), task.find("fb"));
  if (rc == 0) rc = dfSetInt(task.find("fs"), "element-size", 2 * kChannels);
  for (const char* key : {"buffer-size", "max-chunk"}) {
    if (rc == 0) rc = dfSetInt(task.find("hist"), key, 384);
  }
  if (rc == 0) rc = dfSetInt(task.find("hist"), "element-size", 2);
  if (rc == 0) rc = dfSetDouble(vad, "frame-size", 10.0);
  if (rc == 0) rc = dfSetInt(vad, "sample-rate", 16000);
  if (rc == 0) rc = dfSetInt(vad, "pass-through", 1);
  if (rc == 0) rc = dfSetInt(vad, "endpoint-rc", 0);
  if (rc == 0) rc = dfSetString(vad, "buffer-name", ".hist");
  if (rc == 0) rc = dfSetString(vad, "mode", a[2]);
  const char* const thresholds[] = {"floor-threshold", "ignore-threshold", "silence-threshold", "speech-threshold"};
  for (int k = 0; k < 4 && rc == 0; ++k) rc = dfSetDouble(vad, thresholds[k], std::atof(a[3 + k]));
  const char* const times[] = {"backoff", "hold-over", "trailing-silence", "leading-silence", "long-term-ms"};
  for (int k = 0; k < 5 && rc == 0; ++k) rc = dfSetInt(vad, times[k], std::atoi(a[7 + k]));
  Events events{vad};
  for (const char* key : {"begin", "end", "silence", "limit"}) {
    if (rc == 0) rc = dfSetHandler(vad, key, dfCallbackNew(onEvent, nullptr, &events));
  }
  if (rc != 0) throw std::runtime_error(task.text());
  ByteStream* sink = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 26)));
  ByteStream* tokens = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(16, 1 << 16)));
  dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(const_cast<char*>(samples.data()), samples.size(), 0));
  dfSetChannelStream(task, DF_OUTPUT, "out", sink);
  dfSetChannelStream(task, DF_OUTPUT, "tok", tokens);
  rc = dfRun(task);
  const std::string out = wwe::testing::drainStream(sink);
  std::ofstream(a[1], std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
  std::printf("tokens %s\nrc %d %s\n", wwe::testing::drainStream(tokens).c_str(), rc, task.text().c_str());
  rcRelease(sink);
  rcRelease(tokens);
  return 0;
}

int record(char** a) {
  const std::string samples = readBytes(a[0]);
  wwe::testing::Task task;
  if (wwe::testing::configure(task, wwe::testing::pipeline({{"audiofilter-debug", "dbg"}})) != 0 ||
      dfSetString(task.find("dbg"), "file-name", a[1]) != 0) {
    throw std::runtime_error(task.text());
  }
  ByteStream* sink = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 26)));
  dfSetChannelStream(task, DF_INPUT, "in", wweStreamFromMemory(const_cast<char*>(samples.data()), samples.size(), 0));
  dfSetChannelStream(task, DF_OUTPUT, "out", sink);
  const int rc = dfRun(task);
  rcRelease(sink);
  std::printf("%d %s\n", rc, task.text().c_str());
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: wwe-endpoint-check snr ...");
  const std::string command = argv[1];
  char** a = argv + 2;
  auto need = [&](int n) {
    if (argc - 2 < n) throw std::runtime_error(command + " needs " + std::to_string(n) + " arguments");
  };
  if (command == "snr") {
    need(6);
    return snr(a);
  }
  if (command == "sdet") {
    need(12);
    return sdet(a);
  }
  if (command == "record") {
    need(2);
    return record(a);
  }
  if (command == "vad1") {
    need(12);
    return vad1(a);
  }
  if (command == "efsdet") {
    need(12);
    return efsdet(a);
  }
  throw std::runtime_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  if (wweFrontendInstall() != 0 || dfRegisterAll() != 0) {
    std::fprintf(stderr, "wwe-endpoint-check: the front end's types were refused\n");
    return 1;
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-endpoint-check: %s\n", e.what());
    return 1;
  }
}
