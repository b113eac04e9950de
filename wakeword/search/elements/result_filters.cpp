// Small filters of the phrase-spot chain, each moving DataFlowDecoderResult objects:
// "spotfilter-overlap" drops spots that begin within a delay after the last one passed,
// "spotfilter-svscore" drops spots below a verification threshold, "spotfilter2-time" drops
// spots that end too soon after a spot on its second input, "spotfilter-epq" drops spots whose
// stored SNR is below a minimum, and "spotfilter-print" prints the levels of every spot on
// standard output.

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/search/elements/search_elements.h"
#include "wakeword/search/wwe_search.h"

namespace wwe::element {
namespace {

// Setting ids, compared with settingId() in the setting callbacks and listed again at
// registration. 294 and 296 carry the same names in spot_energy.cpp, so the numbers are shared and
// cannot be renumbered here alone.
enum : int32_t {
  kDelay = 194,
  kEnable = 294,
  kMinSnr = 296,
  kPassThrough = 300,
  kPrintPhrase = 303,
  kPrintWord = 304,
  kPrintPhone = 305,
  kPrintModel = 306,
  kThreshold = 307,
  kDuration = 386
};
constexpr uint32_t kOneIntoOne = 17;
constexpr uint32_t kTwoIntoOne = 18;
constexpr char kSpotResult[] = "spot-result";
constexpr char kSpotResult0[] = "spot-result:0";
constexpr char kSpotResult1[] = "spot-result:1";
constexpr int32_t kNoDelay = 65534;  // a delay setting that stands for none

// Object ports hold an array of pointers, so the slot is read as void* before the cast. k must be
// below the port's available count.
DataFlowDecoderResult* resultAt(const DataFlowPort& port, size_t k) {
  return static_cast<DataFlowDecoderResult*>(static_cast<void**>(port.data)[k]);
}

// Consumes the first result of `in` and passes it to `out` when `pass` (the bin settles the
// references of what moves).
int consumeOne(DataFlowPort& in, DataFlowPort* out, bool pass) {
  if (pass && out != nullptr && out->available > 0) {
    static_cast<void**>(out->data)[0] = resultAt(in, 0);
    out->done = 1;
  }
  // Set for a rejected spot too: dropping a spot means consuming it with nothing written to the
  // output.
  in.done = 1;
  return 0;
}

// Absolute frame of a segment boundary; its time in ms.
int64_t absoluteFrame(const DataFlowDecoderResult* r, uint16_t frame) { return int64_t{r->frameOffset} + frame; }
// With a frameOffset of 100, frame 20 and a 10 ms period, the result is (100 + 20) * 10 = 1200 ms.
double absoluteMs(const DataFlowDecoderResult* r, uint16_t frame) {
  return static_cast<double>(absoluteFrame(r, frame)) * r->framePeriodMs;
}

// outputMin is 1 for the filters that forward spots and 0 for "spotfilter-print" without
// pass-through, which writes no output.
int declareOneIntoOne(DataFlow* e, size_t outputMin) {
  if (int rc = declarePort(e, DF_INPUT, kSpotResult, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS); rc != 0) return rc;
  return declarePort(e, DF_OUTPUT, kSpotResult, sizeof(void*), outputMin, 2, DF_PORT_FLAG_OBJECTS);
}

// ---------------------------------------------------------------------------------------
// spotfilter-overlap

struct OverlapFilter {
  static constexpr const char* kTypeName = "spotfilter-overlap";
  int32_t delayMs = 0;
  // Absolute end frame of the last word of the latest passed spot that had words; -1 while there
  // is none since the reset.
  int64_t lastEnd = -1;
};

int ovSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  // A foreign id is an error only when it carries a value; a record without one is accepted and
  // changes nothing.
  if (settingId(record) != kDelay) return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  if (hasValue(record)) privateOf<OverlapFilter>(e)->delayMs = record->value.i;
  return 0;
}
int ovInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"delay"}); rc != 0) return rc;
  return declareOneIntoOne(e, 1);
}
int ovState(DataFlow* e, int state) {
  // Forgetting the last end lets the first spot after a reset pass wherever it begins. The delay
  // is a setting and stays.
  if (isReset(state)) privateOf<OverlapFilter>(e)->lastEnd = -1;
  return 0;
}
int ovPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<OverlapFilter>(e);
  const DataFlowDecoderResult* r = resultAt(in[0], 0);
  const ResultSeglist* words = r->word;
  // A spot without words covers no frames: nothing to overlap with.
  if (words == nullptr || words->count == 0) return consumeOne(in[0], &out[0], true);
  // The delay is rounded down to whole frames: 95 ms at 10 ms per frame gives 9. The "none" value
  // and a frame period that is not positive both give 0, which also keeps the division away from
  // zero.
  const int64_t delayFrames =
      p->delayMs == kNoDelay || r->framePeriodMs <= 0 ? 0 : static_cast<int64_t>(std::floor(p->delayMs / r->framePeriodMs));
  // The comparison is strict. With lastEnd 200 and 9 delay frames, a spot beginning at frame 209
  // is dropped and one at 210 passes.
  const bool pass = p->lastEnd < 0 || absoluteFrame(r, words->begins[0]) > p->lastEnd + delayFrames;
  // A dropped spot leaves the mark alone, so a run of overlapping spots cannot keep extending the
  // blocked stretch.
  if (pass) p->lastEnd = absoluteFrame(r, words->ends[words->count - 1]);
  return consumeOne(in[0], &out[0], pass);
}

// ---------------------------------------------------------------------------------------
// spotfilter-svscore

struct ScoreFilter {
  static constexpr const char* kTypeName = "spotfilter-svscore";
  double threshold = 0;
};

int svSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  if (settingId(record) != kThreshold) return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  if (!hasValue(record)) return 0;
  const double value = record->value.d;
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(value >= 0 && value <= 1)) {
    dfSetDetail(e, "threshold must be between 0 and 1, not %.3f.", value);
    return DF_RC_OUT_OF_RANGE;
  }
  privateOf<ScoreFilter>(e)->threshold = value;
  return 0;
}
int svInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"threshold"}); rc != 0) return rc;
  return declareOneIntoOne(e, 1);
}
int svPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  // The bound is inclusive: a verification of 0.5 passes a threshold of 0.5.
  return consumeOne(in[0], &out[0], resultAt(in[0], 0)->verification >= privateOf<ScoreFilter>(e)->threshold);
}

// ---------------------------------------------------------------------------------------
// spotfilter-epq

struct SnrFilter {
  static constexpr const char* kTypeName = "spotfilter-epq";
  int32_t enable = 0;
  double minSnr = 0;
};

int epSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<SnrFilter>(e);
  if (!hasValue(record)) return 0;
  switch (settingId(record)) {
    case kEnable: p->enable = record->value.i; return 0;
    case kMinSnr: p->minSnr = record->value.d; return 0;
    default: return DF_RC_SETTING_NOT_FOUND;
  }
}
int epInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"enable", "min-snr"}); rc != 0) return rc;
  return declareOneIntoOne(e, 1);
}
int epPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  const auto* p = privateOf<SnrFilter>(e);
  const DataFlowDecoderResult* r = resultAt(in[0], 0);
  // When disabled, every spot passes and the phrase is not looked at. When enabled, a spot without
  // a phrase level is dropped, and an SNR equal to the minimum passes. The SNR is read as stored,
  // so an element earlier in the chain, such as "spotenergy-add", must have written it.
  const bool pass = p->enable == 0 || (r->phrase != nullptr && p->minSnr <= r->phrase->SNR);
  return consumeOne(in[0], &out[0], pass);
}

// ---------------------------------------------------------------------------------------
// spotfilter2-time

struct TimeFilter {
  static constexpr const char* kTypeName = "spotfilter2-time";
  double durationMs = 0;
  // Phrase end of the spot last taken as reference from the second input, in ms on the same
  // absolute scale as the spots being filtered.
  double referenceMs = 0;
};

// End time of a spot's phrase; a spot without a phrase segment ends at its offset.
double phraseEndMs(const DataFlowDecoderResult* r) {
  const ResultSeglist* phrase = r->phrase;
  // The first phrase segment decides. Without one, frame 0 is used, so a frameOffset of 300 at 10
  // ms gives 3000 ms.
  return absoluteMs(r, phrase != nullptr && phrase->count > 0 ? phrase->ends[0] : 0);
}

int tmSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  if (settingId(record) != kDuration) return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
  if (!hasValue(record)) return 0;
  if (record->value.d < 0) {
    dfSetDetail(e, "%s must be >= 0, not %.0f.", key, record->value.d);
    return DF_RC_OUT_OF_RANGE;
  }
  privateOf<TimeFilter>(e)->durationMs = record->value.d;
  return 0;
}
int tmInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"duration"}); rc != 0) return rc;
  // Both inputs are optional and have a minimum of 0, so a push may come with either one empty or
  // without data; tmPush checks each before reading it.
  const unsigned inputFlags = DF_PORT_FLAG_OBJECTS | DF_PORT_FLAG_OPTIONAL;
  if (int rc = declarePort(e, DF_INPUT, kSpotResult0, sizeof(void*), 0, 2, inputFlags); rc != 0) return rc;
  if (int rc = declarePort(e, DF_INPUT, kSpotResult1, sizeof(void*), 0, 2, inputFlags); rc != 0) return rc;
  return declarePort(e, DF_OUTPUT, kSpotResult, sizeof(void*), 1, 2, DF_PORT_FLAG_OBJECTS);
}
int tmState(DataFlow* e, int state) {
  auto* p = privateOf<TimeFilter>(e);
  // Makes the sum tested in tmPush start at zero: with a duration of 500 the reference is -500, so
  // a spot ending at 0 ms or later passes until a real reference arrives.
  if (isReset(state)) p->referenceMs = -p->durationMs;
  return 0;
}
int tmPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  auto* p = privateOf<TimeFilter>(e);
  // The reference is taken before the spot is judged, so one arriving in the same push already
  // counts for that spot.
  if (in[1].data != nullptr && in[1].available > 0) {
    p->referenceMs = phraseEndMs(resultAt(in[1], 0));
    in[1].done = in[1].available;
  }
  if (in[0].data == nullptr || in[0].available == 0) return 0;
  // With a reference of 2000 ms and a duration of 500 ms, a spot ending at 2500 ms passes and one
  // ending at 2490 ms is dropped.
  return consumeOne(in[0], &out[0], phraseEndMs(resultAt(in[0], 0)) >= p->referenceMs + p->durationMs);
}

// ---------------------------------------------------------------------------------------
// spotfilter-print

enum PrintFlag : uint8_t { kPassing = 1, kPhraseLevel = 2, kWordLevel = 4, kPhoneLevel = 8, kModelLevel = 16 };

struct PrintFilter {
  static constexpr const char* kTypeName = "spotfilter-print";
  // A set of PrintFlag bits; zero prints nothing and forwards nothing.
  uint8_t flags = 0;
};

// Ties a setting id to the bit it switches, so prSetting handles all five settings in one loop.
struct PrintSetting {
  int32_t id;
  uint8_t flag;
};
constexpr PrintSetting kPrintSettings[] = {{kPassThrough, kPassing},  {kPrintPhrase, kPhraseLevel},
                                           {kPrintWord, kWordLevel},  {kPrintPhone, kPhoneLevel},
                                           {kPrintModel, kModelLevel}};

int prSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  auto* p = privateOf<PrintFilter>(e);
  for (const PrintSetting& s : kPrintSettings) {
    if (s.id != settingId(record)) continue;
    if (!hasValue(record)) return 0;
    // The lowest bit of the value decides, so 1 sets the flag and 0 or 2 clears it. Clearing the
    // word level in flags 5 gives 5 & ~4 = 1, leaving pass-through on.
    p->flags = static_cast<uint8_t>((record->value.i & 1) ? (p->flags | s.flag) : (p->flags & ~s.flag));
    // Pass-through changes the output minimum that prInit declares, so it needs a new init. The
    // print flags are read afresh on each push and take effect without one.
    return s.id == kPassThrough ? dfRequireInit(e) : 0;
  }
  return hasValue(record) ? DF_RC_SETTING_NOT_FOUND : 0;
}
int prInit(DataFlow* e) {
  if (int rc = requireConfig(e, {"pass-through", "print-phrase", "print-word", "print-phone", "print-model"}); rc != 0)
    return rc;
  // kPassing is 1, so the masked value serves directly as the output minimum, 1 or 0.
  return declareOneIntoOne(e, privateOf<PrintFilter>(e)->flags & kPassing);
}

// headerDone is shared by the calls for one spot: the first level printed supplies the header
// figures, and later ones add just their segments. A null level returns before touching it,
// leaving the header to the next level.
void printLevel(const DataFlowDecoderResult* r, const ResultSeglist* level, const char* name, bool* headerDone) {
  if (level == nullptr) return;
  if (!*headerDone) {
    // The scores are stored scaled and divided back for display: a totalScore of 320 prints as
    // 10.00 and an svScore of 4096 as 0.50.
    std::printf("totalScore = %6.2f, durScore = %6.2f, svScore=%6.2f\nSNR = %f, signalEnergy = %f, noiseEnergy = %f\n",
                level->totalScore / 32.0, level->durScore / 32.0, level->svScore / 8192.0, level->SNR,
                level->signalEnergy, level->noiseEnergy);
    *headerDone = true;
  }
  std::printf("%s:\n", name);
  // begins and ends must hold count entries. Segment scores and labels may be absent and then
  // print as 0.00 and an empty text.
  for (uint32_t k = 0; k < level->count; ++k) {
    const int64_t begin = absoluteFrame(r, level->begins[k]);
    const int64_t end = absoluteFrame(r, level->ends[k]);
    const double score = level->segmentScores != nullptr ? level->segmentScores[k] / 32.0 : 0.0;
    const char* label = level->labels != nullptr && level->labels[k] != nullptr ? level->labels[k] : "";
    std::printf("  %02u %4u %4.0fms %4u %4.0fms (%6.2f) %s\n", k, static_cast<unsigned>(begin),
                absoluteMs(r, level->begins[k]), static_cast<unsigned>(end), absoluteMs(r, level->ends[k]), score, label);
  }
}

int prPush(DataFlow* e, DataFlowPort* in, DataFlowPort* out) {
  const uint8_t flags = privateOf<PrintFilter>(e)->flags;
  const DataFlowDecoderResult* r = resultAt(in[0], 0);
  // The order of this table is the order of printing. The level named "model" comes from the
  // result's state list.
  const struct {
    uint8_t flag;
    const ResultSeglist* level;
    const char* name;
  } levels[] = {{kPhraseLevel, r->phrase, "phrase"}, {kWordLevel, r->word, "word"},
                {kPhoneLevel, r->phone, "phone"}, {kModelLevel, r->state, "model"}};
  // Starts false for each spot, so each one with a printed level gets its own header.
  bool headerDone = false;
  for (const auto& level : levels)
    if (flags & level.flag) printLevel(r, level.level, level.name, &headerDone);
  // Pushes the text out per spot, as stdout may be fully buffered when it is not a terminal.
  std::fflush(stdout);
  // Without pass-through the spot is still consumed, so printing can end the chain.
  return consumeOne(in[0], &out[0], (flags & kPassing) != 0);
}

}  // namespace
}  // namespace wwe::element

using namespace wwe::element;

extern "C" WweRC z546z(void) {
  return wwsearch::registerSearchType({kOneIntoOne, "spotfilter-overlap", "phrase-spot result overlap filter", "z546z",
                       createZeroed<OverlapFilter>, ovState, ovInit, ovPush, ovSetting},
                      {{kDelay, nullptr}});
}

// ignoreStates fits here because the filter keeps nothing from one spot to the next; its threshold
// is a setting and outlasts a reset.
extern "C" WweRC z548s(void) {
  return wwsearch::registerSearchType({kOneIntoOne, "spotfilter-svscore", "phrase-spot result speaker verification score filter",
                       "z548s", createZeroed<ScoreFilter>, ignoreStates, svInit, svPush, svSetting},
                      {{kThreshold, nullptr}});
}

extern "C" WweRC h544a(void) {
  return wwsearch::registerSearchType({kOneIntoOne, "spotfilter-epq", "phrase-spot result SNR post-qualification",
                                       "h544a", createZeroed<SnrFilter>, ignoreStates, epInit, epPush, epSetting},
                                      {{kEnable, nullptr}, {kMinSnr, nullptr}});
}

// Registered as two-into-one for its second, reference input. It needs tmState because that
// reference has to be set back on a reset.
extern "C" WweRC v540d(void) {
  return wwsearch::registerSearchType({kTwoIntoOne, "spotfilter2-time", "phrase-spot result temporal filter", "v540d",
                       createZeroed<TimeFilter>, tmState, tmInit, tmPush, tmSetting},
                      {{kDuration, nullptr}});
}

extern "C" WweRC x547o(void) {
  return wwsearch::registerSearchType({kOneIntoOne, "spotfilter-print", "print phrase-spot results to stdout", "x547o",
                       createZeroed<PrintFilter>, ignoreStates, prInit, prPush, prSetting},
                      {{kPassThrough, nullptr},
                       {kPrintPhrase, nullptr},
                       {kPrintWord, nullptr},
                       {kPrintPhone, nullptr},
                       {kPrintModel, nullptr}});
}
