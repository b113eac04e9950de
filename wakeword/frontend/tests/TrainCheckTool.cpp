// wwe-train-check: the trainer on raw little-endian files, so that train_reference.py can hold
// it to torch and numpy.
//
//   ran <count>                          the first values of the trainer's generator (seed 42)
//   dct3|dct2 <n> in.f32 out.f32         frames of n values, one after the other
//   dct3q12|dct2q12 <n> in.i16 out.i16
//   train <job.txt>                      key=value lines (below); prints "result=<r> code=<c>"
//   batch <commands.txt>                 each line one of the commands above, words split at
//                                        blanks, all in this one process; stops at the first
//                                        line that fails
//
// Job keys: sizes, kinds (comma lists; kind bytes with the bias bit), weights (W floats in; or
// seed, for a seeded net), out (W floats written), frames (count x dim floats), dim, labels
// (u16), targets (floats), target_dim, cv_frames, cv_labels, left and right (a context window
// over the frames), subframes (a mask of the window frames the net sees, frame 0 = bit 0), balance (a count per class, 0 = all its frames), flags, epochs, lr, decay,
// momentum, adaptive, batchnorm, batch, weight_decay, dropout, time_mask, freq_mask,
// keep_best, device, average, global, verbosity.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/BatchLines.h"
#include "wakeword/frontend/tests/NetTesting.h"
#include "wakeword/frontend/tests/RawFiles.h"
#include "wakeword/frontend/tests/TrainTesting.h"

namespace {

using wwe::testing::readValues;
using wwe::testing::writeValues;

template <typename T>
std::vector<T> numbers(const std::string& list) {
  std::vector<T> v;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(static_cast<T>(std::stol(item, nullptr, 0)));
  return v;
}

template <typename T, typename Fn>
int transformFrames(const char* size, const char* in, const char* out, Fn fn) {
  const uint32_t n = static_cast<uint32_t>(std::atoi(size));
  std::vector<T> values = readValues<T>(in);
  if (n == 0 || values.size() % n != 0) throw std::runtime_error("frames do not fit");
  for (size_t at = 0; at < values.size(); at += n) fn(values.data() + at, values.data() + at, n);
  writeValues(out, values);
  return 0;
}

int train(const std::string& jobPath) {
  std::map<std::string, std::string> job;
  std::ifstream in(jobPath);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) job[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto get = [&](const char* key, const char* fallback) {
    auto it = job.find(key);
    return it != job.end() ? it->second : std::string(fallback);
  };
  auto number = [&](const char* key, const char* fallback) { return std::stod(get(key, fallback)); };

  const auto sizes = numbers<uint16_t>(get("sizes", ""));
  const auto kinds = numbers<uint8_t>(get("kinds", ""));
  DnnFC* net = nullptr;
  if (!get("weights", "").empty()) {
    net = wwe::dnn::testing::makeF(sizes, kinds, readValues<float>(get("weights", "")));
  } else {
    std::vector<uint32_t> s(sizes.begin(), sizes.end()), k, b;
    for (uint8_t kind : kinds) {
      k.push_back(kind & 7u);
      b.push_back(kind >> 7);
    }
    net = dnnCreateF(static_cast<uint32_t>(s.size()), s.data(), k.data(), b.data(),
                     static_cast<uint32_t>(number("seed", "1")));
  }
  // Freed on every way out, a refused job value included: a batch goes on after it.
  const std::unique_ptr<DnnFC, void (*)(DnnFC*)> owned(net, [](DnnFC* n) {
    if (n != nullptr) dnnFreeF(n);
  });
  if (net == nullptr || dnnCheckF(net) != 0) throw std::runtime_error("weights do not fit the layers");

  wwe::train::testing::TrainJob t;
  t.train.dim = static_cast<uint32_t>(number("dim", "0"));
  t.train.values = readValues<float>(get("frames", ""));
  if (!get("labels", "").empty()) t.train.labels = readValues<uint16_t>(get("labels", ""));
  if (!get("targets", "").empty()) {
    t.train.targets = readValues<float>(get("targets", ""));
    t.train.targetDim = static_cast<uint32_t>(number("target_dim", "0"));
  }
  if (!get("cv_frames", "").empty()) {
    t.cv.dim = t.train.dim;
    t.cv.values = readValues<float>(get("cv_frames", ""));
    t.cv.labels = readValues<uint16_t>(get("cv_labels", ""));
    t.useCv = true;
  }
  FcontextDef context{};
  FcontextPipe subframes{};
  if (!get("left", "").empty()) {
    const int32_t left = static_cast<int32_t>(number("left", "0"));
    const int32_t right = static_cast<int32_t>(number("right", "0"));
    const int32_t dim = static_cast<int32_t>(t.train.dim);
    context = FcontextDef{dim, left, right, dim * (left + right + 1), 0, nullptr};
    if (!get("subframes", "").empty()) {
      const int64_t mask = std::stoll(get("subframes", ""), nullptr, 0);
      subframes = FcontextPipe{FCONTEXT_SUBFRAMES, dim, std::popcount(static_cast<uint64_t>(mask)), mask};
      context.blockCount = 1;
      context.blocks = &subframes;
    }
    t.context = &context;
  }
  std::vector<uint32_t> counts;
  TrainBalance balance{};
  if (!get("balance", "").empty()) {
    counts = numbers<uint32_t>(get("balance", ""));
    balance.classCount = counts.data();
    t.balance = &balance;
  }
  t.dropout = static_cast<float>(number("dropout", "0"));
  t.timeMask = static_cast<float>(number("time_mask", "0"));
  t.freqMask = static_cast<float>(number("freq_mask", "0"));
  t.keepBest = static_cast<int32_t>(number("keep_best", "0"));
  t.verbosity = static_cast<int32_t>(number("verbosity", "0"));
  t.flags = static_cast<uint32_t>(number("flags", "1"));
  t.epochs = static_cast<int32_t>(number("epochs", "1"));
  t.learningRate = static_cast<float>(number("lr", "0.01"));
  t.decay = static_cast<float>(number("decay", "1"));
  t.momentum = static_cast<float>(number("momentum", "0"));
  t.adaptive = static_cast<int32_t>(number("adaptive", "0"));
  t.batchNorm = static_cast<int32_t>(number("batchnorm", "0"));
  t.miniBatch = static_cast<uint32_t>(number("batch", "1"));
  t.weightDecay = number("weight_decay", "0");
  t.averageCount = static_cast<uint32_t>(number("average", "4"));
  t.globalAverage = static_cast<int32_t>(number("global", "0"));
  t.devices = {get("device", "CPUx1")};
  const int32_t result = t.run(net);
  std::printf("result=%d code=%d\n", result, t.code);
  writeValues(get("out", ""), std::vector<float>(net->weights, net->weights + net->weightCount));
  return t.code == 0 && result >= 0 ? 0 : 1;
}

// One command, its failure reported on standard error.
int run(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ran" && argc == 3) {
      RanState* random = ranNew(42);
      for (long i = 0, n = std::atol(argv[2]); i < n; ++i) std::printf("%u\n", ranNext(random));
      ranFree(random);
      return 0;
    }
    if (argc == 5 && mode == "dct3") return transformFrames<float>(argv[2], argv[3], argv[4], dct3Float);
    if (argc == 5 && mode == "dct2") return transformFrames<float>(argv[2], argv[3], argv[4], dct2Float);
    if (argc == 5 && mode == "dct3q12")
      return transformFrames<int16_t>(argv[2], argv[3], argv[4], dct3Q12);
    if (argc == 5 && mode == "dct2q12")
      return transformFrames<int16_t>(argv[2], argv[3], argv[4], dct2Q12);
    if (argc == 3 && mode == "train") return train(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-train-check: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: see the head of TrainCheckTool.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "batch") == 0) {
    std::string commands;
    try {
      commands = wwe::testing::readBytes(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wwe-train-check: %s\n", e.what());
      return 2;
    }
    return tools::runBatchLines(commands, "wwe-train-check", [](std::vector<std::string>& words) {
      std::vector<char*> args = tools::argvOf(words);
      const int status = run(static_cast<int>(words.size()), args.data());
      std::fflush(stdout);
      return status;
    });
  }
  return run(argc, argv);
}
