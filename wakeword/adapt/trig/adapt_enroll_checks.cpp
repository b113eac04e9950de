// Enrollment checks of a trigger task: the per-enrollment measures, the phrase quality, the
// in-phrase silence search, the check net and the quick check of one recording.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/trig/wwe_adapt_bestpronun.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_modfeature.h"
#include "wakeword/frontend/wwe_snr.h"
#include "wakeword/search/wwe_search.h"

namespace {

// Error texts handed to adaptError(). kCheckNull is shared by enrollmentCheckTriggerWith(),
// checkEnrollment(), walkPhones() and enrollCheckModel(), so the same text can stand for a
// recogniser without names or an enrollment without statistics as well as for a null argument.
constexpr char kCheckNull[] = "called enrollmentCheckTrigger() with NULL pointer(s)";
constexpr char kNoEnrollments[] = "called enrollmentCheckTrigger() with no enrollments";
constexpr char kUnknownFeatureType[] = "enrollmentCheckTrigger(): unknown feature type";
constexpr char kInvalidPhone[] = "called enrollmentCheckTrigger() invalid phnID";
constexpr char kNoRecognitionPass[] = "enrollmentCheckTrigger(): no recognition pass for UDT tasks";
constexpr char kSilenceNull[] = "called findSilence() with NULL pointer(s)";
constexpr char kSilenceNoFrames[] = "called findSilence() with NULL pointer or no frames";
constexpr char kListNull[] = "called isInList() with NULL pointer(s)";
constexpr char kCheckNetFeatures[] = "enrollment check model: expected different features";
constexpr char kQuickNull[] = "called enrollmentQuickCheckTrigger() with NULL pointer";

constexpr int32_t kNoScore = 2147483647;  // "no entry score" of a search model
constexpr double kLn1024ToDb = 0.004241157;  // natural log in 1/1024 to dB
// Stands in for the SNR in dB when the level skips the estimator. checkEnrollment() still writes
// it to the record, unlike other unmeasured checks, which record their threshold numerator.
constexpr double kSnrNotMeasured = 100.0;

bool traces(const AdaptObject* adapt) { return adapt != nullptr && adapt->verbosity > 2; }

// A measure as a check record stores it: trunc(measured x B + 0.5), saturated.
int32_t storedValue(double measured, int32_t b) {
  // With B = 10 a measure of 2.5 gives 25.5 and is stored as 25. The cast truncates toward zero,
  // so negative values land differently: -2.5 gives -24.5 and is stored as -24.
  const double v = measured * b + 0.5;
  // NaN has to be caught first: std::clamp would hand it through, and converting NaN to an integer
  // is undefined.
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// A / B in the check's unit. Thresholds come from task data: a zero denominator counts as 1
// rather than dividing by it.
double ratio(int64_t a, int32_t b) { return b != 0 ? static_cast<double>(a) / b : static_cast<double>(a); }

// Settings tables may be shorter than the index asked for, so the caller names the value that an
// absent entry stands for.
int32_t enrollParam(const AdaptTriggerEnrollSettings& s, uint32_t index, int32_t absent) {
  return s.values != nullptr && index < s.valueCount ? s.values[index] : absent;
}

// The per-frame energy scale of a feature object (the modfeature offset is read once: asking
// the pipeline runs it).
struct EnergyScale {
  int kind = 0;
  int32_t offset = 0;

  // Converts one stored frame energy to dB; a kind without a case gives 0 dB for every frame.
  double db(int16_t v) const {
    switch (kind) {
      case ADAPT_FEATURES_IMFCCDD: {
        // Values up to 27 after scaling count as 0 dB, and the line starts above that with a step:
        // v = 8400 gives x = 30 and 30 x 1.6 - 41 = 7 dB. The result is capped at 126 dB.
        const double x = v / 280.0;
        return x > 27.0 ? std::min(x * 1.6 - 41.0, 126.0) : 0.0;
      }
      case ADAPT_FEATURES_FPMVDR:
      case ADAPT_FEATURES_PMVDR: return v / 256.0;
      // 10 / 2357.847 is about 0.0042412, the same factor as kLn1024ToDb, so this scale differs
      // from the modfeature one just by the missing offset.
      case ADAPT_FEATURES_FBANK: return v * 10.0 / 2357.847135225903;
      case ADAPT_FEATURES_MODFEATURE: return (static_cast<double>(v) + offset) * kLn1024ToDb;
      default: return 0.0;
    }
  }
  // As frameEnergyDb gives it: Q12, truncated.
  double dbQ12(int16_t v) const { return static_cast<int32_t>(db(v) * 4096.0) / 4096.0; }
};

// Build this once per pass and reuse it for all frames. Without a modfeature object the offset
// stays 0, and no pipeline is run.
EnergyScale energyScaleOf(int kind, AdaptFeatureOb* features) {
  EnergyScale scale;
  scale.kind = kind;
  if (kind == ADAPT_FEATURES_MODFEATURE && features != nullptr && features->modfeature != nullptr) {
    scale.offset = static_cast<int32_t>(modfeatureGetInfo(static_cast<ModfeatureOb*>(features->modfeature), 8));
  }
  return scale;
}

// The SNR estimator's input scale for a feature kind, -1 for none.
int snrFeatureType(int kind) {
  // The numbers select the estimator's scale in snrCreate(). Type 3 additionally needs the energy
  // offset set before the first frame, which measureSnr() does; -1 makes measureSnr() fail with an
  // internal error.
  switch (kind) {
    case ADAPT_FEATURES_IMFCCDD: return 0;
    case ADAPT_FEATURES_FPMVDR:
    case ADAPT_FEATURES_PMVDR: return 2;
    case ADAPT_FEATURES_FBANK: return 1;
    case ADAPT_FEATURES_MODFEATURE: return 3;
    default: return -1;
  }
}

// A phone name without its position suffix: cut at a '-' followed by a digit 1 to 5 (and, with
// cutAtComma, at the first ',').
std::string basePhone(std::string_view name, bool cutAtComma) {
  // "a-3" becomes "a", while "k-6" stays whole because 6 is outside the accepted digits. With the
  // comma cut, "a,b-2" is first reduced to "a". Anything after the suffix digit is dropped too.
  if (cutAtComma) name = name.substr(0, name.find(','));
  // Comparing k + 1 with the size, rather than k with size - 1, keeps an empty name from wrapping
  // around to a huge unsigned bound.
  for (size_t k = 0; k + 1 < name.size(); ++k)
    if (name[k] == '-' && name[k + 1] >= '1' && name[k + 1] <= '5') return std::string(name.substr(0, k));
  return std::string(name);
}

// A failed lookup counts as "not in the list", so a task without a vowel or repetition list yields
// no matches instead of an error.
bool inList(const char* list, uint32_t length, const std::string& name) {
  int found = 0;
  return isInList(nullptr, list, length, name.c_str(), &found) == 0 && found != 0;
}

// Runs of spaces and spaces at either end give no empty tokens. A tab or line break is not a
// separator and stays inside its token.
std::vector<std::string> splitSpaces(std::string_view text) {
  std::vector<std::string> out;
  size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && text[k] == ' ') ++k;
    const size_t start = k;
    while (k < text.size() && text[k] != ' ') ++k;
    if (k > start) out.emplace_back(text.substr(start, k - start));
  }
  return out;
}

const AdaptTriggerEnrollStats* statsOf(const AdaptTriggerEnrollData& e) {
  return e.statsCount > 0 ? e.stats : nullptr;
}

// Returns the segments when there is at least one phone and the begin, end and id arrays exist, so
// callers may index those three freely. The scores array is not part of the test;
// averagePhoneScore() takes missing scores as 0.
const AdaptSeg* phoneSegsOf(const AdaptTriggerEnrollStats& s) {
  const AdaptSeg* p = s.phoneSegCount > 0 ? s.phoneSegs : nullptr;
  if (p == nullptr || p->count <= 0 || p->begins == nullptr || p->ends == nullptr || p->ids == nullptr) return nullptr;
  return p;
}

// The result skeleton: one entry per enrollment with the settings' check count, thresholds
// filled in and every check failed.
AdaptEnrollmentCheck* newResult(const AdaptTriggerUser& user, const AdaptTriggerEnrollSettings& s) {
  // The record, its enrollment array and each check array are separate memAlloc() blocks that
  // enrollmentCheckFree() releases. Zeroing them is what makes each check start as failed and
  // leaves null pointers wherever a count is 0.
  auto* r = static_cast<AdaptEnrollmentCheck*>(memAlloc(sizeof(AdaptEnrollmentCheck)));
  std::memset(r, 0, sizeof(AdaptEnrollmentCheck));
  const uint32_t n = user.enrollments != nullptr ? user.enrollmentCount : 0;
  // The per-enrollment count is 16 bits wide. Without the cap a table of 65536 thresholds would
  // wrap to 0 checks.
  const auto checks = static_cast<uint16_t>(std::min<uint32_t>(s.thresholdCount, 65535));
  r->enrollmentCount = n;
  if (n > 0) {
    r->enrollments = static_cast<AdaptEnrollmentCheckEnroll*>(memAlloc(n * sizeof(AdaptEnrollmentCheckEnroll)));
    std::memset(r->enrollments, 0, n * sizeof(AdaptEnrollmentCheckEnroll));
  }
  for (uint32_t i = 0; i < n; ++i) {
    AdaptEnrollmentCheckEnroll& e = r->enrollments[i];
    e.id = user.enrollments[i].id;
    e.checkCount = checks;
    if (checks == 0) continue;
    e.checks = static_cast<AdaptCheckField*>(memAlloc(checks * sizeof(AdaptCheckField)));
    std::memset(e.checks, 0, checks * sizeof(AdaptCheckField));
    for (uint16_t c = 0; c < checks; ++c) {
      e.checks[c].numerator = s.numerators != nullptr ? s.numerators[c] : 0;
      e.checks[c].denominator = s.denominators != nullptr ? s.denominators[c] : 1;
    }
  }
  return r;
}

// Null means the task's threshold table is too short to hold this check. judge(), passUnmeasured()
// and traceCheck() accept null and do nothing with it, so a shorter table simply switches off its
// last checks; code that reads the field directly has to test first.
AdaptCheckField* slot(AdaptEnrollmentCheckEnroll& e, int position) {
  return position < e.checkCount ? &e.checks[position] : nullptr;
}

// Judges a measured value against A / B (higher passes, or lower passes).
bool judge(AdaptCheckField* f, double measured, bool higherPasses) {
  // The verdict uses the unrounded measure, not the stored one. With A / B = 5 / 10, a measure of
  // 0.46 is stored as 5 but still fails a minimum of 0.5. A NaN measure fails in both directions,
  // since every comparison with it is false.
  if (f == nullptr) return true;
  const double threshold = ratio(f->numerator, f->denominator);
  f->value = storedValue(measured, f->denominator);
  f->pass = (higherPasses ? measured >= threshold : measured <= threshold) ? 1 : 0;
  return f->pass != 0;
}

// A check that is not measured at this level: value A, passed.
void passUnmeasured(AdaptCheckField* f) {
  if (f == nullptr) return;
  f->value = f->numerator;
  f->pass = 1;
}

// The format must take two doubles and then an int: measure, threshold, pass. Call it after the
// check is judged, because it prints the pass flag found in the record.
void traceCheck(const AdaptObject* adapt, const char* format, const AdaptCheckField* f, double measured) {
  if (f != nullptr && traces(adapt)) std::printf(format, measured, ratio(f->numerator, f->denominator), int{f->pass});
}

// What a check pass needs of the task, read once.
struct CheckContext {
  // Filled in by enrollmentCheckTriggerWith() before the first enrollment and then handed on
  // read-only to the per-enrollment steps. The pointers refer to the task's own objects and are
  // not owned here.
  AdaptObject* adapt;
  AdaptTask* task;
  AdaptRecog* recog;
  AdaptTriggerEnrollSettings* settings;
  AdaptFeatureOb* features;
  EnergyScale scale;
  double periodMs;
  int level;
  double k;        // offset of normalised phone scores
  int64_t w;       // prior taken off the first phone's score (kNoScore: none)
  int32_t spikeLimitDb;
};

// Highest and spread of the frame energies in [begin, end).
void energyMeasures(const CheckContext& c, const AdaptTriggerFeat& feat, uint32_t begin, uint32_t end,
                    double* highest, double* spread) {
  // The end is cut to the available energies first and the begin to that end afterwards, so a
  // phrase lying outside the data becomes an empty range instead of reading past the array.
  end = std::min(end, feat.energyCount);
  begin = std::min(begin, end);
  std::vector<double> db;
  for (uint32_t k = begin; k < end; ++k) db.push_back(c.scale.dbQ12(feat.energy[k]));
  *highest = db.empty() ? 0.0 : *std::max_element(db.begin(), db.end());
  // With three frames or fewer no deviation is computed and a fixed 1.0 is reported, which also
  // keeps the division by size - 1 below away from zero.
  if (db.size() <= 3) {
    *spread = 1.0;
    return;
  }
  // Sample standard deviation: 10, 20, 30 and 40 dB have mean 25 and squares adding up to 500, so
  // the spread is sqrt(500 / 3), about 12.9 dB.
  double mean = 0.0;
  for (double v : db) mean += v;
  mean /= static_cast<double>(db.size());
  double squares = 0.0;
  for (double v : db) squares += (v - mean) * (v - mean);
  *spread = std::sqrt(squares / static_cast<double>(db.size() - 1));
}

// The SNR of the recording over its energy span: single-frame spikes removed, the estimator
// run over every frame and asked at the last one.
int measureSnr(const CheckContext& c, const AdaptTriggerFeat& feat, const AdaptTriggerEnrollStats& stats,
               double* snrDb) {
  const int type = snrFeatureType(c.scale.kind);
  if (type < 0) {
    adaptError(c.adapt, "Error determining SNR feature type");
    return ADAPT_ERROR_INTERNAL;
  }
  SnrEstimator* snr = snrCreate(type, 0, static_cast<float>(c.periodMs));
  if (snr == nullptr) {
    adaptError(c.adapt, "Error creating SNR object");
    return ADAPT_ERROR_INTERNAL;
  }
  // The first failure sticks and makes the later steps skip themselves, so the estimator is freed
  // in one place whichever step failed.
  const char* failure = nullptr;
  if (snrSetParam(snr, SNR_PARAM_HISTORY_MS, 15000.0f, nullptr) != 0) failure = "Error setting SNR buffer length";
  if (failure == nullptr && snrSetParam(snr, SNR_PARAM_STEP_MS, 15.0f, nullptr) != 0)
    failure = "Error setting energy subsample";
  if (failure == nullptr && type == 3 && snrSetParam(snr, SNR_PARAM_TYPE3_OFFSET, static_cast<float>(c.scale.offset), nullptr) != 0)
    failure = "Error setting logenergy offset";
  const uint32_t n = feat.energyCount;
  // Works on a copy, because removing spikes rewrites frames and the enrollment's stored energies
  // have to stay as they are.
  std::vector<float> x(feat.energy, feat.energy + n);
  // The spike limit is in dB, as the end-pointer's pop limit it shares; the scales are affine
  // over speech levels, so the rise is measured on the dB values.
  for (uint32_t k = 1; k + 1 < n && failure == nullptr; ++k) {
    // The buffer is edited in place, so a frame may already hold the half-integer mean of its
    // neighbours. Rounding brings it back to the int16_t that the scale expects.
    auto db = [&](float v) { return c.scale.db(static_cast<int16_t>(std::lround(v))); };
    // A spike must exceed both neighbours by more than the limit: with a limit of 10, levels of
    // 40, 65 and 42 dB qualify, and the middle frame takes the mean of its neighbours' stored
    // values. A rise lasting two equal frames stays, and the first and last frames are not
    // examined.
    if (db(x[k]) - db(x[k - 1]) > c.spikeLimitDb && db(x[k]) - db(x[k + 1]) > c.spikeLimitDb)
      x[k] = (x[k - 1] + x[k + 1]) / 2.0f;
  }
  for (uint32_t k = 0; k < n && failure == nullptr; ++k)
    if (snrUpdateFilters(snr, static_cast<int>(k), x[k]) != 0) failure = "Error updating SNR filters";
  // The energy span is half-open while the estimator is given an inclusive last frame: 200 frames
  // with a span of 50 to 120 give first 50 and last 119. Both are kept inside the recording, and
  // an empty or reversed span shrinks to the single frame first.
  const int first = static_cast<int>(std::min(stats.energyBegin, n > 0 ? n - 1 : 0));
  const int last = std::max(first, static_cast<int>(std::min(stats.energyEnd, n)) - 1);
  float db = 0.0f;
  if (failure == nullptr && (n == 0 || snrCompute(snr, static_cast<int>(n) - 1, first, last, &db) != 0))
    failure = "Error computing SNR";
  snrFree(snr);
  if (failure != nullptr) {
    adaptError(c.adapt, failure);
    return ADAPT_ERROR_INTERNAL;
  }
  *snrDb = db;
  return 0;
}

// The average normalised phone score: K + raw / frames per phone (the first phone's raw score
// less the prior W), over the phones with frames; -1000 when none has.
double averagePhoneScore(const CheckContext& c, const AdaptSeg& phones) {
  // With K = -3, a first phone of raw score -100 over 8 frames and a prior W of -20 gives -3 +
  // (-80 / 8) = -13. Each phone weighs the same in the average, however long it lasts.
  double sum = 0.0;
  int count = 0;
  for (int32_t j = 0; j < phones.count; ++j) {
    const int frames = int{phones.ends[j]} - int{phones.begins[j]};
    double raw = phones.scores != nullptr ? phones.scores[j] : 0.0;
    if (j == 0 && c.w != kNoScore) raw -= static_cast<double>(c.w);
    // A phone without frames is left out of both sum and count, which also avoids dividing by
    // zero. If that is the first phone, the prior is not passed on to the next one.
    if (frames <= 0) continue;
    sum += c.k + raw / frames;
    ++count;
  }
  return count > 0 ? sum / count : -1000.0;
}

// What one pass over the phone segments collects. The pronunciation feeds the phrase quality,
// vowelMs the vowel check, and the two counters the repetition ratio.
struct PhoneWalk {
  std::string pronunciation;
  double vowelMs = 0.0;
  int repetitionPhones = 0;
  int repeats = 0;
};

int walkPhones(const CheckContext& c, const AdaptSeg& phones, PhoneWalk* out) {
  const Names* names = c.recog->namesCount > 0 ? c.recog->names : nullptr;
  if (names == nullptr) {
    adaptError(c.adapt, kCheckNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  const AdaptTriggerEnrollSettings& s = *c.settings;
  std::vector<std::string> seen;
  for (int32_t j = 0; j < phones.count; ++j) {
    // Phone ids come from the enrollment data, so each is checked against the name table before it
    // is used to look up a name.
    if (phones.ids[j] >= names->unitCount) {
      adaptError(c.adapt, kInvalidPhone);
      return ADAPT_ERROR_ENROLLMENT_ID;
    }
    const std::string name = basePhone(namesUnitName(names, phones.ids[j]), false);
    if (!out->pronunciation.empty()) out->pronunciation += ' ';
    out->pronunciation += name;
    if (inList(s.vowels, s.vowelsLength, name))
      out->vowelMs += (int{phones.ends[j]} - int{phones.begins[j]}) * c.periodMs;
    // Only phones on the repetition list count here. If a and b are both listed, the sequence a b
    // a a has 4 listed phones and 2 repeats, because the first occurrence of each is not a repeat.
    if (inList(s.repetitionPhones, s.repetitionPhonesLength, name)) {
      ++out->repetitionPhones;
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) ++out->repeats;
      seen.push_back(name);
    }
  }
  if (traces(c.adapt)) std::printf("\tpronunciation: '%s'\n", out->pronunciation.c_str());
  return 0;
}

// What one enrollment's checks leave for the user-wide steps.
struct EnrollmentOutcome {
  // In the record variance check's unit, B, so that the caller can subtract it directly from the
  // best average stored with the same B.
  int32_t recVarianceStored = 0;
  bool hasAverage = false;
  double average = 0.0;
  bool hasPronunciation = false;
  std::string pronunciation;
};

// Fills in one enrollment's check record, all but the recording variance, which needs the best
// average of all enrollments and is left to the caller. A failed check is not an error: a non-zero
// return means that a measure could not be taken, and the caller then drops the whole result.
int checkEnrollment(const CheckContext& c, AdaptTriggerEnrollData& e, AdaptEnrollmentCheckEnroll& r,
                    EnrollmentOutcome* out) {
  AdaptTriggerEnrollStats* stats = e.statsCount > 0 ? e.stats : nullptr;
  const AdaptTriggerFeat* feat = e.featureSetCount > 0 ? e.featureSets : nullptr;
  if (stats == nullptr || feat == nullptr || (feat->energyCount > 0 && feat->energy == nullptr)) {
    adaptError(c.adapt, kCheckNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  const bool inContext = (stats->flags & kStatsInContext) != 0;

  double highest = 0.0, spread = 0.0;
  energyMeasures(c, *feat, stats->phraseBegin, stats->phraseEnd, &highest, &spread);
  judge(slot(r, ADAPT_CHECK_ENERGY_MIN), highest, true);
  traceCheck(c.adapt, "\tENERGY MIN: %f compare with %f : pass = %d\n", slot(r, ADAPT_CHECK_ENERGY_MIN), highest);
  judge(slot(r, ADAPT_CHECK_ENERGY_STDDEV), spread, true);
  traceCheck(c.adapt, "\tENERGY STD_DEV: %f compare with %f : pass = %d\n", slot(r, ADAPT_CHECK_ENERGY_STDDEV), spread);

  AdaptCheckField* gap = slot(r, ADAPT_CHECK_SILENCE_IN_PHRASE);
  // The gap search runs at levels 0 and 1, for enrollments that were not spoken in context.
  // Otherwise the check passes unmeasured.
  if (inContext || c.level >= 2) {
    passUnmeasured(gap);
  } else {
    int32_t gapBegin = 0, gapEnd = 0;
    float speechSnr = 0.0f, silSnr = 0.0f;
    const int rc = findSilence(c.adapt, c.scale.kind, &e, &gapBegin, static_cast<float>(c.periodMs), &gapEnd,
                               &speechSnr, &silSnr, c.features);
    // ADAPT_ERROR_NO_GAP_SEARCH means there was no room for a search, not a failure. It is judged
    // as 0, the value for "no gap".
    if (rc != 0 && rc != ADAPT_ERROR_NO_GAP_SEARCH) return rc;
    // Large when the gap lies far below the speech around it yet close to the background, as a
    // real pause does. A gap 20 dB below the speech and 2 dB above the background gives 10; one 20
    // dB above the background gives 1. findSilence() reports a second value of 0 when it found no
    // gap, which must not be divided by.
    const double value = rc != 0 || silSnr == 0.0f ? 0.0 : speechSnr / silSnr;
    judge(gap, value, false);
    traceCheck(c.adapt, "\tSIL IN PHRASE: %f compare with %f : pass = %d\n", gap, value);
  }

  double snr = kSnrNotMeasured;
  if (c.level < 3) {
    if (const int rc = measureSnr(c, *feat, *stats, &snr); rc != 0) return rc;
  }
  const double silenceBeginMs = stats->phraseBegin * c.periodMs;
  // Subtracted in double, so a phrase end past the last frame gives a negative time that fails a
  // positive minimum.
  const double silenceEndMs = (static_cast<double>(feat->frameCount) - stats->phraseEnd) * c.periodMs;
  const double clipped = stats->clipping[2];
  if (c.level >= 3) {
    passUnmeasured(slot(r, ADAPT_CHECK_SILENCE_BEGIN));
    passUnmeasured(slot(r, ADAPT_CHECK_SILENCE_END));
    if (AdaptCheckField* f = slot(r, ADAPT_CHECK_SNR); f != nullptr) f->value = storedValue(snr, f->denominator), f->pass = 1;
  } else {
    judge(slot(r, ADAPT_CHECK_SILENCE_BEGIN), silenceBeginMs, true);
    judge(slot(r, ADAPT_CHECK_SILENCE_END), silenceEndMs, true);
    judge(slot(r, ADAPT_CHECK_SNR), snr, true);
  }
  traceCheck(c.adapt, "\tSNR: %f, compare with %f : pass = %d\n", slot(r, ADAPT_CHECK_SNR), snr);
  traceCheck(c.adapt, "\tSILENCE BEGIN: %f compare with %f : pass = %d\n", slot(r, ADAPT_CHECK_SILENCE_BEGIN),
             silenceBeginMs);
  traceCheck(c.adapt, "\tSILENCE END: %f compare with %f : pass = %d\n", slot(r, ADAPT_CHECK_SILENCE_END), silenceEndMs);
  // Clipping and the two energy checks are judged at whatever level reaches this function, since
  // they need no search or estimator.
  judge(slot(r, ADAPT_CHECK_CLIPPING), clipped, false);
  traceCheck(c.adapt, "\tCLIPPING FRAMES: %f compare with %f : pass = %d\n", slot(r, ADAPT_CHECK_CLIPPING), clipped);

  const AdaptSeg* phones = phoneSegsOf(*stats);
  AdaptCheckField* poor = slot(r, ADAPT_CHECK_POOR_REC_LIMIT);
  AdaptCheckField* variance = slot(r, ADAPT_CHECK_REC_VARIANCE);
  // Phone scores are judged at level 0 alone, and only if the enrollment has usable phone
  // segments.
  if (phones != nullptr && c.level == 0) {
    out->average = averagePhoneScore(c, *phones);
    out->hasAverage = true;
    judge(poor, out->average, true);
    traceCheck(c.adapt, "\tPOOR RECORDINGS: %f compare with %f : pass = %d\n", poor, out->average);
    if (variance != nullptr) out->recVarianceStored = storedValue(out->average, variance->denominator);
  } else {
    passUnmeasured(poor);
    // -A, saturated: A comes from task data and may be INT32_MIN.
    if (variance != nullptr)
      out->recVarianceStored = static_cast<int32_t>(std::min<int64_t>(-int64_t{variance->numerator}, INT32_MAX));
  }

  PhoneWalk walk;
  // Runs at every level as long as there are segments. Without segments the walk stays empty, the
  // vowel check passes unmeasured and the enrollment takes no part in choosing the shortest
  // pronunciation.
  if (phones != nullptr) {
    if (const int rc = walkPhones(c, *phones, &walk); rc != 0) return rc;
    out->hasPronunciation = true;
    out->pronunciation = walk.pronunciation;
    judge(slot(r, ADAPT_CHECK_VOWEL_DURATION), walk.vowelMs, true);
    traceCheck(c.adapt, "\tVOWEL DUR: %f compare with %f : pass = %d\n", slot(r, ADAPT_CHECK_VOWEL_DURATION),
               walk.vowelMs);
  } else {
    passUnmeasured(slot(r, ADAPT_CHECK_VOWEL_DURATION));
  }

  AdaptCheckField* spot = slot(r, ADAPT_CHECK_SPOT);
  if (spot != nullptr) {
    // From level 1 on, the duration score is judged for recogniser type 1 only; other types then
    // report their threshold as the value and pass. At level 0 it is judged for all types.
    const bool byThreshold = c.level >= 1 && c.recog->recogType != 1;
    const double value = byThreshold ? ratio(spot->numerator, spot->denominator) : stats->durScore;
    if (byThreshold) {
      passUnmeasured(spot);
    } else {
      judge(spot, value, true);
    }
    if (traces(c.adapt))
      std::printf("\tSPOT: %.0f (%d+0) compare with %.0f : pass = %d\n", value, stats->durScore,
                  ratio(spot->numerator, spot->denominator), int{spot->pass});
  }

  AdaptCheckField* repetition = slot(r, ADAPT_CHECK_REPETITION);
  if (c.level >= 1) {
    passUnmeasured(repetition);
  } else if (repetition != nullptr) {
    // Repetition is measured for recogniser type 2. Other types, and phrases without a listed
    // phone, are judged as 0, which passes any threshold that is not negative.
    const double value = c.recog->recogType == 2 && walk.repetitionPhones > 0
                             ? static_cast<double>(walk.repeats) / walk.repetitionPhones
                             : 0.0;
    judge(repetition, value, false);
    if (traces(c.adapt))
      std::printf("REPETITION of enroll %d: %f compare with %f : pass = %d\n", e.id, value,
                  ratio(repetition->numerator, repetition->denominator), int{repetition->pass});
  }
  // Set after every step has succeeded, so an enrollment whose checks stopped on an error is not
  // marked by this pass. It changes the caller's enrollment data, not the result.
  stats->flags = static_cast<uint16_t>(stats->flags | kStatsChecked);
  return 0;
}

// Every check of every enrollment passes with value, A and B 1; quality and threshold 0.
AdaptEnrollmentCheck* allPassResult(const AdaptTriggerUser& user, const AdaptTriggerEnrollSettings& s) {
  AdaptEnrollmentCheck* r = newResult(user, s);
  for (uint32_t i = 0; i < r->enrollmentCount; ++i)
    for (uint16_t k = 0; k < r->enrollments[i].checkCount; ++k) r->enrollments[i].checks[k] = AdaptCheckField{1, 1, 1, 1};
  return r;
}

// The order matters: a first search without context, then the in-context processing, then a second
// search with context if setting 14 asks for it. The first non-zero return code ends the pass and
// goes back to the caller unchanged.
int runRecognitionPass(CheckContext& c, AdaptTriggerUser* user, const AdaptUdtRecognition* recognition) {
  if (recognition == nullptr || recognition->findBP == nullptr || recognition->processEnrollInContext == nullptr) {
    adaptError(c.adapt, kNoRecognitionPass);
    return ADAPT_ERROR_INTERNAL;
  }
  if (const int rc = recognition->findBP(c.adapt, c.task, user, 0); rc != 0) return rc;
  if (const int rc = recognition->processEnrollInContext(c.adapt, c.task, user); rc != 0) return rc;
  if (c.settings->valueCount >= 15 && enrollParam(*c.settings, 14, 0) != 0) {
    if (const int rc = recognition->findBP(c.adapt, c.task, user, 1); rc != 0) return rc;
  }
  if (traces(c.adapt) && user->enrollmentCount > 0 && user->enrollments[0].statsCount > 0 &&
      user->enrollments[0].stats->bestPronunciation != nullptr)
    std::printf("BEST PRONUNCIATION : %s\n", user->enrollments[0].stats->bestPronunciation);
  return 0;
}

// The phone-score terms K and W of the recogniser.
void phoneScoreTerms(CheckContext& c) {
  const AdaptRecog& recog = *c.recog;
  if (recog.recogType == 2) {
    const double p3 = recog.phoneParamCount > 3 && recog.phoneParams != nullptr ? recog.phoneParams[3] : 0.0;
    // Rounds to a 32nd first and then down to a whole number. A parameter of 20 gives -73.68,
    // which rounds to -74; -74 / 32 is -2.31, so K becomes -3.
    c.k = std::floor(std::floor(p3 * 32.0 * -11.512925464970229 / 100.0 + 0.5) / 32.0);
    c.w = 0;
    return;
  }
  c.k = 0.0;
  c.w = kNoScore;
  // For the other recogniser types K is the first model's garbage score and W the lowest entry
  // score. Without a search model K stays 0 and nothing is taken off the first phone.
  const SearchModel* m = recog.searchCount > 0 ? recog.searchModel : nullptr;
  if (m == nullptr) return;
  if (m->modelCount > 0 && m->models != nullptr) c.k = m->models[0].garbageScore;
  if (m->entryScoreCount > 0 && m->entryScores != nullptr)
    c.w = *std::min_element(m->entryScores, m->entryScores + m->entryScoreCount);
}

bool anyCheckFails(const AdaptEnrollmentCheck& r) {
  for (uint32_t i = 0; i < r.enrollmentCount; ++i) {
    const AdaptEnrollmentCheckEnroll& e = r.enrollments[i];
    // A threshold table may hold more entries than there are known checks. Nothing judges those
    // extra entries, so they stay failed from newResult() and must not count here.
    for (int k = 0; k < std::min<int>(e.checkCount, ADAPT_CHECK_COUNT); ++k)
      if (e.checks[k].pass == 0) return true;
  }
  return false;
}

// (v clamped to [low, high] - low) / (high - low) x 4.
float mapFeature(double v, int32_t low, int32_t high) {
  // With low 0 and high 200, 50 maps to 1.0 and anything from 200 up to 4.0. Equal bounds are
  // spread by one to avoid dividing by zero.
  if (high == low) high = low + 1;
  v = std::max(v, static_cast<double>(low));
  v = std::min(v, static_cast<double>(high));
  return static_cast<float>((v - low) / (static_cast<double>(high) - low) * 4.0);
}

}  // namespace

extern "C" {

// In 1/4096 dB, so 10 dB comes back as 40960. Each call builds the scale anew and, for modfeature,
// queries the pipeline again; loops over frames should hold an EnergyScale instead.
int32_t frameEnergyDb(int16_t value, int featureType, AdaptFeatureOb* features) {
  return static_cast<int32_t>(energyScaleOf(featureType, features).db(value) * 4096.0);
}

int isInList(AdaptObject* adapt, const char* list, uint32_t listLength, const char* name, int* found) {
  if (found != nullptr) *found = 0;
  // A null list of length 0 is a valid empty list: the name is not found and no error is raised.
  // Any other combination of a missing list and length is an argument error.
  if (found != nullptr && name != nullptr && list == nullptr && listLength == 0) return 0;
  if (found == nullptr || name == nullptr || list == nullptr || listLength == 0) {
    adaptError(adapt, kListNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  // The name is compared up to its first ':' and must equal a whole item, with case respected.
  // "aa:1" is found in "aa bb", "a" is not.
  const std::string_view wanted(name, std::strcspn(name, ":"));
  // The list may end at a zero byte before listLength or have no terminator at all; strnlen()
  // covers both.
  const std::string_view text(list, strnlen(list, listLength));
  for (const std::string& item : splitSpaces(text)) {
    if (item == wanted) {
      *found = 1;
      break;
    }
  }
  return 0;
}

// Tries every allowed gap inside the phrase and keeps the one with the lowest mean power relative
// to the rest of the phrase. It reports where that gap lies, in ms from the start of the
// recording, how far it is below the speech and how far above the background. Judging those
// numbers is left to checkEnrollment().
int findSilence(AdaptObject* adapt, int featureType, const AdaptTriggerEnrollData* enrollment, int32_t* gapBeginMs,
                float framePeriodMs, int32_t* gapEndMs, float* gapSpeechSnr, float* gapSilSnr,
                AdaptFeatureOb* features) {
  // Writing the period test as a negated comparison also rejects NaN, for which "<= 0" would be
  // false.
  if (enrollment == nullptr || gapBeginMs == nullptr || gapEndMs == nullptr || gapSpeechSnr == nullptr ||
      gapSilSnr == nullptr || !(framePeriodMs > 0.0f)) {
    adaptError(adapt, kSilenceNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  const AdaptTriggerEnrollStats* stats = statsOf(*enrollment);
  const AdaptTriggerFeat* feat = enrollment->featureSetCount > 0 ? enrollment->featureSets : nullptr;
  if (stats == nullptr || feat == nullptr || feat->energy == nullptr || feat->energyCount == 0) {
    adaptError(adapt, kSilenceNoFrames);
    return ADAPT_ERROR_ARGUMENT;
  }
  *gapBeginMs = *gapEndMs = 0;
  const int64_t frames = std::min<int64_t>(feat->frameCount, feat->energyCount);
  const int64_t b = stats->energyBegin;
  const int64_t e = std::min<int64_t>(stats->energyEnd, frames);
  // The phrase starts after the last frame. The fixed pair makes checkEnrollment() see a quotient
  // of 100.
  if (frames < b) {
    *gapSpeechSnr = 100.0f;
    *gapSilSnr = 1.0f;
    return 0;
  }
  const EnergyScale scale = energyScaleOf(featureType, features);
  const double T = framePeriodMs;
  std::vector<double> power(static_cast<size_t>(frames));
  // Powers rather than dB are summed, because the means compared below are means of energy.
  for (int64_t k = 0; k < frames; ++k) power[k] = std::pow(10.0, scale.dbQ12(feat->energy[k]) / 10.0);
  // Prefix sums: the sum over [x, y) is sums[y] - sums[x].
  std::vector<double> sums(power.size() + 1, 0.0);
  for (size_t k = 0; k < power.size(); ++k) sums[k + 1] = sums[k] + power[k];
  auto sum = [&](int64_t x, int64_t y) { return y > x ? sums[y] - sums[x] : 0.0; };

  const bool inContext = (stats->flags & kStatsInContext) != 0;
  // Background is the mean power outside the phrase, both before and after it. For an in-context
  // enrollment the frames after the phrase are left out.
  double background = sum(0, std::max<int64_t>(b, 0));
  int64_t backgroundFrames = std::max<int64_t>(b, 0);
  if (!inContext && e < frames) {
    background += sum(std::max<int64_t>(e, 0), frames);
    backgroundFrames += frames - std::max<int64_t>(e, 0);
  }
  if (backgroundFrames > 0) background /= static_cast<double>(backgroundFrames);

  if (traces(adapt))
    std::printf("computing within-word silence: beginframe = %d, endframe = %d\n", static_cast<int>(b),
                static_cast<int>(e));
  // Keeps at least 75 ms of the phrase on either side of a gap, so that its quiet onset or ending
  // is not taken for a pause. With 15 ms frames that is 5 frames.
  const int64_t w = static_cast<int64_t>(std::floor(75.0 / T));
  if (w >= e) return ADAPT_ERROR_NO_GAP_SEARCH;
  const double phrase = sum(b, e);
  const int64_t minOutside = static_cast<int64_t>(std::floor(105.0 / T));
  double best = 1e18, bestInsidePerFrame = 0.0;
  bool found = false;
  for (int64_t l = b + w; l < e - w - 1; ++l) {
    for (int64_t f = l + 1; f <= e - w - 1; ++f) {
      const int64_t gapFrames = f - l;
      const int64_t n = (e - b) - gapFrames;
      // A gap must last at least 180 ms and leave more than 105 ms of phrase. With 15 ms frames
      // and a 60-frame phrase, gaps of 12 to 52 frames qualify.
      if (n <= minOutside || gapFrames * T < 180.0) continue;
      const double outside = sum(b, l) + sum(f, e - 1);
      if (!(outside > 0.0)) continue;
      // Differences of prefix sums can fall slightly below zero through rounding, and a negative
      // power would win every comparison.
      const double inside = std::max(phrase - outside, 0.0);
      const double r = (inside / gapFrames) / (outside / n);
      // The strict comparison keeps the first of equally good gaps, which is the one that starts
      // earliest and, for that start, is shortest.
      if (r < best) {
        best = r;
        bestInsidePerFrame = inside / gapFrames;
        *gapBeginMs = static_cast<int32_t>(l * T);
        *gapEndMs = static_cast<int32_t>(f * T);
        found = true;
        if (traces(adapt))
          std::printf("endsEng=%f, middleEng=%f, endsDur=%d, middleDur=%d, minSnr=%f\n", outside, inside,
                      static_cast<int>(n), static_cast<int>(gapFrames), r);
      }
    }
  }
  *gapSpeechSnr = static_cast<float>(-10.0 * std::log10(std::max(best, 1e-20)));
  *gapSilSnr = 0.0f;
  // If no gap qualified, best is still 1e18, the speech value comes out as -180 and the second
  // value stays 0, which callers read as "no gap". A best ratio of 0.01 would give a speech value
  // of 20 dB.
  if (found) {
    // The floor of 0.01 covers a recording without background frames. A gap quieter than the
    // background is reported as 1 rather than a negative value, so the caller's quotient keeps its
    // sign.
    const double db = 10.0 * std::log10(bestInsidePerFrame / std::max(background, 0.01));
    *gapSilSnr = static_cast<float>(db < 0.0 ? 1.0 : db);
  }
  if (traces(adapt)) std::printf("gapSpeechSNR = %f, gapSilSNR = %f\n", *gapSpeechSnr, *gapSilSnr);
  return 0;
}

// Scores how distinctive a phrase is, from 0 to 4096 for 0 to 1, using the pronunciation's phones
// and the mean phrase duration over the user's enrollments. An empty pronunciation is not an error
// and scores 0.
int phraseQuality(AdaptObject* adapt, float framePeriodMs, const AdaptTask* task, const AdaptTriggerUser* user,
                  const char* pronunciation, uint16_t* quality) {
  if (quality == nullptr) {
    adaptError(adapt, "called phraseQuality() with NULL pointer(s)");
    return ADAPT_ERROR_ARGUMENT;
  }
  *quality = 0;
  if (pronunciation == nullptr || pronunciation[0] == '\0') return 0;
  const AdaptTriggerEnrollSettings* s =
      task != nullptr && task->enrollSettingsCount > 0 ? task->enrollSettings : nullptr;
  int phones = 0, vowels = 0, syllables = 0;
  std::vector<std::string> distinct;
  bool previousVowel = false;
  for (const std::string& token : splitSpaces(pronunciation)) {
    const std::string phone = basePhone(token, true);
    ++phones;
    const bool vowel = s != nullptr && inList(s->vowels, s->vowelsLength, phone);
    if (vowel) {
      ++vowels;
      if (std::find(distinct.begin(), distinct.end(), phone) == distinct.end()) distinct.push_back(phone);
      // Adjacent vowels share one syllable. With a and i as vowels, "b a i n a" has 3 vowels, 2
      // distinct ones and 2 syllables.
      if (!previousVowel) ++syllables;
    }
    previousVowel = vowel;
  }
  if (phones == 0) return 0;
  double durationMs = 0.0;
  int enrollments = 0;
  if (user != nullptr && user->enrollments != nullptr) {
    for (uint32_t i = 0; i < user->enrollmentCount; ++i) {
      const AdaptTriggerEnrollStats* st = statsOf(user->enrollments[i]);
      // Enrollments without statistics count neither in the sum nor in the divisor of the mean
      // duration.
      if (st == nullptr) continue;
      durationMs += (static_cast<double>(st->phraseEnd) - st->phraseBegin) * framePeriodMs;
      ++enrollments;
    }
  }
  if (enrollments > 0) durationMs /= enrollments;
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  // Each term is clamped to 0..1 and is full at 11 phones, 6 vowels, 4 distinct vowels, 5
  // syllables and 1150 ms respectively.
  const double phoneScore = unit((phones - 1) / 10.0);
  const double vowelScore = unit((vowels - 1) / 5.0);
  const double distinctScore = unit((static_cast<double>(distinct.size()) - 1) / 3.0);
  const double syllableScore = unit((syllables - 1) * 0.25);
  const double durationScore = unit((durationMs - 250.0) / 900.0);
  // The weights add up to 1, and the vowel count has weight 0, so it shows up in the trace alone.
  // For example, 6 phones, 2 distinct vowels, 3 syllables and 700 ms give 0.05 + 0.1 + 0.2 + 0.1 =
  // 0.45, stored as 1843.
  const double q = 0.1 * phoneScore + 0.0 * vowelScore + 0.3 * distinctScore + 0.4 * syllableScore + 0.2 * durationScore;
  if (traces(adapt)) {
    std::printf("QUALITY = %f = (%.2f * %.2f) + (%.2f * %.2f) + ", q, 0.1, phoneScore, 0.0, vowelScore);
    std::printf("(%.2f * %.2f) + (%.2f * %.2f) + (%.2f * %.2f)\n", 0.3, distinctScore, 0.4, syllableScore, 0.2,
                durationScore);
  }
  *quality = static_cast<uint16_t>(q * 4096.0);
  return 0;
}

// A second opinion on a failing result: the net may turn the whole result into a pass, but it does
// not fail anything that passed. It has to run after all checks, the recording variance and the
// quality are in place, since they are its inputs.
int enrollCheckModel(AdaptObject* adapt, const AdaptTask* task, const AdaptTriggerUser* user,
                     AdaptEnrollmentCheck* result) {
  (void)user;
  if (task == nullptr || result == nullptr) {
    adaptError(adapt, kCheckNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  const AdaptEnrollCheckObC* check = task->enrollCheckCount > 0 ? task->enrollCheck : nullptr;
  if (check == nullptr || check->netCount == 0 || check->nets == nullptr) return 0;
  if (!(result->quality < result->threshold || anyCheckFails(*result))) return 0;

  // Three entries {unused, unused, low, high} per check in this order (minimum, maximum and
  // mean over the enrollments), then one for the phrase quality.
  static constexpr int kOrder[ADAPT_CHECK_COUNT] = {6, 11, 4, 7, 2, 3, 8, 5, 0, 1, 9, 10};
  // Twelve checks with three statistics each, plus the quality, make 37 entries of four numbers,
  // so the table must hold at least 148.
  constexpr uint32_t kEntries = 3 * ADAPT_CHECK_COUNT + 1;
  std::vector<float> features;
  uint32_t expected = 0;
  const bool enough = check->params != nullptr && check->paramCount >= 4 * kEntries;
  for (int i = 0; i < ADAPT_CHECK_COUNT && enough; ++i) {
    const int position = kOrder[i];
    std::vector<double> values;
    for (uint32_t e = 0; e < result->enrollmentCount; ++e) {
      const AdaptEnrollmentCheckEnroll& r = result->enrollments[e];
      if (position >= r.checkCount) continue;
      double v = ratio(r.checks[position].value, r.checks[position].denominator);
      // Silences beyond 210 ms, and below an SNR beyond 60 dB, are cut before the statistics, so
      // one extreme recording cannot pull the mean far.
      if (position == ADAPT_CHECK_SILENCE_BEGIN || position == ADAPT_CHECK_SILENCE_END) v = std::min(v, 210.0);
      if (position == ADAPT_CHECK_SNR) v = std::min(v, 60.0);
      values.push_back(v);
    }
    double low = 0.0, high = 0.0, mean = 0.0;
    if (!values.empty()) {
      low = *std::min_element(values.begin(), values.end());
      high = *std::max_element(values.begin(), values.end());
      for (double v : values) mean += v;
      mean /= static_cast<double>(values.size());
    }
    const double statistic[3] = {low, high, mean};
    for (int j = 0; j < 3; ++j) {
      const int32_t* entry = check->params + 4 * (3 * i + j);
      // A range of 0 to 0 switches the statistic off: it is neither fed to the net nor expected.
      if (entry[2] == 0 && entry[3] == 0) continue;
      ++expected;
      features.push_back(mapFeature(statistic[j], entry[2], entry[3]));
    }
  }
  if (enough) {
    const int32_t* entry = check->params + 4 * (kEntries - 1);
    if (entry[2] != 0 || entry[3] != 0) ++expected;
    // The quality goes back from 1/4096 units to 0..1 before mapping, so 1843 enters as about
    // 0.45. It must be added last to match the table's order.
    features.push_back(mapFeature(result->quality / 4096.0, entry[2], entry[3]));
  }
  DnnNet* net = enough ? dnnInitF(check->nets) : nullptr;
  uint32_t inputs = 0;
  if (net != nullptr) {
    const uint8_t* kinds = nullptr;
    dnnGetLayerKinds(net, &kinds);
    // If the first layer's kind has its top bit set, one of the net's inputs is not counted as a
    // feature.
    inputs = dnnNumInputs(net) - ((kinds[0] & 0x80) != 0 ? 1 : 0);
  }
  // The net reads exactly its inputs: a table that builds another count is refused.
  if (!enough || features.size() != expected || net == nullptr || inputs != features.size() ||
      dnnNumOutputs(net) < 2) {
    const uint32_t wanted = features.size() != expected || net == nullptr ? expected : inputs;
    std::printf("found %d, expected %d\n", static_cast<int>(features.size()), static_cast<int>(wanted));
    dnnFree(net);
    adaptError(adapt, kCheckNetFeatures);
    return ADAPT_ERROR_INTERNAL;
  }
  std::vector<float> outputs(dnnNumOutputs(net));
  DnnVector in{1, features.data()}, out{1, outputs.data()};
  const int rc = dnnThink(net, &in, &out, nullptr);
  dnnFree(net);
  if (rc != 0) {
    adaptError(adapt, kCheckNetFeatures);
    return ADAPT_ERROR_INTERNAL;
  }
  // The first output has to be strictly greater to overrule the checks; on a tie the failing
  // verdict stands. The measured values stay as they were, and only the pass flags and the quality
  // change.
  if (outputs[0] > outputs[1]) {
    for (uint32_t e = 0; e < result->enrollmentCount; ++e)
      for (uint16_t k = 0; k < result->enrollments[e].checkCount; ++k) result->enrollments[e].checks[k].pass = 1;
    result->quality = 4096;
  }
  return 0;
}

// Releases what newResult() allocated, innermost blocks first, because the check arrays are
// reached through the enrollment array. Null is accepted, and callers of the check functions own
// the result and release it here.
void enrollmentCheckFree(AdaptEnrollmentCheck* result) {
  if (result == nullptr) return;
  for (uint32_t i = 0; i < result->enrollmentCount && result->enrollments != nullptr; ++i)
    memFree(result->enrollments[i].checks);
  memFree(result->enrollments);
  memFree(result);
}

int enrollmentCheckTriggerWith(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, int32_t level,
                               const AdaptUdtRecognition* recognition, AdaptEnrollmentCheck** result) {
  // Cleared before anything can fail, so after an error the caller does not hold a stale result.
  if (result != nullptr) *result = nullptr;
  if (adapt == nullptr || user == nullptr || task == nullptr || result == nullptr || task->recogCount == 0 ||
      task->recogs == nullptr || task->enrollSettingsCount == 0 || task->enrollSettings == nullptr) {
    adaptError(adapt, kCheckNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  AdaptTriggerEnrollSettings& settings = *task->enrollSettings;
  if (settings.thresholdCount > 0 && (settings.numerators == nullptr || settings.denominators == nullptr)) {
    adaptError(adapt, kCheckNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  // Comes before the enrollment test, so these levels give a result even for a user with no
  // enrollments.
  if (level >= ADAPT_CHECK_LEVEL_ALL_PASS) {
    *result = allPassResult(*user, settings);
    return 0;
  }
  // Reports the problem but returns 0 with a null result, so callers have to test the pointer as
  // well as the return code.
  if (user->enrollmentCount == 0 || user->enrollments == nullptr || user->internal != 0) {
    adaptError(adapt, kNoEnrollments);
    return 0;
  }
  CheckContext c{adapt, task, task->recogs, &settings, nullptr, {}, 0.0, std::max(level, 0), 0.0, kNoScore,
                 enrollParam(settings, 7, 10)};
  // Must finish before any statistics are read below. Being limited to level 0 and recogniser type
  // 2 is what lets the quick check pass no recognition table.
  if (c.level == 0 && c.recog->recogType == 2) {
    if (const int rc = runRecognitionPass(c, user, recognition); rc != 0) return rc;
  }
  c.features = c.recog->featureCount > 0 ? c.recog->features : nullptr;
  if (c.features == nullptr || c.features->kind == ADAPT_FEATURES_NONE || c.features->framePeriodQ9 <= 0) {
    adaptError(adapt, kUnknownFeatureType);
    return ADAPT_ERROR_TASK_TYPE;
  }
  // The period is kept in 1/512 ms: 5120 is 10 ms.
  c.periodMs = c.features->framePeriodQ9 / 512.0;
  c.scale = energyScaleOf(c.features->kind, c.features);
  phoneScoreTerms(c);

  AdaptEnrollmentCheck* r = newResult(*user, settings);
  std::vector<int32_t> stored(user->enrollmentCount, 0);
  double best = 0.0;
  bool haveBest = false;
  std::string shortest;
  bool haveShortest = false;
  for (uint32_t i = 0; i < user->enrollmentCount; ++i) {
    AdaptTriggerEnrollData& e = user->enrollments[i];
    // A recording its user set aside keeps every check failed; only its rec-variance is judged.
    if (static_cast<int16_t>(e.value1) <= 0) continue;
    EnrollmentOutcome outcome;
    if (const int rc = checkEnrollment(c, e, r->enrollments[i], &outcome); rc != 0) {
      enrollmentCheckFree(r);
      return rc;
    }
    stored[i] = outcome.recVarianceStored;
    if (outcome.hasAverage && (!haveBest || outcome.average > best)) best = outcome.average, haveBest = true;
    // Shortest by length of text, not by number of phones; on a tie the earlier enrollment wins.
    if (outcome.hasPronunciation && (!haveShortest || outcome.pronunciation.size() < shortest.size()))
      shortest = outcome.pronunciation, haveShortest = true;
  }
  // Needs its own loop, because the best average is known only after all enrollments have been
  // checked. Each one is judged by how far its average falls below the best.
  for (uint32_t i = 0; i < user->enrollmentCount; ++i) {
    AdaptCheckField* f = slot(r->enrollments[i], ADAPT_CHECK_REC_VARIANCE);
    if (f == nullptr) continue;
    // With B = 100, averages of -2 and -5 are stored as -199 and -499, so the second recording
    // gets 300, or 3.0. The 64-bit difference is clamped, as two saturated values could overflow
    // 32 bits.
    f->value = static_cast<int32_t>(std::clamp<int64_t>(int64_t{storedValue(best, f->denominator)} - stored[i],
                                                        INT32_MIN, INT32_MAX));
    f->pass = ratio(f->value, f->denominator) <= ratio(f->numerator, f->denominator) ? 1 : 0;
    if (traces(adapt))
      std::printf("RECORDING VARIANCE of enroll %d: %f compare with %f : pass = %d\n", user->enrollments[i].id,
                  ratio(f->value, f->denominator), ratio(f->numerator, f->denominator), int{f->pass});
  }
  r->threshold = settings.phraseQuality;
  if (c.level == 0) {
    if (traces(adapt)) std::printf("SHORTEST PRONUNCIATION: '%s'\n", shortest.c_str());
    int rc = phraseQuality(adapt, static_cast<float>(c.periodMs), task, user, shortest.c_str(), &r->quality);
    // Runs after phraseQuality(), because both its decision to run and its last input use the
    // quality just written.
    if (rc == 0) rc = enrollCheckModel(adapt, task, user, r);
    if (rc != 0) {
      enrollmentCheckFree(r);
      return rc;
    }
  } else {
    // Without a measured quality the threshold itself is reported, so the quality does not count
    // as below it.
    r->quality = settings.phraseQuality;
  }
  *result = r;
  return 0;
}

// The library's own recognition pass: the best-pronunciation search over the task's first
// recogniser and its enrollment settings.
static int taskFindBP(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, int includeContext) {
  if (task == nullptr || task->recogCount == 0 || task->recogs == nullptr || task->enrollSettings == nullptr)
    return ADAPT_ERROR_ARGUMENT;
  return findBP(adapt, task->enrollSettings, task->recogs, user, includeContext);
}
static int taskProcessEnrollInContext(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user) {
  if (task == nullptr || task->recogCount == 0 || task->recogs == nullptr || task->enrollSettings == nullptr)
    return ADAPT_ERROR_ARGUMENT;
  return processEnrollInContext(adapt, task->enrollSettings, task->recogs, user);
}
// Both public entry points pass the library's own functions to their "With" variants, which accept
// any others with the same signature.
static const AdaptUdtRecognition kUdtRecognition = {taskFindBP, taskProcessEnrollInContext};
// The library's own enrollment pipeline.
static const AdaptAddEnrollmentFn kAddEnrollment = addTriggerEnrollment;

int enrollmentCheckTrigger(AdaptObject* adapt, AdaptTask* task, AdaptTriggerUser* user, int32_t level,
                           AdaptEnrollmentCheck** result) {
  return enrollmentCheckTriggerWith(adapt, task, user, level, &kUdtRecognition, result);
}

// Checks one recording without adding it to a user: it builds a temporary enrollment, runs the
// ordinary checks on it at level 1 or above and frees it again. The result holds copies of the
// measures and thresholds, so it outlives the temporary data and belongs to the caller.
int enrollmentQuickCheckTriggerWith(AdaptObject* adapt, AdaptTask* task, const int16_t* samples, uint32_t count,
                                    uint32_t sampleRate, int32_t quickCheck, AdaptAddEnrollmentFn addEnrollment,
                                    AdaptEnrollmentCheck** result) {
  if (result != nullptr) *result = nullptr;
  if (adapt == nullptr || task == nullptr || samples == nullptr || result == nullptr || task->recogCount == 0 ||
      task->recogs == nullptr || task->enrollSettingsCount == 0 || task->enrollSettings == nullptr) {
    adaptError(adapt, kQuickNull);
    return ADAPT_ERROR_ARGUMENT;
  }
  if (sampleRate == 0) {
    adaptError(adapt, "enrollmentQuickCheckTrigger(): invalid sampling freq.");
    return ADAPT_ERROR_ENROLLMENT_ID;
  }
  if (quickCheck < 0) {
    adaptError(adapt, "enrollmentQuickCheckTrigger(): quickCheck must be >= 0");
    return ADAPT_ERROR_ENROLLMENT_ID;
  }
  AdaptRecog* recog = task->recogs;
  const AdaptFeatureOb* features = recog->featureCount > 0 ? recog->features : nullptr;
  if (features == nullptr || features->kind == ADAPT_FEATURES_NONE) {
    adaptError(adapt, "unknown feature type");
    return ADAPT_ERROR_INTERNAL;
  }
  // Rates are kept in 1/512 Hz: 8192000 is 16000 Hz. A higher input rate is converted down; a
  // lower one is refused.
  const auto taskRate = static_cast<uint32_t>(features->sampleRateQ9 / 512);
  if (sampleRate < taskRate) {
    adaptError(adapt, "enrollmentQuickCheckTrigger(): can't up-sample waveform");
    return 2;
  }
  if (addEnrollment == nullptr) {
    adaptError(adapt, "enrollmentQuickCheckTrigger(): no enrollment pipeline");
    return ADAPT_ERROR_INTERNAL;
  }
  CntrWave* converted = nullptr;
  if (sampleRate != taskRate) {
    float rate = static_cast<float>(sampleRate);
    // Wraps the caller's samples without copying them, and points to the local rate, so both must
    // stay alive during the conversion.
    CntrWave source{count, const_cast<int16_t*>(samples), 1, &rate};
    converted = resampleWave(adapt, &source, static_cast<int32_t>(taskRate));
    if (converted == nullptr) return ADAPT_ERROR_INTERNAL;
    // From here on the samples belong to the converted wave, which therefore must not be freed
    // until the enrollment has been processed.
    samples = converted->samples;
    count = converted->sampleCount;
  }
  // A UDT task reads the zero byte after the marker as "take the energy end points".
  unsigned char marker[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};
  AdaptTriggerEnrollInput input{};
  input.id = -1;
  input.sampleCount = count;
  input.samples = const_cast<int16_t*>(samples);
  input.sampleRate = static_cast<uint16_t>(std::min<uint32_t>(taskRate, 65535));
  input.score = INT32_MIN;
  input.time = -1;
  input.reserved = marker;
  auto* entry = static_cast<AdaptTriggerEnrollData*>(memAlloc(sizeof(AdaptTriggerEnrollData)));
  // Zeroing matters for the cleanup below, which runs even when the pipeline failed and left the
  // entry partly filled.
  std::memset(entry, 0, sizeof(AdaptTriggerEnrollData));
  // A value of 0 or less would mark the recording as set aside, and enrollmentCheckTriggerWith()
  // would then skip it with its checks failed.
  entry->value1 = 1;
  AdaptTriggerUser user{};
  user.used = 1;
  user.enrollmentCount = 1;
  user.enrollments = entry;

  AdaptTriggerEnrollSettings& settings = *task->enrollSettings;
  // The noise waves are hidden from the pipeline for this one call and restored whatever it
  // returns. The settings belong to the task, so the task must not be used from another thread
  // meanwhile.
  const uint32_t noiseWaves = settings.noiseWaveCount;
  settings.noiseWaveCount = 0;
  int rc = addEnrollment(adapt, ADAPT_TASK_TRIG, task, recog, &settings, &input, entry);
  settings.noiseWaveCount = noiseWaves;
  // Level 1 and up runs no recognition pass.
  const int32_t level = std::min(quickCheck, 3) + 1;
  if (rc == 0) rc = enrollmentCheckTriggerWith(adapt, task, &user, level, nullptr, result);

  const Cntr_Def* def = nullptr;
  wweAdaptInstall();
  // Frees what the entry refers to by way of its container definition, which is looked up after
  // wweAdaptInstall(). The entry's own block is released separately afterwards, so this order must
  // be kept.
  if (Cntr_DefFind(nullptr, "adapt/adaptTriggerEnrollInternalData2", &def) == 0) Cntr_Free(nullptr, def, entry);
  memFree(entry);
  if (converted != nullptr) {
    memFree(converted->samples);
    memFree(converted->values);
    memFree(converted);
  }
  return rc;
}

int enrollmentQuickCheckTrigger(AdaptObject* adapt, AdaptTask* task, const int16_t* samples, uint32_t count,
                                uint32_t sampleRate, int32_t quickCheck, AdaptEnrollmentCheck** result) {
  return enrollmentQuickCheckTriggerWith(adapt, task, samples, count, sampleRate, quickCheck, kAddEnrollment, result);
}

}  // extern "C"
