// wwe-feature-check: the spectral toolkit and the feature objects on raw little-endian files, so
// that feature_reference.py can hold them to numpy, scipy and torchaudio. It also writes
// configuration records (through the builders) for wwe-model.
//
//   fft s16|s32 fwd|inv|rfwd|rinv <n> in.i32 out.i32   out: exponent, then the values
//   trig out.i16                                      sinQ12 then cosQ12 of every phase
//   phase in.i16 out.i16                              phaseQ14 of (im, re) pairs
//   isqrt in.u32 out.u32
//   window <M> out.i16                                the half window of a 16 kHz window of M
//   cepstrum <I> <O> <lifter> out.i16                 the matrix, then the lifter
//   fbank-config bins|kaldi <C> <lowHz> <highHz> <windowMs> <shiftMs> out.rec [tables prefix]
//   fbank-norm-config bins|kaldi <C> <lowHz> <highHz> <windowMs> <shiftMs> norm.u16 out.rec
//                                                     channel offsets, then scales, in the record
//   mel-config bins|kaldi <C> <lowHz> <highHz> <N> out.rec
//   psd-config <rate> <alpha> <windowMs> <shiftMs> out.rec
//   cepstrum-config <I> <O> <lifter> out.rec
//   log-config <H> out.rec
//   fbank config.rec samples.i16 frames.i16 logs.i16 energy.i16 [agc]
//                                                     agc: with automatic gain control
//   resynth psd.rec samples.i16 out.i16               psdFrame then psdResynthFrame
// and the commands of the cepstral kinds (FeatureKindCommands.cpp).
//   batch commands.txt                                each line one of the commands, words split
//                                                     at blanks, all in this one process; stops
//                                                     at the first line that fails
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/BatchLines.h"
#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/tests/FeatureToolIo.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_features.h"

namespace {

// One reference to a new object, or NULL (rcRetain refuses NULL).
template <typename T>
T* held(T* object) {
  return object != nullptr ? static_cast<T*>(rcRetain(object)) : nullptr;
}

using namespace wwe::features;
using namespace wwe::features::tool;

MelShape shapeOf(const std::string& s) { return s == "kaldi" ? MelShape::kKaldi : MelShape::kBins; }

int fft(char** a) {
  const std::string form = a[0], kind = a[1];
  const int n = std::atoi(a[2]);
  std::vector<int32_t> in = readValues<int32_t>(a[3]);
  const bool real = kind[0] == 'r';
  const int tableSize = real ? n : 2 * n;
  const std::vector<int16_t> t = twiddleTable(tableSize);
  int e = 0;
  std::vector<int32_t> out;
  if (form == "s16") {
    std::vector<int16_t> d(in.begin(), in.end());
    if (kind == "fwd") fftS16(t.data(), n, d.data(), &e);
    if (kind == "inv") ifftS16(t.data(), n, d.data(), &e);
    if (kind == "rfwd") rfftS16(t.data(), n, d.data(), &e);
    if (kind == "rinv") irfftS16(t.data(), n, d.data(), &e);
    out.assign(d.begin(), d.end());
  } else {
    if (kind == "fwd") fftS32(t.data(), n, in.data(), &e);
    if (kind == "inv") ifftS32(t.data(), n, in.data(), &e);
    if (kind == "rfwd") rfftS32(t.data(), n, in.data(), &e);
    if (kind == "rinv") irfftS32(t.data(), n, in.data(), &e);
    out = in;
  }
  out.insert(out.begin(), e);
  writeValues(a[4], out);
  return 0;
}

int fbankRun(char** a, bool agc) {
  CntrObject* object = readRecord(a[0]);
  const auto* c = static_cast<const FbankC*>(object->data);
  FbankOb* ob = fbankCreate(c, agc ? 1 : 0);
  if (ob == nullptr) throw std::runtime_error("inconsistent fbank configuration");
  const std::vector<int16_t> samples = readValues<int16_t>(a[1]);
  std::vector<int16_t> frames, logs, energies;
  std::vector<int16_t> frame(static_cast<size_t>(c->channels));
  int16_t* rows[1] = {frame.data()};
  // Streaming order: each call completes at most one frame, so its log values can be read.
  size_t at = 0;
  const size_t first = static_cast<size_t>(c->length - c->shift);
  while (at < samples.size()) {
    const size_t n = std::min(samples.size() - at, at == 0 ? std::max<size_t>(first, 1) : static_cast<size_t>(c->shift));
    int16_t energy = 0;
    if (fbankProcess(ob, samples.data() + at, static_cast<int>(n), rows, 1, &energy) == 1) {
      frames.insert(frames.end(), frame.begin(), frame.end());
      const int16_t* log = fbankLastLogValues(ob);
      logs.insert(logs.end(), log, log + c->channels);
      energies.push_back(energy);
    }
    at += n;
  }
  writeValues(a[2], frames);
  writeValues(a[3], logs);
  writeValues(a[4], energies);
  fbankFree(ob);
  rcRelease(object);
  return 0;
}

int resynth(char** a) {
  CntrObject* object = readRecord(a[0]);
  const auto* c = static_cast<const PsdC*>(object->data);
  PsdOb* psd = held(psdCreate(c));
  ResynthOb* r = held(psdResynthCreate(c));
  if (psd == nullptr || r == nullptr) throw std::runtime_error("inconsistent psd configuration");
  std::vector<int16_t> samples = readValues<int16_t>(a[1]);
  samples.insert(samples.begin(), 0);  // the sample before the first frame
  const int bins = c->fftSize / 2, S = c->shift, M = c->window;
  std::vector<uint32_t> power(static_cast<size_t>(bins));
  std::vector<int16_t> phase(static_cast<size_t>(bins)), overlap(static_cast<size_t>(M - S)), out;
  std::vector<int16_t> chunk(static_cast<size_t>(S));
  int16_t last = 0;
  for (size_t at = 0; at + static_cast<size_t>(M) + 1 <= samples.size(); at += static_cast<size_t>(S)) {
    int16_t shift = 0;
    psdFrame(psd, M + 1, samples.data() + at, power.data(), &shift, phase.data());
    psdResynthFrame(r, bins, power.data(), shift, phase.data(), last, chunk.data(), overlap.data());
    last = chunk.back();
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  writeValues(a[2], out);
  rcRelease(psd);
  rcRelease(r);
  rcRelease(object);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: see the source");
  const std::string command = argv[1];
  char** a = argv + 2;
  const int count = argc - 2;
  auto need = [&](int n) {
    if (count < n) throw std::runtime_error(command + ": " + std::to_string(n) + " arguments needed");
  };
  if (int rc = 0; runFeatureKindCommand(command, a, count, &rc)) return rc;
  if (command == "fft") {
    need(5);
    return fft(a);
  }
  if (command == "trig") {
    need(1);
    std::vector<int16_t> out;
    for (int p = -32768; p < 32768; ++p) out.push_back(sinQ12(static_cast<int16_t>(p)));
    for (int p = -32768; p < 32768; ++p) out.push_back(cosQ12(static_cast<int16_t>(p)));
    writeValues(a[0], out);
    return 0;
  }
  if (command == "phase") {
    need(2);
    const std::vector<int16_t> in = readValues<int16_t>(a[0]);
    std::vector<int16_t> out;
    for (size_t k = 0; k + 1 < in.size(); k += 2) out.push_back(phaseQ14(in[k], in[k + 1]));
    writeValues(a[1], out);
    return 0;
  }
  if (command == "isqrt") {
    need(2);
    std::vector<uint32_t> v = readValues<uint32_t>(a[0]);
    for (uint32_t& x : v) x = isqrtU32(x);
    writeValues(a[1], v);
    return 0;
  }
  if (command == "window") {
    need(2);
    const int M = std::atoi(a[0]);
    PsdC* c = psdConfigCreate(16000, 0.97, M / 16.0, M / 32.0);
    if (c == nullptr) throw std::runtime_error("window refused");
    writeValues(a[1], std::vector<int16_t>(c->halfWindow, c->halfWindow + c->halfCount));
    psdConfigFree(c);
    return 0;
  }
  if (command == "cepstrum") {
    need(4);
    CepstrumC* c = buildCepstrum(std::atoi(a[0]), std::atoi(a[1]), std::atof(a[2]));
    std::vector<int16_t> out(c->matrix, c->matrix + c->matrixSize);
    out.insert(out.end(), c->lifter, c->lifter + c->outputs);
    writeValues(a[3], out);
    memFree(c->matrix);
    memFree(c->lifter);
    memFree(c);
    return 0;
  }
  // shape, channels, low and high edge, window and shift of a filter-bank configuration
  auto fbankParams = [&](char** args) {
    FbankParams p;
    p.shape = shapeOf(args[0]);
    p.channels = std::atoi(args[1]);
    p.lowHz = std::atof(args[2]);
    p.highHz = std::atof(args[3]);
    p.windowMs = std::atof(args[4]);
    p.shiftMs = std::atof(args[5]);
    return p;
  };
  if (command == "fbank-norm-config") {
    need(8);
    FbankParams p = fbankParams(a);
    const std::vector<uint16_t> norm = readValues<uint16_t>(a[6]);
    if (norm.size() != 2 * static_cast<size_t>(p.channels)) throw std::runtime_error("norm needs 2 C values");
    p.offsets.assign(norm.begin(), norm.begin() + p.channels);
    p.scales.assign(norm.begin() + p.channels, norm.end());
    FbankC* c = buildFbank(p);
    if (fbankCheck(c) != 0) throw std::runtime_error("the parameters make an inconsistent bank");
    writeRecord("fbank/iconstant2", c, a[7]);
    return 0;
  }
  if (command == "fbank-config") {
    need(7);
    FbankParams p = fbankParams(a);
    FbankC* c = buildFbank(p);
    if (count >= 8) {
      const std::string prefix = a[7];
      writeValues(prefix + "-window.u16", std::vector<uint16_t>(c->window, c->window + c->windowCount));
      writeValues(prefix + "-edges.u16", std::vector<uint16_t>(c->edges, c->edges + c->edgeCount));
      writeValues(prefix + "-weights.u16", std::vector<uint16_t>(c->weights, c->weights + c->weightCount));
      writeValues(prefix + "-log.u16", std::vector<uint16_t>(c->logTable, c->logTable + c->logSize));
    }
    if (fbankCheck(c) != 0) throw std::runtime_error("the parameters make an inconsistent bank");
    writeRecord("fbank/iconstant2", c, a[6]);
    return 0;
  }
  if (command == "mel-config") {
    need(6);
    FbankParams p;
    p.shape = shapeOf(a[0]);
    p.channels = std::atoi(a[1]);
    p.lowHz = std::atof(a[2]);
    p.highHz = std::atof(a[3]);
    writeRecord("modfeature/filter", buildMelFilter(p, std::atoi(a[4])), a[5]);
    return 0;
  }
  if (command == "psd-config") {
    need(5);
    PsdC* c = psdConfigCreate(std::atoi(a[0]), std::atof(a[1]), std::atof(a[2]), std::atof(a[3]));
    if (c == nullptr) throw std::runtime_error("psd parameters refused");
    writeRecord("modfeature/psd", c, a[4]);
    return 0;
  }
  if (command == "cepstrum-config") {
    need(4);
    writeRecord("modfeature/cepstrum", buildCepstrum(std::atoi(a[0]), std::atoi(a[1]), std::atof(a[2])), a[3]);
    return 0;
  }
  if (command == "log-config") {
    need(2);
    writeRecord("modfeature/lib/log", buildLogTable(std::atoi(a[0]), 0), a[1]);
    return 0;
  }
  if (command == "fbank") {
    need(5);
    return fbankRun(a, count > 5 && std::strcmp(a[5], "agc") == 0);
  }
  if (command == "resynth") {
    need(3);
    return resynth(a);
  }
  throw std::runtime_error("unknown command " + command);
}

// One command, its failure reported on standard error.
int runReported(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-feature-check: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (wweFrontendInstall() != 0) {
    std::fprintf(stderr, "wwe-feature-check: container definitions refused\n");
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "batch") == 0) {
    std::string commands;
    try {
      commands = readBytes(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wwe-feature-check: %s\n", e.what());
      return 1;
    }
    return tools::runBatchLines(commands, "wwe-feature-check", [](std::vector<std::string>& words) {
      std::vector<char*> args = tools::argvOf(words);
      return runReported(static_cast<int>(words.size()), args.data());
    });
  }
  return runReported(argc, argv);
}
