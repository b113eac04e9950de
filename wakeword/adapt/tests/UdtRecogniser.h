// A user-defined-trigger recogniser around a names object and a deep net, for the tests and
// benchmarks of the best-pronunciation choice: 10 ms frames of `dimension` values, phoneme
// parameters that make the word searches meaningful, and enrollment settings with a vowel list.
#ifndef WWE_ADAPT_TESTS_UDT_RECOGNISER_H
#define WWE_ADAPT_TESTS_UDT_RECOGNISER_H

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_records.h"

struct UdtRecogniser {
  AdaptAcousticModel model{};
  AdaptFeatureOb features{};
  // p0 the phoneme-recognition beam (10^-5); p1 and p2 short and long penalties (e^-10 a frame); p3 garbage (a bonus of 100/100 x
  // ln(10^-5)/32 nats a frame inside the word); p4 duration weight.
  uint32_t params[5] = {static_cast<uint32_t>(-2560), static_cast<uint32_t>(-320), static_cast<uint32_t>(-320), 100, 0};
  AdaptRecog recog{};
  std::vector<int32_t> enrollValues = std::vector<int32_t>(19, 0);
  std::string vowels, pauses;
  AdaptTriggerEnrollSettings settings{};

  // The names and the net stay the caller's and must outlive the recogniser.
  UdtRecogniser(struct Names* names, struct DnnCC* net, int16_t dimension, std::string vowelList,
                std::string pauseList = "sil")
      : vowels(std::move(vowelList)), pauses(std::move(pauseList)) {
    model.dnnCount = 1;
    model.dnn = net;
    features.kind = 2;
    features.framePeriodQ9 = 10 * 512;
    features.dimension = dimension;
    recog.recogType = 2;
    recog.acousticModelCount = 1;
    recog.acousticModels = &model;
    recog.featureCount = 1;
    recog.features = &features;
    recog.namesCount = 1;
    recog.names = names;
    recog.phoneParamCount = 5;
    recog.phoneParams = params;
    settings.valueCount = static_cast<uint32_t>(enrollValues.size());
    settings.values = enrollValues.data();
    settings.vowels = vowels.data();
    settings.pauses = pauses.data();
  }
  UdtRecogniser(const UdtRecogniser&) = delete;
  UdtRecogniser& operator=(const UdtRecogniser&) = delete;
};

#endif
