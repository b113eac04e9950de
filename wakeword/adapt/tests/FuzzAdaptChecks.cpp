// The enrollment checks on hostile enrollments and thresholds: phrase and energy frames beyond
// the frames, per-frame lists shorter than the frame count, phone IDs beyond the names, empty
// or reversed phones, zero denominators and any level. Each array is as long as its count says,
// as a stored record gives it; a check must come back with a result or a code, never a fault.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wakeword/adapt/tests/FuzzBytes.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

// Builds a task and a user with one to three enrollments from the input bytes, then runs the
// enrollment checks and the silence search over them. The two stubs here stand in for recognition
// and context: they do nothing and return 0, so the checks work on the enrollment fields exactly
// as drawn. The records point into local vectors that are sized before any address is taken, and
// these must outlive both calls. Counts always match their arrays, while the frame positions and
// IDs inside are free to be wrong.
int noRecognition(AdaptObject*, AdaptTask*, AdaptTriggerUser*, int) { return 0; }
int noContext(AdaptObject*, AdaptTask*, AdaptTriggerUser*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The names are built on the first run and shared by all later ones, so no run frees them.
  static Names* names = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"k", "ae", "t"}));
  FuzzBytes r{data, size};
  AdaptObject* adapt = nullptr;
  if (Adapt_create(&adapt) != 0) return 0;
  adapt->verbosity = 0;

  AdaptFeatureOb features{};
  features.kind = static_cast<int16_t>(r.take<uint8_t>() % 5);  // 0 none .. 4 filter bank
  // The period is 1 to 30 in Q9 and never zero: byte 39 gives 10 * 512 = 5120, which findSilence
  // below receives as 10.0.
  features.framePeriodQ9 = 512 * (1 + r.take<uint8_t>() % 30);
  features.sampleRateQ9 = 16000 * 512;
  AdaptRecog recog{};
  recog.recogType = static_cast<uint16_t>(1 + r.take<uint8_t>() % 2);
  recog.featureCount = 1;
  recog.features = &features;
  recog.namesCount = 1;
  recog.names = names;
  std::vector<uint32_t> phoneParams(5);
  for (uint32_t& p : phoneParams) p = r.take<uint32_t>();
  recog.phoneParamCount = 5;
  recog.phoneParams = phoneParams.data();

  AdaptTriggerEnrollSettings settings{};
  std::vector<int32_t> numerators(r.take<uint8_t>() % 16), denominators(numerators.size());
  // Denominators are drawn from a single signed byte, so zero and negative values turn up often.
  for (size_t k = 0; k < numerators.size(); ++k) numerators[k] = r.take<int32_t>(), denominators[k] = r.take<int8_t>();
  settings.thresholdCount = static_cast<uint32_t>(numerators.size());
  settings.numerators = numerators.data();
  settings.denominators = denominators.data();
  std::vector<int32_t> params(16);
  for (int32_t& p : params) p = r.take<int16_t>();
  settings.valueCount = static_cast<uint32_t>(params.size());
  settings.values = params.data();
  char vowels[] = "ae";
  settings.vowels = vowels;
  // sizeof counts the terminator, so the length passed is 3 for "ae".
  settings.vowelsLength = sizeof vowels;
  settings.repetitionPhones = vowels;
  settings.repetitionPhonesLength = sizeof vowels;
  AdaptTask task{};
  task.recogCount = 1;
  task.recogs = &recog;
  task.enrollSettingsCount = 1;
  task.enrollSettings = &settings;

  // Up to three enrollments of up to 400 frames.
  const int count = 1 + r.take<uint8_t>() % 3;
  std::vector<std::vector<int16_t>> energies(count);
  std::vector<std::vector<uint16_t>> begins(count), ends(count), ids(count);
  std::vector<std::vector<int32_t>> scores(count);
  std::vector<AdaptTriggerFeat> feats(count);
  std::vector<AdaptTriggerEnrollStats> stats(count);
  std::vector<AdaptSeg> phones(count);
  std::vector<AdaptTriggerEnrollData> enrollments(count);
  for (int e = 0; e < count; ++e) {
    energies[e].resize(r.take<uint16_t>() % 400);
    for (int16_t& v : energies[e]) v = r.take<int16_t>();
    // The frame count is drawn apart from the energies, so a record can claim 450 frames and hold
    // 100 energies.
    feats[e].frameCount = r.take<uint16_t>() % 500;
    feats[e].energyCount = static_cast<uint32_t>(energies[e].size());
    feats[e].energy = energies[e].data();
    AdaptTriggerEnrollStats& s = stats[e];
    // These bounds take the full 16-bit range, so they can lie beyond the frames or have the end
    // before the begin.
    s.phraseBegin = r.take<uint16_t>(), s.phraseEnd = r.take<uint16_t>();
    s.energyBegin = r.take<uint16_t>(), s.energyEnd = r.take<uint16_t>();
    s.durScore = r.take<int32_t>();
    s.clipping[2] = r.take<uint32_t>();
    s.flags = r.take<uint8_t>() & 3;
    const int segments = r.take<uint8_t>() % 8;
    for (int j = 0; j < segments; ++j) {
      begins[e].push_back(r.take<uint16_t>());
      ends[e].push_back(r.take<uint16_t>());
      // The modulus lets through two IDs past the last unit: with 40 units, 40 and 41 can occur.
      ids[e].push_back(r.take<uint8_t>() % (names->unitCount + 2));
      scores[e].push_back(r.take<int32_t>());
    }
    // The pointers are taken only after the lists are full, since push_back may move their
    // storage. Without segments the count stays 0 and the pointer null.
    if (segments > 0) {
      phones[e] = AdaptSeg{segments, begins[e].data(), ends[e].data(), ids[e].data(), scores[e].data()};
      s.phoneSegCount = 1;
      s.phoneSegs = &phones[e];
    }
    enrollments[e] = AdaptTriggerEnrollData{e, r.take<uint16_t>(), 1, &feats[e], 1, &stats[e]};
  }
  AdaptTriggerUser user{};
  user.used = 1;
  user.enrollmentCount = static_cast<uint32_t>(count);
  user.enrollments = enrollments.data();

  const AdaptUdtRecognition recognition{noRecognition, noContext};
  AdaptEnrollmentCheck* result = nullptr;
  // The check level runs from 0 to 5. The result starts as null and is handed to the free function
  // whatever code comes back.
  enrollmentCheckTriggerWith(adapt, &task, &user, r.take<uint8_t>() % 6, &recognition, &result);
  enrollmentCheckFree(result);
  int32_t gapBegin = 0, gapEnd = 0;
  float speech = 0, silence = 0;
  // The first enrollment always exists, as the count is at least one.
  findSilence(adapt, features.kind, &enrollments[0], &gapBegin, features.framePeriodQ9 / 512.0f, &gapEnd, &speech,
              &silence, &features);
  Adapt_destroy(adapt);
  return 0;
}
