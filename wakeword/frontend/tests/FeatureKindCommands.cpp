// wwe-feature-check commands of the cepstral feature kinds:
//   imfccdd-config table|interp|power <fixedRange 0|1> <C> <Q> out.rec prefix
//       the record and its tables: prefix-window.u16 (L), -firstbins.u16, -ranges.u16,
//       -weights.u16, -matrix.i16, -lifter.i16
//   imfccdd config.rec samples.i16 frames.i16 energy.i16     get feats without passes
//   pmvdr-config <flags> out.rec prefix
//       the record and its tables: prefix-window.i16 (the analysis half window, Q15),
//       -lower.u16, -upper.u16, -positions.u32 (Q15)
//   pmvdr config.rec samples.i16 frames.i16 energy.i16       every frame, no context
//   modfeature model.wwe samples.i16 frames out.i16 per-frame.i16
//       the model stored as "modfeature::config", get info 0 .. 9 on standard output (one per
//       line), then get feats without flush (frames: i16 features or u32 spectra)
//   pipeline-record model.wwe out.rec                     the model as a "modfeature::config" record
//   fpmvdr-config out.rec prefix                          the float twin of pmvdr-config 2 and its
//       tables: prefix-half.f32, -lower.i16, -upper.i16, -positions.f32
//   fpmvdr config.rec samples.i16 frames.f32 energy.f32   every frame, no context

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wakeword/frontend/features/wwe_feature_kind_builders.h"
#include "wakeword/frontend/tests/FeatureToolIo.h"
#include "wakeword/frontend/tests/StoredPipeline.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/frontend/wwe_modfeature.h"

namespace wwe::features::tool {
namespace {

// Copies count values from p. A null p is allowed when count is 0 and gives an empty vector;
// imfccddCommand uses this when there are no frames.
template <typename T>
std::vector<T> valuesOf(const T* p, int count) {
  return std::vector<T>(p, p + count);
}

// Builds the configuration and checks it before any file is written, so inconsistent parameters
// leave no output. The tables are written first and the record last, and c is not touched after
// writeRecord.
int imfccddConfigCommand(char** a) {
  ImfccddParams p;
  const std::string compression = a[0];
  // Any word other than "power" and "interp" selects the table logarithm, so a misspelt word is
  // not refused.
  p.compression = compression == "power" ? Compression::kPowerLaw
                  : compression == "interp" ? Compression::kInterpolatedLog
                                            : Compression::kTableLog;
  p.fixedRangeInput = std::atoi(a[1]) != 0;
  p.bank.channels = std::atoi(a[2]);
  p.cepstra = std::atoi(a[3]);
  ImfccddC* c = buildImfccdd(p);
  if (imfccddCheck(c) != 0) throw std::runtime_error("the parameters make an inconsistent configuration");
  const std::string prefix = a[5];
  writeValues(prefix + "-window.u16", valuesOf(c->window, c->length));
  writeValues(prefix + "-firstbins.u16", valuesOf(c->firstBins, c->firstBinCount));
  writeValues(prefix + "-ranges.u16", valuesOf(c->ranges, c->rangeCount));
  writeValues(prefix + "-weights.u16", valuesOf(c->weights, c->weightCount));
  writeValues(prefix + "-matrix.i16", valuesOf(c->matrix, c->matrixSize));
  writeValues(prefix + "-lifter.i16", valuesOf(c->lifter, c->cepstra));
  writeRecord("mfccdd/iconstant6", c, a[4]);
  return 0;
}

// Makes one imfccddGetFeats call over all samples, which allocates the results itself; 1 is its
// success value, unlike the 0 of modfeatureGetFeats.
int imfccddCommand(char** a) {
  CntrObject* object = readRecord(a[0]);
  const auto* c = static_cast<const ImfccddC*>(object->data);
  const std::vector<int16_t> samples = readValues<int16_t>(a[1]);
  int16_t** features = nullptr;
  int16_t* energy = nullptr;
  int frames = 0, dimension = 0;
  if (imfccddGetFeats(nullptr, c, 0, samples.data(), static_cast<int>(samples.size()), &features, &frames,
                      &dimension, &energy) != 1) {
    throw std::runtime_error("imfccddGetFeats failed");
  }
  // The frames lie one after another from features[0], so frames * dimension values are read in
  // one go. With no frames features[0] is not read at all.
  writeValues(a[2], valuesOf(frames > 0 ? features[0] : nullptr, frames * dimension));
  writeValues(a[3], valuesOf(energy, frames));
  memFree(features);
  memFree(energy);
  rcRelease(object);
  return 0;
}

// Unlike the other tables, the window is not taken from c: a psd configuration is made from c's
// rate, window and shift just to read its half window, then freed.
int pmvdrConfigCommand(char** a) {
  PmvdrParams p;
  p.flags = std::atoi(a[0]);
  PmvdrC* c = buildPmvdr(p);
  if (pmvdrCheck(c) != 0) throw std::runtime_error("the parameters make an inconsistent configuration");
  const std::string prefix = a[2];
  PsdC* analysis = psdConfigCreate(c->sampleRate, 0.97, c->windowMs, c->shiftMs);
  writeValues(prefix + "-window.i16", valuesOf(analysis->halfWindow, analysis->halfCount));
  psdConfigFree(analysis);
  writeValues(prefix + "-lower.u16", valuesOf(c->lowerBins, c->warpedBins));
  writeValues(prefix + "-upper.u16", valuesOf(c->upperBins, c->warpedBins));
  writeValues(prefix + "-positions.u32", valuesOf(c->positions, c->warpedBins));
  writeRecord("pmvdr/iconstant", c, a[1]);
  return 0;
}

// Asks for the number of ready frames first, sizes the buffers by it, processes all samples in one
// call and writes what came back.
int pmvdrCommand(char** a) {
  CntrObject* object = readRecord(a[0]);
  PmvdrOb* ob = pmvdrCreate(static_cast<const PmvdrC*>(object->data));
  if (ob == nullptr) throw std::runtime_error("inconsistent pmvdr configuration");
  const std::vector<int16_t> samples = readValues<int16_t>(a[1]);
  const int F = pmvdrFramesReady(ob, static_cast<int>(samples.size())), D = pmvdrConfig(ob)->dimension;
  // At least one row is allocated even when F is 0, so the row and energy pointers are usable for
  // input too short for a frame. The resize below then cuts the buffers to the frames really
  // given, down to empty files.
  std::vector<int16_t> frames(static_cast<size_t>(std::max(F, 1)) * D), energy(static_cast<size_t>(std::max(F, 1)));
  std::vector<int16_t*> rows(static_cast<size_t>(std::max(F, 1)));
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = frames.data() + k * static_cast<size_t>(D);
  const int got = pmvdrProcess(ob, samples.data(), static_cast<int>(samples.size()), rows.data(), F, energy.data());
  frames.resize(static_cast<size_t>(got) * D);
  energy.resize(static_cast<size_t>(got));
  writeValues(a[2], frames);
  writeValues(a[3], energy);
  pmvdrFree(ob);
  rcRelease(object);
  return 0;
}

// Goes from the stored model to a configuration object, then to the extractor, then to its frames.
// Both objects are retained here and released in reverse order, the extractor before the
// configuration it was made from.
int modfeatureCommand(char** a) {
  const std::string model = readBytes(a[0]);
  CntrObject* config = wwe::features::testing::storedPipeline(model, "modfeature::config");
  rcRetain(config);
  wwe::detail::ResultHolder holder;
  ModfeatureOb* mf = nullptr;
  if (int rc = modfeatureCreate(holder, config, &mf); rc != 0) {
    throw std::runtime_error("modfeatureCreate " + std::to_string(rc) + ": " + holder.text());
  }
  rcRetain(mf);
  for (int what = 0; what <= 9; ++what) std::printf("%u\n", modfeatureGetInfo(mf, what));
  const std::vector<int16_t> samples = readValues<int16_t>(a[1]);
  int frames = 0, elements = 0;
  int16_t** features = nullptr;
  uint32_t** spectra = nullptr;
  int16_t* perFrame = nullptr;
  // Information value 5 decides the output type: 2 means 16-bit features, anything else 32-bit
  // spectra. Just one of the two output pointers is passed below, the other being null, and the
  // same flag picks the matching write and free.
  const bool psd = modfeatureGetInfo(mf, 5) != 2;
  if (modfeatureGetFeats(holder, mf, 0, static_cast<int>(samples.size()), samples.data(), &frames, &elements,
                         psd ? nullptr : &features, &perFrame, psd ? &spectra : nullptr) != 0) {
    throw std::runtime_error(std::string("modfeatureGetFeats: ") + holder.text());
  }
  const size_t values = static_cast<size_t>(frames) * static_cast<size_t>(elements);
  if (psd) {
    writeValues(a[2], valuesOf(spectra[0], static_cast<int>(values)));
    // The values are one block headed by the first row, and the row table is a second one. The
    // block goes first, because its address is read from the table.
    memFree(spectra[0]);
    memFree(spectra);
  } else {
    writeValues(a[2], valuesOf(features[0], static_cast<int>(values)));
    memFree(features[0]);
    memFree(features);
  }
  writeValues(a[3], valuesOf(perFrame, frames));
  memFree(perFrame);
  rcRelease(mf);
  rcRelease(config);
  return 0;
}

// Writes the pipeline data straight into a record, without creating an extractor or checking that
// one can be made from it.
int pipelineRecordCommand(char** a) {
  writeRecord("keyed/stream", wwe::features::testing::storedPipelineData(readBytes(a[0]), "modfeature::config"), a[1]);
  return 0;
}

// Takes no flags, so the parameters are the PmvdrParams defaults. The half window is a table of
// the float configuration itself, so no psd configuration is needed as in pmvdrConfigCommand.
int fpmvdrConfigCommand(char** a) {
  FpmvdrC* c = buildFpmvdr(PmvdrParams{});
  if (fpmvdrCheck(c) != 0) throw std::runtime_error("the parameters make an inconsistent configuration");
  const std::string prefix = a[1];
  writeValues(prefix + "-half.f32", valuesOf(c->halfWindow, c->halfCount));
  writeValues(prefix + "-lower.i16", valuesOf(c->lowerBins, c->warpedBins));
  writeValues(prefix + "-upper.i16", valuesOf(c->upperBins, c->warpedBins));
  writeValues(prefix + "-positions.f32", valuesOf(c->positions, c->warpedBins));
  writeRecord("pmvdr/fconstant", c, a[0]);
  return 0;
}

// Follows the same steps as pmvdrCommand with float frames and energies, including the one spare
// row when no frame is ready.
int fpmvdrCommand(char** a) {
  CntrObject* object = readRecord(a[0]);
  FpmvdrOb* ob = fpmvdrCreate(static_cast<const FpmvdrC*>(object->data));
  if (ob == nullptr) throw std::runtime_error("inconsistent float pmvdr configuration");
  const std::vector<int16_t> samples = readValues<int16_t>(a[1]);
  const int F = fpmvdrFramesReady(ob, static_cast<int>(samples.size())), D = fpmvdrConfig(ob)->dimension;
  std::vector<float> frames(static_cast<size_t>(std::max(F, 1)) * D), energy(static_cast<size_t>(std::max(F, 1)));
  std::vector<float*> rows(static_cast<size_t>(std::max(F, 1)));
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = frames.data() + k * static_cast<size_t>(D);
  const int got = fpmvdrProcess(ob, samples.data(), static_cast<int>(samples.size()), rows.data(), F, energy.data());
  frames.resize(static_cast<size_t>(got) * D);
  energy.resize(static_cast<size_t>(got));
  writeValues(a[2], frames);
  writeValues(a[3], energy);
  fpmvdrFree(ob);
  rcRelease(object);
  return 0;
}

// One table entry: the command word, the fewest arguments it accepts, and its handler. The
// handler's a[0] is the first word after the command.
struct Command {
  const char* name;
  int arguments;
  int (*run)(char** a);
};

// Each count must cover the highest index its handler reads, since the handlers do not check for
// themselves: imfccddConfigCommand reads up to a[5], hence 6.
const Command kCommands[] = {
    {"imfccdd-config", 6, imfccddConfigCommand},
    {"imfccdd", 4, imfccddCommand},
    {"pmvdr-config", 3, pmvdrConfigCommand},
    {"pmvdr", 4, pmvdrCommand},
    {"modfeature", 4, modfeatureCommand},
    {"pipeline-record", 2, pipelineRecordCommand},
    {"fpmvdr-config", 2, fpmvdrConfigCommand},
    {"fpmvdr", 4, fpmvdrCommand},
};

}  // namespace

// Returns false for a name not in the table and leaves rc alone, so run() goes on to its own
// commands. Names must match in full, so "pmvdr" does not catch "pmvdr-config". Too few arguments
// throw, extra ones are ignored, and an exception from a handler passes through to runReported,
// which prints it and returns 1.
bool runFeatureKindCommand(const std::string& command, char** a, int count, int* rc) {
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    if (count < c.arguments) throw std::runtime_error(command + ": " + std::to_string(c.arguments) + " arguments needed");
    *rc = c.run(a);
    return true;
  }
  return false;
}

}  // namespace wwe::features::tool
