// wwe-adapt pca-vectors: the PCA vectors of recordings (per-phoneme averages of single-frame
// filter-bank features over their phoneme times, made by the adaptation library), one line per
// recording, for numpy to find the statistics and components of a task's PCA model; and the
// model that taskgen --pca stores from numpy's answer (AdaptTaskPca.h).
//
//   wwe-adapt pca-vectors --fbank FBANK.rec --phonemes h,eI,k --list LIST.txt -o VECTORS.txt
//
// LIST.txt: "<voice> <wav> <labels>" a line, the labels as wwe-speak prints them ("rate <Hz>",
// then "<phoneme> <start ms> <end ms>"), times relative to the WAV (which is at the filter bank's
// rate). Output: "<voice> <value> ..." a line (ADAPT_PCA_MISSING for a phoneme not spoken).

#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/AdaptSubcommand.h"
#include "tools/AdaptTaskPca.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/library/wwe_adapt_pca.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_features.h"

namespace wwe_adapt_pca {
namespace {

using tools::adapt::RecordFile;

// Copies a vector into a memAlloc block, because the records built here are released by the
// library and not by C++ destructors. An empty vector still gets room for one element, so memAlloc
// is not asked for zero bytes. The copy is shallow: pointers inside T are shared with the source,
// so T has to be plain data, and whatever those pointers own passes to the copy.
template <typename T>
T* heapCopy(const std::vector<T>& values) {
  auto* out = static_cast<T*>(memAlloc(sizeof(T) * std::max<size_t>(values.size(), 1)));
  if (!values.empty()) std::memcpy(out, values.data(), sizeof(T) * values.size());
  return out;
}

// The count and the heap block are set together so they cannot disagree; the block belongs to
// whichever record the result is stored in.
AdaptPcaFeatVec featVec(const std::vector<int16_t>& values) {
  return AdaptPcaFeatVec{static_cast<uint32_t>(values.size()), heapCopy(values)};
}

// The phoneme list in the stored form: a leading NUL, each name NUL-terminated.
std::string storedList(const std::vector<std::string>& names) {
  // For h and eI the result is the six bytes NUL, h, NUL, e, I, NUL. Because it starts with a NUL,
  // callers must pass size() along with data(); taken as a C string it would look empty.
  std::string list(1, '\0');
  for (const auto& n : names) list += n + '\0';
  return list;
}

// A single-frame configuration over the filter bank (a deep copy of it, freed with the rest).
AdaptFeatureObC* pcaFeatureConfig(const FbankC* fbank) {
  // The container definition tells Cntr_Clone how the filter-bank record is laid out, so the
  // configuration gets its own copy and does not depend on the record file the original came from.
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, "fbank/iconstant2", &def) != 0) throw std::runtime_error("no filter-bank definition");
  auto* config = static_cast<AdaptFeatureObC*>(memAlloc(sizeof(AdaptFeatureObC)));
  // Fields not set below stay zero or null, so the code that later frees the configuration meets
  // no stray pointers.
  std::memset(config, 0, sizeof(AdaptFeatureObC));
  config->fbank = static_cast<FbankC*>(Cntr_Clone(nullptr, def, fbank));
  if (config->fbank == nullptr) throw std::runtime_error("cannot copy the filter bank");
  config->fbankCount = 1;
  // One context covering all channels of the filter bank. It is allocated with memAlloc like the
  // rest, since it is released together with the configuration.
  config->context = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
  *config->context = FcontextDef{fbank->channels, 0, 0, fbank->channels, 0, nullptr};
  config->contextCount = 1;
  return config;
}

// Empty items are dropped, so "h,,eI," gives just h and eI.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, separator))
    if (!item.empty()) out.push_back(item);
  return out;
}

struct Label {
  std::string phoneme;
  double startMs = 0, endMs = 0;
};

// Gives the spoken phonemes in file order. Blank lines and the "rate" line are skipped; the rate
// itself is not compared with anything here.
std::vector<Label> readLabels(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot read");
  std::vector<Label> labels;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Label l;
    if (!(fields >> l.phoneme)) continue;
    if (l.phoneme == "rate") continue;
    // Both times must be present, with 0 <= start <= end. A label of zero length passes, and
    // pcaVectors later gives it one frame.
    if (!(fields >> l.startMs >> l.endMs) || l.endMs < l.startMs || l.startMs < 0)
      throw std::runtime_error(path + ": malformed label \"" + line + "\"");
    labels.push_back(l);
  }
  return labels;
}

// Sets up one feature object for the filter bank, then takes each listed recording through the
// same steps: read the samples, turn the label times into frame ranges, compute the features,
// average them per phoneme and write the line. A problem with any recording throws and ends the
// whole run.
int pcaVectors(const std::string& fbankPath, const std::string& phonemes, const std::string& listPath,
               const std::string& output) {
  const RecordFile fbankFile(fbankPath);
  const auto* fbank = static_cast<const FbankC*>(fbankFile.require("fbank/iconstant2"));
  const std::vector<std::string> names = split(phonemes, ',');
  if (names.empty()) throw std::runtime_error("no phonemes given");
  const std::string list = storedList(names);
  AdaptObject* adapt = nullptr;
  Adapt_create(&adapt);
  adapt->verbosity = 0;
  AdaptFeatureObC* config = pcaFeatureConfig(fbank);
  AdaptFeatureOb* features = createRecog(adapt, config);
  std::ifstream in(listPath);
  // Opening the output empties an existing file, so a run that stops halfway leaves just the lines
  // written up to then.
  std::ofstream out(output);
  if (!in || !out || features == nullptr || features->kind == ADAPT_FEATURES_NONE)
    throw std::runtime_error("cannot read " + listPath + " or write " + output);
  // Falls back to 10 ms when the record holds no positive frame period, which also keeps the
  // divisions below away from zero.
  const double periodMs = fbank->framePeriodMs > 0 ? fbank->framePeriodMs : 10.0;
  std::string line;
  uint32_t written = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string voice, wav, labelsPath;
    // Lines with fewer than three fields are skipped silently. Fields are split at white space, so
    // the paths cannot contain any.
    if (!(fields >> voice >> wav >> labelsPath)) continue;
    const tools::adapt::Recording rec = tools::adapt::readRecording(wav);
    if (rec.rate != fbank->sampleRate) throw std::runtime_error(wav + ": not at the filter bank's rate");
    const std::vector<Label> labels = readLabels(labelsPath);
    std::vector<uint16_t> begins, ends, ids;
    for (const Label& l : labels) {
      // A negative index means the label is not one of the requested phonemes, such as a pause or
      // a neighbouring word, and it is left out of the segmentation.
      const int32_t p = pcaPhoneIndex(list.data(), static_cast<uint32_t>(list.size()), nullptr, 0, l.phoneme.c_str());
      if (p < 0) continue;
      // Times are rounded to frames and the end becomes the last frame of the phoneme. With a 10
      // ms period, 100 to 210 ms gives frames 10 to 20; 100 to 104 ms would give 10 to 9, which
      // max() turns into the single frame 10.
      const long b = std::lround(l.startMs / periodMs);
      const long e = std::max(b, std::lround(l.endMs / periodMs) - 1);
      // The segmentation stores 16-bit frame numbers. Since b is never above e, testing e covers
      // both casts.
      if (e > 65535) continue;
      begins.push_back(static_cast<uint16_t>(b)), ends.push_back(static_cast<uint16_t>(e));
      ids.push_back(static_cast<uint16_t>(p));
    }
    int16_t** frames = nullptr;
    int frameCount = 0, dim = 0;
    if (adaptSpeech_getFeats(adapt, features, 0, rec.samples.data(), static_cast<int>(rec.samples.size()), &frames,
                             &frameCount, &dim, nullptr, 1) != 0)
      throw std::runtime_error(wav + ": " + (adapt->lastError ? adapt->lastError : "no features"));
    // The segmentation only borrows the three vectors, so they must stay alive and unchanged until
    // adjustPhnAlignments returns, and it must not be handed to anything that frees its lists.
    const AdaptSeg seg{static_cast<int32_t>(ids.size()), begins.data(), ends.data(), ids.data(), nullptr};
    uint32_t n = 0;
    int16_t* vector = nullptr;
    const int rc = adjustPhnAlignments(adapt, &seg, nullptr, static_cast<uint32_t>(frameCount),
                                       static_cast<uint32_t>(dim), frames, 0, static_cast<uint32_t>(dim), list.data(),
                                       static_cast<uint32_t>(list.size()), nullptr, 0, &n, &vector);
    // The features are released before rc is tested, so this happens on the failing path too.
    memFree(frames);
    if (rc != 0) throw std::runtime_error(wav + ": " + (adapt->lastError ? adapt->lastError : "no vector"));
    out << voice;
    for (uint32_t k = 0; k < n; ++k) out << ' ' << vector[k];
    out << '\n';
    memFree(vector);
    ++written;
  }
  // The feature object goes before the configuration it was created from, and adapt goes last
  // because both calls take it.
  destoryFeatureOb(adapt, features);
  memFree(features);
  destoryFeatureObC(adapt, config);
  Adapt_destroy(adapt);
  std::printf("pca-vectors: %u recordings, %zu phonemes\n", written, names.size());
  return 0;
}

// Reads into a long so that a value such as 40000 is refused instead of wrapping. Reading ends at
// the first field that is not a number, so the length of the result has to be checked by the
// caller.
std::vector<int16_t> int16Values(std::istringstream& fields, const std::string& what) {
  std::vector<int16_t> values;
  long v = 0;
  while (fields >> v) {
    if (v < -32768 || v > 32767) throw std::runtime_error(what + ": value " + std::to_string(v) + " outside int16");
    values.push_back(static_cast<int16_t>(v));
  }
  return values;
}

// Collects the key=value items first and picks them out by name afterwards, so their order in the
// line is free. A repeated key keeps its last value, and keys not asked for below are ignored.
AdaptPcaParams parseParams(std::istringstream& fields, const std::string& path) {
  std::map<std::string, long> v;
  std::string item;
  while (fields >> item) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) throw std::runtime_error(path + ": malformed parameter \"" + item + "\"");
    v[item.substr(0, eq)] = std::stol(item.substr(eq + 1));
  }
  auto get16 = [&](const char* key) {
    const auto it = v.find(key);
    if (it == v.end() || it->second < 0 || it->second > 65535)
      throw std::runtime_error(path + ": parameter " + key + " missing or outside 0..65535");
    return static_cast<uint16_t>(it->second);
  };
  // Takes whole decibels and stores them with 10 fractional bits: 20 becomes 20480, and -5 becomes
  // -5120.
  auto getDb = [&](const char* key) {
    const auto it = v.find(key);
    if (it == v.end() || it->second < -200 || it->second > 200) throw std::runtime_error(path + ": parameter " + key);
    return static_cast<int32_t>(it->second * 1024);
  };
  AdaptPcaParams p{};
  p.dimension = get16("dimension"), p.standardScale = get16("scale"), p.projectionDivisor = get16("divisor");
  p.noiseSubLengthMs = get16("noise-ms"), p.useDelta = get16("use-delta");
  p.minSnrQ10 = getDb("min-snr"), p.maxSnrQ10 = getDb("max-snr");
  p.noiseCount = get16("noise-count"), p.randScaleQ10 = get16("rand-scale");
  p.inClassCount = get16("in-class"), p.outClassCount = get16("out-class");
  p.learnRate = get16("learn-rate"), p.learnRateDecay = get16("decay"), p.maxIterations = get16("iterations");
  return p;
}

}  // namespace
}  // namespace wwe_adapt_pca

namespace tools::adapt {

// Owns the record under construction. It starts zeroed and is already a complete member when the
// constructor body of PcaModelParts runs, so if that body throws, this destructor still releases
// what had been attached. Everything attached to pca must therefore come from the library's
// allocator.
struct PcaModelParts::Impl {
  AdaptPca pca{};
  ~Impl() {
    const Cntr_Def* def = nullptr;
    if (Cntr_DefFind(nullptr, "adapt/adaptPca2", &def) == 0) Cntr_Free(nullptr, def, &pca);
  }
};

// The options are bound by reference, so the options object must outlive the parsing. Neither
// option is required here.
void addPcaModelOptions(CLI::App& app, PcaModelOptions& options) {
  app.add_option("--pca", options.model, "PCA speaker model file (numpy's statistics and components)");
  app.add_option("--pca-noise", options.noise, "Noise for the PCA training repetitions (mono WAV)");
}

// Works in three stages: read the whole text file into vectors, check all sizes against the filter
// bank, and only then build the heap record. Entries may come in any order because nothing is
// checked until the file has been read.
PcaModelParts::PcaModelParts(const PcaModelOptions& options, const std::string& fbankPath)
    : m_impl(std::make_unique<Impl>()) {
  using namespace wwe_adapt_pca;  // the helpers above
  AdaptPca& pca = m_impl->pca;
  std::ifstream in(options.model);
  if (!in) throw std::runtime_error(options.model + ": cannot read");
  std::vector<std::string> phonemes;
  std::vector<int16_t> mean, sd;
  std::vector<std::vector<int16_t>> rows;
  std::vector<std::pair<std::string, std::vector<int16_t>>> background;
  bool haveParams = false;
  AdaptPcaParams params{};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    if (!(fields >> key)) continue;
    if (key == "phonemes") {
      std::string name;
      while (fields >> name) phonemes.push_back(name);
    } else if (key == "params") {
      params = parseParams(fields, options.model);
      haveParams = true;
    } else if (key == "mean") {
      // A second "mean", "sd" or "params" line replaces the first, whereas "phonemes", "row" and
      // "background" lines add up.
      mean = int16Values(fields, options.model);
    } else if (key == "sd") {
      sd = int16Values(fields, options.model);
    } else if (key == "row") {
      rows.push_back(int16Values(fields, options.model));
    } else if (key == "background") {
      std::string voice;
      fields >> voice;
      background.emplace_back(voice, int16Values(fields, options.model));
    } else {
      throw std::runtime_error(options.model + ": unknown entry \"" + key + "\"");
    }
  }
  const RecordFile fbankFile(fbankPath);
  const auto* fbank = static_cast<const FbankC*>(fbankFile.require("fbank/iconstant2"));
  // The length of one PCA vector: a value per phoneme and channel, tripled when deltas are used.
  // Three phonemes over 40 channels give 120 values, or 360 with deltas.
  const size_t dims = phonemes.size() * static_cast<size_t>(fbank->channels) * (params.useDelta ? 3 : 1);
  // The projection has one row for each vector value, not one for each component, so the number of
  // rows must equal dims as well.
  if (!haveParams || phonemes.empty() || mean.size() != dims || sd.size() != dims || rows.size() != dims)
    throw std::runtime_error(options.model + ": needs params, phonemes and " + std::to_string(dims) +
                             " means, SDs and rows");
  // Each row needs at least one value per kept component. Longer rows are accepted and stored
  // whole.
  for (const auto& row : rows)
    if (row.size() < params.dimension) throw std::runtime_error(options.model + ": a row shorter than the dimension");
  for (const auto& b : background)
    if (b.second.size() != dims) throw std::runtime_error(options.model + ": background vector of another size");

  pca.paramCount = 1;
  pca.params = heapCopy(std::vector<AdaptPcaParams>{params});
  pca.meanCount = 1, pca.means = heapCopy(std::vector<AdaptPcaFeatVec>{featVec(mean)});
  pca.deviationCount = 1, pca.deviations = heapCopy(std::vector<AdaptPcaFeatVec>{featVec(sd)});
  std::vector<AdaptPcaFeatVec> rowVecs;
  // featVec allocates the values of each row; the heapCopy below then copies just counts and
  // pointers, which hands those blocks to pca.
  for (const auto& row : rows) rowVecs.push_back(featVec(row));
  pca.projectionCount = static_cast<uint32_t>(rowVecs.size()), pca.projection = heapCopy(rowVecs);
  const std::string list = storedList(phonemes);
  // The length counts the leading NUL and the closing one of each name.
  pca.phonemesLength = static_cast<uint32_t>(list.size());
  pca.phonemes = heapCopy(std::vector<char>(list.begin(), list.end()));
  // One background user per voice, its vectors as its recordings.
  std::vector<AdaptPcaUser> users;
  for (const auto& entry : background) {
    const std::string& voice = entry.first;
    const std::vector<int16_t>& values = entry.second;
    auto it = std::find_if(users.begin(), users.end(), [&](const AdaptPcaUser& u) {
      return u.name != nullptr && voice == u.name;
    });
    if (it == users.end()) {
      AdaptPcaUser u{};
      u.id = -1;
      // The range runs one past the text to take in the terminating NUL, and nameLength counts it
      // too: "anna" is stored with length 5.
      u.name = heapCopy(std::vector<char>(voice.c_str(), voice.c_str() + voice.size() + 1));
      u.nameLength = static_cast<uint16_t>(voice.size() + 1);
      users.push_back(u);
      // push_back may have moved the elements, so the iterator is taken afresh.
      it = users.end() - 1;
    }
    // The list grows by one vector for each background line of this voice, and the allocated count
    // is kept equal to the used one.
    it->vectors = static_cast<AdaptPcaFeatVec*>(memRealloc(it->vectors, sizeof(AdaptPcaFeatVec) * (it->recordingCount + 1)));
    it->vectors[it->recordingCount++] = featVec(values);
    it->recordingsAllocated = it->recordingCount;
  }
  // The record keeps per-recording lists beside the vectors; background users hold zeros.
  for (AdaptPcaUser& u : users) {
    const std::vector<int32_t> zeros(u.recordingCount, 0);
    // Each list gets a block of its own, even though the contents are the same, so that each can
    // be freed separately.
    u.times = heapCopy(zeros), u.indexStamps = heapCopy(zeros), u.recordingIds = heapCopy(zeros);
    u.alignments = heapCopy(std::vector<AdaptSeg>(u.recordingCount, AdaptSeg{}));
  }
  pca.backgroundUserCount = static_cast<uint32_t>(users.size());
  // Must come after the users are complete: the copy takes their pointers and counts as they stand
  // at this moment.
  pca.backgroundUsers = heapCopy(users);
  pca.featureConfigCount = 1;
  AdaptFeatureObC* config = pcaFeatureConfig(fbank);
  // From here the configuration belongs to pca and is released with it.
  pca.featureConfigs = config;
  // Without a noise file, valueCount stays 0 and values stays null.
  if (!options.noise.empty()) {
    const Recording noise = readRecording(options.noise);
    if (noise.rate != fbank->sampleRate) throw std::runtime_error(options.noise + ": not at the filter bank's rate");
    pca.valueCount = static_cast<uint32_t>(noise.samples.size());
    pca.values = heapCopy(noise.samples);
  }
}

// Defined here because the unique_ptr needs the full Impl type to destroy it.
PcaModelParts::~PcaModelParts() = default;

// The pointer is borrowed: it is valid as long as this object lives, and the caller must not free
// it.
AdaptPca* PcaModelParts::model() { return &m_impl->pca; }

}  // namespace tools::adapt

int runPcaVectors(int argc, char** argv) {
  CLI::App app{"PCA vectors of recordings over their phoneme times"};
  std::string fbank, phonemes, list, output;
  app.add_option("--fbank", fbank, "Filter-bank configuration record (fbank/iconstant2)")->required();
  app.add_option("--phonemes", phonemes, "The phrase's phonemes, comma-separated")->required();
  app.add_option("--list", list, "Recordings: \"<voice> <wav> <labels>\" a line")->required();
  app.add_option("-o,--output", output, "Vectors to write")->required();
  return tools::adapt::runSubcommand(app, argc, argv, "pca-vectors",
                                     [&] { return wwe_adapt_pca::pcaVectors(fbank, phonemes, list, output); });
}
