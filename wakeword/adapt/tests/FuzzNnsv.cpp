// Speaker-net enrollment, split and score on hostile users, parameters and nets: frame, value,
// label and dimension counts that disagree, spans beyond the frames, noise and reverb indexes
// beyond the feature sets, background counts of any size, any SV method and any base net shape.
// Each array is as long as its count says, as a stored record gives it; every call must come
// back with a code or a net, never a fault.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wakeword/adapt/tests/FuzzBytes.h"
#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

struct Set {
  std::vector<int16_t> values, phones;
};

struct Enrollment {
  std::vector<Set> sets;
  std::vector<AdaptTriggerFeat> feats;
  AdaptTriggerEnrollStats stats{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes r{data, size};
  AdaptObject* adapt = nullptr;
  if (Adapt_create(&adapt) != 0) return 0;
  adapt->verbosity = 0;

  // The base net: inputs, an optional hidden layer, outputs; any kinds, weights from the input.
  const uint32_t L = 1 + r.below(5);
  const bool hidden = r.below(4) != 0;
  std::vector<uint32_t> sizes{L + 1}, kinds{3}, bias{1};
  if (hidden) sizes.push_back(r.below(6) + 1), kinds.push_back(r.below(8)), bias.push_back(r.below(2));
  sizes.push_back(1 + r.below(8));
  kinds.push_back(r.below(2) != 0 ? 4 : r.below(8));
  bias.push_back(r.below(8) == 0 ? 1 : 0);
  DnnFC* net = dnnCreateF(static_cast<uint32_t>(sizes.size()), sizes.data(), kinds.data(), bias.data(), 5);
  if (net == nullptr) {
    Adapt_destroy(adapt);
    return 0;
  }
  for (uint32_t k = 0; k < net->weightCount && k < 64; ++k) net->weights[k] = r.take<int8_t>() / 16.0f;

  // Users: each enrollment's sets with their own frame counts, dimensions and phone lists.
  const uint32_t slotCount = r.below(4);
  std::vector<std::vector<Enrollment>> enrollments(slotCount);
  std::vector<std::vector<AdaptTriggerEnrollData>> records(slotCount);
  std::vector<AdaptTriggerUser> slots(slotCount);
  for (uint32_t s = 0; s < slotCount; ++s) {
    slots[s].used = static_cast<uint16_t>(r.below(3));
    slots[s].internal = static_cast<uint16_t>(r.below(4) == 0);
    enrollments[s].resize(r.below(4));
    for (Enrollment& e : enrollments[s]) {
      e.sets.resize(r.below(4));
      for (Set& set : e.sets) {
        set.values.resize(r.below(48));
        for (int16_t& v : set.values) v = static_cast<int16_t>(r.take<int8_t>() * 64);
        set.phones.resize(r.below(16));
        for (int16_t& p : set.phones) p = static_cast<int16_t>(static_cast<int>(r.below(4)) - 1);
      }
      for (Set& set : e.sets) {
        AdaptTriggerFeat f{};
        f.frameCount = r.below(16);
        f.dimension = static_cast<uint16_t>(r.below(4) == 0 ? r.below(8) : L);
        f.valueCount = static_cast<uint32_t>(set.values.size());
        f.values = set.values.empty() ? nullptr : set.values.data();
        f.labelCount = static_cast<uint32_t>(set.phones.size());
        f.phones = set.phones.empty() ? nullptr : set.phones.data();
        e.feats.push_back(f);
      }
      e.stats.phraseBegin = r.below(20);
      e.stats.phraseEnd = r.below(20);
      e.stats.energyBegin = r.below(20);
      e.stats.energyEnd = r.below(8) == 0 ? 0xffffffffu : r.below(20);
      AdaptTriggerEnrollData d{};
      d.featureSetCount = static_cast<uint32_t>(e.feats.size());
      d.featureSets = e.feats.empty() ? nullptr : e.feats.data();
      d.statsCount = r.below(8) == 0 ? 0 : 1;
      d.stats = d.statsCount != 0 ? &e.stats : nullptr;
      records[s].push_back(d);
    }
    slots[s].enrollmentCount = static_cast<uint32_t>(records[s].size());
    slots[s].enrollments = records[s].empty() ? nullptr : records[s].data();
  }
  AdaptTriggerUserList list{slotCount, slotCount, slots.empty() ? nullptr : slots.data()};

  // Parameters: noise indexes, reverb tables whose count may disagree, background of any size.
  AdaptParamsNnsv params{};
  std::vector<int32_t> noise(r.below(4));
  for (int32_t& n : noise) n = static_cast<int32_t>(r.below(5)) - 1;
  params.noiseIndexCount = static_cast<int32_t>(noise.size());
  params.noiseIndexes = noise.empty() ? nullptr : noise.data();
  std::vector<std::vector<int16_t>> tables(r.below(4));
  std::vector<AdaptNoisyIdxReverb> reverbs;
  for (auto& t : tables) {
    t.resize(3 * r.below(3));
    for (int16_t& v : t) v = static_cast<int16_t>(r.take<int16_t>() % 1200);
    const auto n = static_cast<uint16_t>(t.size() / 3);
    reverbs.push_back({n, t.data(), t.data() + n, t.data() + 2 * n});
  }
  params.reverbCount = static_cast<int32_t>(reverbs.size());
  params.reverbs = reverbs.empty() ? nullptr : reverbs.data();
  std::vector<int16_t> background(r.below(40));
  for (int16_t& v : background) v = static_cast<int16_t>(r.take<int8_t>() * 32);
  params.backgroundCount = static_cast<int32_t>(background.size());
  params.background = background.empty() ? nullptr : background.data();
  params.epochs = static_cast<int16_t>(r.below(3));
  params.learnRate = 50;
  params.learnRateDecay = 500;
  params.scale = static_cast<int32_t>(r.below(4000));
  const int32_t method = static_cast<int32_t>(r.below(4));
  const float fraction = r.below(2) != 0 ? -1.0f : r.below(100) / 100.0f;

  if (nnsvEnroll(adapt, &params, &list, net, fraction, 1, method, 1, nullptr, nullptr) == 0) {
    const int32_t u = static_cast<int32_t>(r.below(4)) - 1;
    if (DnnCC* pair = splitNnsv(adapt, net, u)) {
      std::vector<int16_t> frame(L, 1024);
      std::vector<int16_t*> rows(8, frame.data());
      nnsvScore(pair, rows.data(), 0, 8, r.take<int16_t>());
      dnnFreeC(pair);
    }
  }
  dnnFreeF(net);
  Adapt_destroy(adapt);
  return 0;
}
