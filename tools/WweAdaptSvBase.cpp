// wwe-adapt sv-base: speaker-verification parameters ("adapt/adaptParamsNnsv2") for a TRIG task
// from recordings of background voices. Each recording goes through the task's enrollment
// pipeline, so its phrase frames are those the forced alignment on the task's search finds; a
// base net (one output per voice after output 0, the frames outside the phrase) is trained on
// them with the front end's trainer, and every STRIDE-th phrase frame becomes a background
// vector labelled with its voice's output. The voices that enroll must be in none of the lists.
//
//   sv-base TASK.rec --voices LIST.txt -o NNSV.rec [--hidden N] [--epochs N] [--stride N]
//           [--noise-index I ...] [--sv-epochs N]
//
// LIST.txt: one "<voice> <WAV>" a line; a voice's lines share its output.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/AdaptSubcommand.h"
#include "tools/FileBytes.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_train.h"

int runSvBase(int argc, char** argv);

namespace wwe_adapt_sv_base {
namespace {

struct Options {
  std::string task, voices, output;
  uint32_t hidden = 48, stride = 3;
  int32_t epochs = 10, svEpochs = 8;
  std::vector<int32_t> noiseIndexes{1, 2};
};

struct Corpus {
  uint32_t dimension = 0;
  std::vector<float> values;       // training frames, scaled to 1.0 = 4096
  std::vector<uint16_t> labels;    // 0 outside the phrase, else the voice's output
  std::vector<int16_t> background; // label, then the Q12 features, per vector
};

void addRecording(tools::adapt::EnrollSession& session, const std::string& path, uint16_t label, uint32_t stride,
                  Corpus* c) {
  AdaptTriggerEnrollData entry{};
  session.process(tools::adapt::readRecording(path), "", &entry);
  uint32_t begin = 0, end = 0;
  const bool spanned = getBegAndEndFrame(session.adapt(), &entry, &begin, &end) == 0 && entry.featureSetCount > 0;
  if (!spanned) {
    enrollDataFree(session.adapt(), &entry);
    throw std::runtime_error(path + ": no phrase span");
  }
  const AdaptTriggerFeat& clean = entry.featureSets[0];
  if (c->dimension == 0) c->dimension = clean.dimension;
  if (clean.dimension != c->dimension) {
    enrollDataFree(session.adapt(), &entry);
    throw std::runtime_error(path + ": features of another dimension");
  }
  for (uint32_t f = 0; f < clean.frameCount; ++f) {
    const int16_t* row = clean.values + static_cast<size_t>(f) * clean.dimension;
    const bool phrase = f >= begin && f < end;
    // Frames outside the phrase are many: every fourth is enough for output 0.
    if (!phrase && f % 4 != 0) continue;
    for (uint32_t d = 0; d < clean.dimension; ++d) c->values.push_back(row[d] / 4096.0f);
    c->labels.push_back(phrase ? label : 0);
    if (phrase && f % stride == 0) {
      c->background.push_back(static_cast<int16_t>(label));
      c->background.insert(c->background.end(), row, row + clean.dimension);
    }
  }
  enrollDataFree(session.adapt(), &entry);
}

struct FreeNet {
  void operator()(DnnFC* n) const { dnnFreeF(n); }
};

int run(const Options& o) {
  std::ifstream list(o.voices);
  if (!list) throw std::runtime_error(o.voices + ": cannot be read");
  tools::adapt::EnrollSession session(o.task);
  std::map<std::string, uint16_t> outputs;
  Corpus corpus;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string voice, wav;
    if (!(fields >> voice >> wav)) continue;
    const auto [it, added] = outputs.emplace(voice, static_cast<uint16_t>(outputs.size() + 1));
    if (it->second > 4000) throw std::runtime_error(o.voices + ": too many voices");
    addRecording(session, wav, it->second, o.stride, &corpus);
  }
  if (outputs.size() < 2) throw std::runtime_error(o.voices + ": a base net needs two voices or more");
  const uint32_t D = corpus.dimension, classes = static_cast<uint32_t>(outputs.size()) + 1;
  std::vector<float*> rows;
  for (size_t i = 0; i < corpus.labels.size(); ++i) rows.push_back(corpus.values.data() + i * D);
  TrainData set{};
  set.count = static_cast<uint32_t>(corpus.labels.size());
  set.featureDim = D;
  set.frames = rows.data();
  set.labels = corpus.labels.data();
  const uint32_t sizes[] = {D + 1, o.hidden + 1, classes}, kinds[] = {3, 0, 4}, bias[] = {1, 1, 0};
  std::unique_ptr<DnnFC, FreeNet> net(dnnCreateF(3, sizes, kinds, bias, 11));
  if (!net) throw std::runtime_error("the base net cannot be made");
  const char* devices[] = {"CPUx1"};  // one worker: the weights follow from the corpus
  int32_t code = 0;
  dnnTrainM(net.get(), TRAIN_CROSS_ENTROPY, 0, o.epochs, 0.05f, 0.7f, 0.0f, 0.0f, 0.0, 0.0f, 0.5f, 50.0f, 0.0f, 0.0f,
            0.0f, 0, 0, nullptr, 8, 16, 0, 0, 0, &set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, devices, 1,
            0, nullptr, &code, nullptr);
  if (code != TRAIN_OK) throw std::runtime_error("training the base net failed with " + std::to_string(code));

  std::vector<int32_t> noise = o.noiseIndexes;
  AdaptParamsNnsv params{};
  params.backgroundCount = static_cast<int32_t>(corpus.background.size());
  params.background = corpus.background.data();
  params.netCount = 1;
  params.nets = net.get();
  params.noiseIndexCount = static_cast<int32_t>(noise.size());
  params.noiseIndexes = noise.empty() ? nullptr : noise.data();
  params.epochs = static_cast<int16_t>(o.svEpochs);
  params.momentum = 500;
  params.learnRate = 20;
  params.learnRateDecay = 700;
  params.scale = 1000;
  tools::writeFile(o.output, tools::adapt::packRecord("adapt/adaptParamsNnsv2", &params));
  std::printf("speaker base net: %zu voices, %u frames of %u features, %zu background vectors -> %s\n",
              outputs.size(), set.count, D, corpus.background.size() / (D + 1), o.output.c_str());
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_sv_base

int runSvBase(int argc, char** argv) {
  CLI::App app{"Train a speaker base net and background vectors from voices' recordings", "wwe-adapt sv-base"};
  wwe_adapt_sv_base::Options o;
  app.add_option("task", o.task, "TRIG task data record whose pipeline aligns the recordings")->required();
  app.add_option("--voices", o.voices, "List of \"<voice> <WAV>\" lines")->required();
  app.add_option("-o,--output", o.output, "NNSV parameter record to write")->required();
  app.add_option("--hidden", o.hidden, "Hidden units of the base net")->check(CLI::Range(4, 1024));
  app.add_option("--epochs", o.epochs, "Epochs of the base net")->check(CLI::Range(1, 200));
  app.add_option("--stride", o.stride, "Every N-th phrase frame becomes a background vector")->check(CLI::Range(1, 100));
  app.add_option("--noise-index", o.noiseIndexes, "Feature sets of an enrollment the speaker net learns")
      ->check(CLI::Range(0, 64));
  app.add_option("--sv-epochs", o.svEpochs, "Epochs of the speaker net")->check(CLI::Range(1, 200));
  return tools::adapt::runSubcommand(app, argc, argv, "sv-base", [&] { return wwe_adapt_sv_base::run(o); });
}
