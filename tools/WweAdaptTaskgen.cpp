// wwe-adapt taskgen: stored TRIG task data ("adapt/taskDataTrig11") of the EFT, CA or UDT kind,
// assembled from parts made elsewhere: the acoustic net, its feature configuration (a filter
// bank and a context window over it), a names object, for EFT a compiled search model, for UDT
// a phone loop made here from the names object, the parameter file (AdaptTaskParams.h) and
// noise recordings.
//
//   wwe-adapt taskgen --kind EFT|CA|UDT --task-id ID --net NET.rec --fbank FBANK.rec
//                     --context LEFT,RIGHT,MASK --names NAMES.rec [--search SEARCH.rec]
//                     --params PARAMS.txt [--noise NOISE.wav ...] -o TASK.rec
//                     [--reverb IR.wav ... [--reverb-mix MIN,MAX]]
//                     [--nnsv NNSV.rec] [--background BANK.rec [--sv-from-bank]] [--training]
//                     [--text-to-phones TTP.rec]
//                     [--pca PCA.txt [--pca-noise NOISE.wav]] [--operating-points POINTS.txt]
//                     [--ca-min-pool N] [--ca-cluster-threshold T] [--ca-eval-threshold T]
//
// --nnsv adds speaker-verification parameters ("adapt/adaptParamsNnsv2", as sv-base writes
// them: base net, background vectors, training values); --background adds one background bank
// ("adapt/adaptBackgroundData1", as bg-bank writes it) for across adaptation; --sv-from-bank
// makes the bank's vectors the speaker net's background vectors too (without labels), in place
// of those of the NNSV parameters.
//
// Adaptation parameters ("adapt/adaptParamsTrig2", one per acoustic model) are stored when the
// parameter file has adapt-* keys, or with --training, which stores the training enrollment uses
// by default: against the bank with --background (AdaptTaskParams.h), else within the user.
// --text-to-phones stores a text-to-phones object ("adapt/adaptTxtToPhnC1", as `wwe-ttp phones
// --save` writes it), through which enrollment takes a phrase given as text (UDT).
//
// CA is the fixed-phrase task of continuous adaptation: EFT parts and a PCA model (--pca), with
// continuous-adaptation data made over them (AdaptCaData.h). --operating-points stores the
// table the search moves along: "<id> <paramA> <word> <third>" a line.
//
// The context keeps the frames of MASK (bit 0 the oldest of LEFT + 1 + RIGHT frames) as one
// block. UDT phone loop: every unit but the specials is a phone of --phone-states chained
// states on its centre state's output; a phone's last state goes on to the first state of every
// phone with --phone-exit, shared among them.

#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptCaData.h"
#include "tools/AdaptRecordFile.h"
#include "tools/AdaptSubcommand.h"
#include "tools/AdaptTaskPca.h"
#include "tools/AdaptTaskParams.h"
#include "tools/FileBytes.h"
#include "wakeword/adapt/tests/PhoneLoop.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/search/wwe_search.h"

namespace wwe_adapt_taskgen {
namespace {

using tools::adapt::RecordFile;
using tools::adapt::TaskParams;

// A text field: its length counts the terminating NUL; an empty text is stored as none.
struct Text {
  std::string value;
  uint32_t length() const { return value.empty() ? 0 : static_cast<uint32_t>(value.size() + 1); }
  char* data() { return value.empty() ? nullptr : value.data(); }
  void store(uint32_t* lengthField, char** textField) {
    *lengthField = length();
    *textField = data();
  }
};

// The operating-point table: "<id> <paramA> <word> <third>" a line, each a 16-bit value; blank
// lines and lines starting with '#' are skipped. No file: no table.
std::vector<AdaptOperatingPoint> readOperatingPoints(const std::string& path) {
  std::vector<AdaptOperatingPoint> points;
  if (path.empty()) return points;
  std::ifstream in(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    std::istringstream fields(line);
    long v[4];
    std::string rest;
    if (!(fields >> v[0] >> v[1] >> v[2] >> v[3]) || (fields >> rest) ||
        std::any_of(v, v + 4, [](long x) { return x < INT16_MIN || x > INT16_MAX; }))
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected four 16-bit values");
    points.push_back({static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1]), static_cast<int16_t>(v[2]),
                      static_cast<int16_t>(v[3])});
  }
  if (points.size() > UINT16_MAX) throw std::runtime_error(path + ": too many operating points");
  return points;
}

// A list field: its count and elements.
template <typename Count, typename T>
void storeList(std::vector<T>& list, Count* count, T** elements) {
  *count = static_cast<Count>(list.size());
  *elements = list.data();
}

struct Noise {
  std::string name;
  std::vector<int16_t> samples;
  std::vector<int32_t> levels;
  std::vector<float> attributes;  // the sample rate
};

Noise readNoise(const std::string& path, const std::vector<int32_t>& levelsDb) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
  Noise noise;
  noise.name = std::filesystem::path(path).stem().string();
  if (info.channels != 1 || info.frames <= 0 || info.frames > (int64_t{1} << 28)) {
    sf_close(file);
    throw std::runtime_error(path + ": a noise recording must be mono and not empty");
  }
  noise.samples.resize(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_readf_short(file, noise.samples.data(), info.frames);
  sf_close(file);
  if (got != info.frames) throw std::runtime_error(path + ": short read");
  for (int32_t db : levelsDb) noise.levels.push_back(db * 1024);
  noise.attributes = {static_cast<float>(info.samplerate)};
  return noise;
}

// The phone loop over the units of `names` (all but the specials), each unit a phone of
// `states` chained states on its centre state's output.
wwe::adapt::testing::PhoneLoop phoneLoop(const Names* names, int states, float exitProb, float framePeriodMs) {
  if (names->unitCount <= names->specialStateCount) throw std::runtime_error("the names object has no phones");
  const int phones = names->unitCount - names->specialStateCount;
  wwe::adapt::testing::PhoneLoop m;
  m.phones = phones;
  for (int p = 0; p < phones; ++p) {
    const uint16_t centre = names->units[p].centerState;
    if (centre >= names->realStateCount)
      throw std::runtime_error(std::string("phone \"") + namesUnitName(names, static_cast<uint16_t>(p)) +
                               "\" has no centre state of the net");
    for (int k = 0; k < states; ++k) {
      m.labels.push_back(static_cast<int16_t>(k == states - 1 ? p : -1));
      m.stateOutputs.push_back(static_cast<int16_t>(centre));
    }
    m.initialStates.push_back(p * states);
    m.initialProbs.push_back(1.0f / static_cast<float>(phones));
    m.finalStates.push_back(p * states + states - 1);
    m.finalWeights.push_back(1.0f);
  }
  for (int p = 0; p < phones; ++p) {
    for (int k = 0; k < states; ++k) {
      const int s = p * states + k;
      m.firstSuccessor.push_back(static_cast<int32_t>(m.successors.size()));
      auto add = [&](int to, float prob) { m.successors.push_back(to), m.successorProbs.push_back(prob); };
      if (k + 1 < states) {
        add(s, 0.5f);
        add(s + 1, 0.5f);
      } else {
        add(s, 1.0f - exitProb);
        for (int q = 0; q < phones; ++q) add(q * states, exitProb / static_cast<float>(phones));
      }
    }
  }
  m.model();
  m.c.framePeriodMs = framePeriodMs;
  // Labels are units of the names object (its last units are the specials).
  m.c.labelLimit = static_cast<int16_t>(names->unitCount + 1);
  return m;
}

// Impulse responses of one reverberation setting: each a 4-channel WAV (channel 0 the
// speech's response, 1-3 the mixed noises'), stored as a 4-row matrix.
struct Reverb {
  std::vector<std::vector<int16_t>> data;
  std::vector<std::vector<int16_t*>> rows;
  std::vector<ArrayS2D> impulses;
};

Reverb readReverb(const std::vector<std::string>& paths) {
  Reverb r;
  for (const std::string& path : paths) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    std::vector<int16_t> frames(info.channels == 4 && info.frames > 0 && info.frames <= 65536 ? info.frames * 4 : 0);
    const sf_count_t got = frames.empty() ? 0 : sf_readf_short(file, frames.data(), info.frames);
    sf_close(file);
    if (frames.empty() || got != info.frames)
      throw std::runtime_error(path + ": an impulse response must have 4 channels and 1-65536 frames");
    const auto n = static_cast<uint32_t>(info.frames);
    std::vector<int16_t> rowMajor(frames.size());
    for (uint32_t t = 0; t < n; ++t)
      for (uint32_t c = 0; c < 4; ++c) rowMajor[c * n + t] = frames[t * 4 + c];
    r.data.push_back(std::move(rowMajor));
  }
  for (std::vector<int16_t>& d : r.data) {
    const auto n = static_cast<uint32_t>(d.size() / 4);
    r.rows.push_back({d.data(), d.data() + n, d.data() + 2 * n, d.data() + 3 * n});
    r.impulses.push_back(ArrayS2D{{4, n}, 4 * n, d.data(), r.rows.back().data()});
  }
  return r;
}

// A bank's vectors one after the other, without labels, as speaker-net background data. The
// speaker-net enrollment reads a value count that is a multiple of the dimension plus one as
// labelled vectors: a last vector that would make it one is left out.
std::vector<int16_t> unlabelledVectors(const AdaptBackgroundData& bank, const std::string& path) {
  if (bank.vectorCount == 0 || bank.vectors == nullptr) throw std::runtime_error(path + ": the bank has no vectors");
  const uint16_t dimension = bank.vectors[0].length;
  uint32_t count = bank.vectorCount;
  if (count % (uint32_t{dimension} + 1) == 0) --count;
  std::vector<int16_t> values;
  values.reserve(size_t{count} * dimension);
  for (uint32_t k = 0; k < count; ++k) {
    const AdaptBackgroundVec& v = bank.vectors[k];
    if (v.length != dimension || v.values == nullptr)
      throw std::runtime_error(path + ": the bank's vectors differ in length");
    values.insert(values.end(), v.values, v.values + dimension);
  }
  if (values.size() > INT32_MAX) throw std::runtime_error(path + ": too many background values");
  return values;
}

struct Options {
  std::string kind, taskId, language = "en-us", version = "1", net, fbank, context, names, search, params, output;
  std::string nnsv, background, textToPhones;
  bool svFromBank = false, training = false;
  tools::adapt::PcaModelOptions pca;
  std::string operatingPoints;
  tools::adapt::CaDataOptions ca;
  std::vector<std::string> noises;
  std::vector<std::string> reverbs;
  std::vector<uint16_t> reverbMix{300, 700};
  int phoneStates = 3;
  float phoneExit = 0.05f;
};

FcontextDef contextDef(const std::string& spec, int32_t frameDim, FcontextPipe* block) {
  int32_t left = 0, right = 0;
  unsigned long long mask = 0;
  char tail = 0;
  if (std::sscanf(spec.c_str(), "%d,%d,%lli%c", &left, &right, &mask, &tail) != 3 || left < 0 || right < 0 ||
      left + right + 1 > 64 || mask == 0 || (left + right + 1 < 64 && mask >> (left + right + 1) != 0))
    throw std::runtime_error("--context: LEFT,RIGHT,MASK with a mask of the LEFT + 1 + RIGHT window frames");
  const int frames = __builtin_popcountll(mask);
  *block = FcontextPipe{FCONTEXT_SUBFRAMES, frameDim, frames, static_cast<int64_t>(mask)};
  FcontextDef def{};
  def.frameDim = frameDim;
  def.left = left;
  def.right = right;
  def.capacity = std::max(frameDim * (left + right + 1), frameDim * frames);
  def.blockCount = 1;
  def.blocks = block;
  if (fcontextCheck(&def) != 0) throw std::runtime_error("--context: the context does not hold together");
  return def;
}

int generate(const Options& o) {
  const bool eft = o.kind == "EFT" || o.kind == "CA";
  if (o.kind == "CA" && o.pca.model.empty()) throw std::runtime_error("CA task data needs --pca");
  std::string why;
  const auto params = tools::adapt::parseTaskParams(tools::readFile(o.params), o.params, &why);
  if (!params) throw std::runtime_error(why);
  if (eft == o.search.empty()) throw std::runtime_error(eft ? "EFT task data needs --search" : "UDT task data takes no --search");

  const RecordFile netFile(o.net), fbankFile(o.fbank), namesFile(o.names);
  AdaptAcousticModel model{};
  model.dnn = static_cast<DnnCC*>(netFile.find("dnn/cC"));
  model.cnn = static_cast<CnnC*>(netFile.find("nn/cnnC"));
  if ((model.dnn == nullptr) == (model.cnn == nullptr))
    throw std::runtime_error(o.net + ": needs exactly one net (dnn/cC or nn/cnnC)");
  model.dnnCount = model.dnn != nullptr ? 1 : 0;
  model.cnnCount = model.cnn != nullptr ? 1 : 0;

  auto* fbank = static_cast<FbankC*>(fbankFile.require("fbank/iconstant2"));
  FcontextPipe block{};
  FcontextDef context = contextDef(o.context, fbank->channels, &block);
  AdaptFeatureObC features{};
  features.fbankCount = 1;
  features.fbank = fbank;
  features.contextCount = 1;
  features.context = &context;

  auto* names = static_cast<Names*>(namesFile.require("nn/descript3"));
  // A deep net must read the context's frames (and its bias input) and score the names' states.
  if (const DnnCC* net = model.dnn; net != nullptr) {
    if (dnnCheckC(net) != 0 || net->layerCount < 2) throw std::runtime_error(o.net + ": the net does not hold together");
    const int inputs = net->sizes[0], outputs = net->sizes[net->layerCount - 1] - (net->kinds[net->layerCount - 1] >> 7);
    if (inputs != block.dimOut * block.framesOut + 1)
      throw std::runtime_error(o.net + ": the net reads " + std::to_string(inputs - 1) + " features, the context gives " +
                               std::to_string(block.dimOut * block.framesOut));
    if (outputs != names->realStateCount)
      throw std::runtime_error(o.net + ": the net has " + std::to_string(outputs) + " outputs, the names object " +
                               std::to_string(names->realStateCount) + " states");
  }
  std::unique_ptr<RecordFile> searchFile;
  uint16_t searchId = 1;
  wwe::adapt::testing::PhoneLoop loop;
  if (eft) {
    searchFile = std::make_unique<RecordFile>(o.search);
    auto* search = static_cast<SearchModel*>(searchFile->require("usearch/searchfC16"));
    const uint32_t crc = search->namesCount > 0 ? search->namesCRCs[0] : SEARCH_CRC_UNCHECKED;
    if (crc != SEARCH_CRC_UNCHECKED && crc != namesCRC(names))
      throw std::runtime_error(o.search + ": the search was compiled over another names object");
  } else {
    loop = phoneLoop(names, o.phoneStates, o.phoneExit, fbank->framePeriodMs);
  }

  std::vector<Noise> noises;
  for (const std::string& path : o.noises) noises.push_back(readNoise(path, params->noiseLevelsDb));
  std::vector<AdaptNoiseWave> waves(noises.size());
  std::vector<int32_t> waveValues(noises.size(), 0);
  Text waveText;
  for (size_t k = 0; k < noises.size(); ++k) {
    Noise& n = noises[k];
    waves[k] = AdaptNoiseWave{static_cast<uint32_t>(n.levels.size()), n.levels.data(), 0, nullptr,
                              static_cast<uint32_t>(n.samples.size()), n.samples.data(),
                              static_cast<uint32_t>(n.attributes.size()), n.attributes.data()};
    waveText.value += (k > 0 ? " " : "") + n.name;
  }
  // Reverberation: the first level of every wave gets the impulse responses.
  Reverb reverb = readReverb(o.reverbs);
  AdaptReverbSpec reverbSpec{static_cast<uint16_t>(reverb.impulses.size()), 0, o.reverbMix[0], o.reverbMix[1],
                             reverb.impulses.data()};
  for (AdaptNoiseWave& w : waves) {
    if (reverb.impulses.empty() || w.levelCount == 0) continue;
    w.reverbCount = 1;
    w.reverbs = &reverbSpec;
  }

  TaskParams p = *params;
  Text recogType{o.kind}, taskId{o.taskId}, language{o.language}, version{o.version}, vowels{p.vowels},
      repetition{p.repetitionPhones}, pauses{p.pauses}, text4{p.text4};
  if (taskId.value.empty()) throw std::runtime_error("--task-id must not be empty");
  std::vector<uint32_t> phoneParams(p.phonerec.begin(), p.phonerec.end());

  AdaptTaskDataTrig td{};
  td.objectVersion = p.objectVersion;
  recogType.store(&td.recogTypeLength, &td.recogType);
  taskId.store(&td.taskIdLength, &td.taskId);
  language.store(&td.languageLength, &td.language);
  version.store(&td.versionLength, &td.version);
  td.svMethod = p.svMethod;
  td.acousticModelCount = 1;
  td.acousticModels = &model;
  td.namesCount = 1;
  td.names = names;
  if (eft) {
    td.searchCount = 1;
    td.searches = static_cast<SearchModel*>(searchFile->require("usearch/searchfC16"));
    td.searchIds = &searchId;
    td.defaultSearchId = searchId;
  } else {
    td.phoneRecCount = 1;
    td.phoneRec = &loop.c;
  }
  td.featureConfigCount = 1;
  td.featureConfig = &features;
  storeList(p.search, &td.searchParamCount, &td.searchParams);
  storeList(phoneParams, &td.phoneParamCount, &td.phoneParams);
  storeList(p.enroll, &td.enrollParamCount, &td.enrollParams);
  storeList(p.checkNumerators, &td.thresholdCount, &td.numerators);
  td.denominators = p.checkDenominators.data();
  td.phraseQuality = p.quality;
  vowels.store(&td.vowelsLength, &td.vowels);
  repetition.store(&td.repetitionPhonesLength, &td.repetitionPhones);
  pauses.store(&td.pausesLength, &td.pauses);
  text4.store(&td.text4Length, &td.text4);
  td.noiseWaveCount = static_cast<uint32_t>(waves.size());
  waveText.store(&td.noiseWaveTextLength, &td.noiseWaveText);
  td.noiseWaveValues = waveValues.data();
  td.noiseWaves = waves.data();

  std::unique_ptr<RecordFile> nnsvFile, backgroundFile;
  if (!o.nnsv.empty()) {
    nnsvFile = std::make_unique<RecordFile>(o.nnsv);
    auto* sv = static_cast<AdaptParamsNnsv*>(nnsvFile->require("adapt/adaptParamsNnsv2"));
    if (sv->netCount != 1 || sv->nets == nullptr) throw std::runtime_error(o.nnsv + ": needs exactly one base net");
    td.nnsvCount = 1;
    td.nnsv = sv;
  }
  std::vector<int16_t> svBackground;
  AdaptParamsNnsv svWithBank{};  // the stored parameters stay the NNSV file's own
  if (!o.background.empty()) {
    backgroundFile = std::make_unique<RecordFile>(o.background);
    td.backgroundCount = 1;
    td.background = static_cast<AdaptBackgroundData*>(backgroundFile->require("adapt/adaptBackgroundData1"));
    if (o.svFromBank) {
      if (td.nnsv == nullptr) throw std::runtime_error("--sv-from-bank needs --nnsv");
      svBackground = unlabelledVectors(*td.background, o.background);
      svWithBank = *td.nnsv;
      svWithBank.backgroundCount = static_cast<int32_t>(svBackground.size());
      svWithBank.background = svBackground.data();
      td.nnsv = &svWithBank;
    }
  }
  // --pca adds the PCA speaker model (AdaptTaskPca.h).
  std::unique_ptr<tools::adapt::PcaModelParts> pcaParts;
  if (!o.pca.model.empty()) {
    pcaParts = std::make_unique<tools::adapt::PcaModelParts>(o.pca, o.fbank);
    td.pcaCount = 1;
    td.pca = pcaParts->model();
  }
  // Adaptation parameters: the file's, or with --training the default for a task with or
  // without a bank.
  std::optional<tools::adapt::AdaptTraining> training = p.training;
  if (!training && o.training) training = tools::adapt::defaultTraining(td.backgroundCount > 0);
  int32_t cleanSet = 0;
  AdaptParamsTrig adaptParams{};
  if (training) {
    adaptParams = tools::adapt::adaptParamsOf(*training, &cleanSet);
    td.adaptParamCount = 1;  // one acoustic model
    td.adaptParams = &adaptParams;
  }
  std::unique_ptr<RecordFile> ttpFile;
  if (!o.textToPhones.empty()) {
    ttpFile = std::make_unique<RecordFile>(o.textToPhones);
    td.txtToPhnCount = 1;
    td.txtToPhn = static_cast<TxtToPhnC*>(ttpFile->require("adapt/adaptTxtToPhnC1"));
  }
  std::vector<AdaptOperatingPoint> points = readOperatingPoints(o.operatingPoints);
  storeList(points, &td.operatingPointCount, &td.operatingPoints);
  std::unique_ptr<tools::adapt::CaDataParts> caParts;
  if (o.kind == "CA") {
    caParts = std::make_unique<tools::adapt::CaDataParts>(td, o.ca, o.output);
    td.contAdaptCount = 1;
    td.contAdapt = caParts->data();
  }

  tools::writeFile(o.output, tools::adapt::packRecord("adapt/taskDataTrig11", &td));
  std::printf("%s task data \"%s\": %d net outputs, %u names states, %s, %zu noise waves%s%s%s -> %s\n", o.kind.c_str(),
              o.taskId.c_str(), names->realStateCount, names->stateCount,
              eft ? "one search" : ("a phone loop of " + std::to_string(loop.c.stateCount) + " states").c_str(),
              waves.size(), td.backgroundCount > 0 ? ", a background bank" : "",
              training ? (", training within " + std::to_string(training->within) + " across " +
                          std::to_string(training->across)).c_str()
                       : "",
              td.txtToPhnCount > 0 ? ", text to phones" : "", o.output.c_str());
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_taskgen

int runTaskgen(int argc, char** argv) {
  CLI::App app{"Write TRIG task data (adapt/taskDataTrig11) from its parts", "wwe-adapt taskgen"};
  wwe_adapt_taskgen::Options o;
  app.add_option("--kind", o.kind, "EFT (a search) or UDT (a phone loop)")->required()->check(CLI::IsMember({"EFT", "CA", "UDT"}));
  app.add_option("--task-id", o.taskId, "Task ID")->required();
  app.add_option("--language", o.language, "Language text");
  app.add_option("--version", o.version, "Version text");
  app.add_option("--net", o.net, "Acoustic net record (dnn/cC or nn/cnnC)")->required();
  app.add_option("--fbank", o.fbank, "Filter-bank configuration record (fbank/iconstant2)")->required();
  app.add_option("--context", o.context, "Context window LEFT,RIGHT,MASK")->required();
  app.add_option("--names", o.names, "Names object record (nn/descript3)")->required();
  app.add_option("--search", o.search, "Search model record (usearch/searchfC16), EFT only");
  app.add_option("--params", o.params, "Parameter file")->required();
  app.add_option("--noise", o.noises, "Noise recording (mono WAV), repeatable");
  app.add_option("--reverb", o.reverbs, "Impulse responses of each wave's first level (4-channel WAV), repeatable");
  app.add_option("--reverb-mix", o.reverbMix, "Per mille: below MIN one noise is mixed, above MAX three")
      ->expected(2)->delimiter(',')->check(CLI::Range(0, 1000));
  app.add_option("--phone-states", o.phoneStates, "UDT: states per phone")->check(CLI::Range(1, 8));
  app.add_option("--phone-exit", o.phoneExit, "UDT: probability of leaving a phone")->check(CLI::Range(0.0001, 1.0));
  app.add_option("--nnsv", o.nnsv, "Speaker-verification parameters (adapt/adaptParamsNnsv2)");
  app.add_option("--background", o.background, "Background bank (adapt/adaptBackgroundData1)");
  app.add_flag("--sv-from-bank", o.svFromBank, "The bank's vectors are the speaker net's background vectors too")
      ->needs("--background")
      ->needs("--nnsv");
  app.add_flag("--training", o.training, "Store the adaptation parameters enrollment uses by default");
  app.add_option("--text-to-phones", o.textToPhones, "Text-to-phones object (adapt/adaptTxtToPhnC1)")
      ->check(CLI::ExistingFile);
  tools::adapt::addPcaModelOptions(app, o.pca);
  app.add_option("--operating-points", o.operatingPoints, "Operating points: \"<id> <paramA> <word> <third>\" a line")
      ->check(CLI::ExistingFile);
  app.add_option("--ca-min-pool", o.ca.minPool, "CA: pooled spots before clustering")->check(CLI::Range(0, 65535));
  app.add_option("--ca-cluster-threshold", o.ca.clusterThreshold, "CA: clustering score (0-1)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--ca-eval-threshold", o.ca.evalThreshold, "CA: decision score (0-1)")->check(CLI::Range(0.0, 1.0));
  app.add_option("-o,--output", o.output, "Task data record to write")->required();
  return tools::adapt::runSubcommand(app, argc, argv, "taskgen", [&] { return wwe_adapt_taskgen::generate(o); });
}
