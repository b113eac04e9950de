// libFuzzer entry: post-qualification models and spots on hostile bytes. The first byte picks
// the mode: even values read the rest as a stored model of version 3, 2 or 1 (upgraded to 3);
// odd values build a model from the bytes' counts, flags and values. A model that nnPQInit
// accepts then takes frames and is asked about spots whose segment lists come from the bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

// Drives the nnPQ model code with arbitrary bytes, either unpacking a stored model or assembling
// one in local arrays. One Bytes cursor supplies the mode, the model and, through exercise, the
// frames and segment lists, so the order of the reads decides what an input means. Past the end
// the cursor yields zeros, so a short input still runs through to the end instead of reading
// outside the buffer. stored and built keep ownership of their model; exercise borrows it and
// frees only the handle it opened.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
  const uint8_t* rest(size_t* size) const {
    *size = m_size - m_at;
    return m_data + m_at;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// Built on first use and kept for the life of the process, because exercise needs the same names
// for their CRC and for nnPQInit on each input.
const Names* names() {
  static Names* shared = wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa", "bb"}));
  return shared;
}

// A level of up to 8 segments with ids, frames and scores from the bytes.
struct Level {
  std::vector<uint16_t> begins, ends, ids;
  std::vector<int32_t> scores;
  std::vector<const char*> labels;
  ResultSeglist list{};
  explicit Level(Bytes& in) {
    static const char* const kWords[] = {"A", "B", "C", nullptr};
    const uint32_t n = in.byte() % 9;
    for (uint32_t k = 0; k < n; ++k) {
      begins.push_back(in.word());
      ends.push_back(in.word());
      ids.push_back(in.word() % 40);
      scores.push_back(static_cast<int32_t>(in.word() << 16 | in.word()));
      labels.push_back(kWords[in.byte() % 4]);
    }
    // The list only borrows the vectors' storage, so its pointers are taken after the last
    // push_back; a later growth would leave them dangling, and so would outliving this Level.
    list.count = n;
    list.begins = begins.data();
    list.ends = ends.data();
    list.ids = ids.data();
    list.stateNumbers = ids.data();
    list.segmentScores = scores.data();
    list.labels = labels.data();
  }
};

void exercise(NnpqPqiC3* model, Bytes& in) {
  // A model is tied to its names by this CRC, so the value from the bytes is replaced; otherwise a
  // mismatch could hide the code behind nnPQInit.
  model->namesCRC = namesCRC(names());
  int code = 0;
  NnPQ* pq = nnPQInit(model, names(), &code);
  if (pq == nullptr) return;
  // The extra element keeps the buffer non-empty when vectorLength is 0.
  std::vector<int16_t> frame(model->vectorLength + 1);
  for (int round = 0; round < 4; ++round) {
    for (int16_t& v : frame) v = static_cast<int16_t>(in.word());
    // Counts down to 0 inclusive, so the frame is given 1 to 8 times: a byte of 10 gives k = 2 and
    // three updates.
    for (int k = in.byte() % 8; k >= 0; --k) nnPQUpdate(pq, frame.data());
    Level words(in), phones(in), states(in);
    int32_t score = 0, threshold = 0;
    nnPQDecide(pq, in.byte() & 1 ? &words.list : nullptr, &phones.list,
               in.byte() & 1 ? &states.list : nullptr, in.word(), in.word(), in.word(), &code, &score,
               &threshold);
    if (in.byte() % 5 == 0) nnPQReset(pq);
  }
  nnPQFree(pq);
}

void stored(Bytes& in) {
  static const char* const kVersions[] = {"nnpq/pqiC3", "nnpq/pqiC2", "nnpq/pqiC1"};
  const int version = in.byte() % 3;
  const Cntr_Def* def = nullptr;
  if (Cntr_DefFind(nullptr, kVersions[version], &def) != 0) return;
  size_t size = 0;
  const uint8_t* bytes = in.rest(&size);
  ptrdiff_t index = 0;
  void* data = Cntr_Unpack(nullptr, def, nullptr, bytes, size, &index);
  if (data == nullptr) return;
  NnpqPqiC3* model = nullptr;
  if (version == 0) {
    model = static_cast<NnpqPqiC3*>(data);
  } else {
    NnpqPqiC2* two = version == 1 ? static_cast<NnpqPqiC2*>(data)
                                  : nnpqConvert1to2(static_cast<NnpqPqiC1*>(data));
    model = nnpqConvert2to3Dummy(two);
    // For version 1, two is a separate conversion result and needs its own free; for version 2 it
    // is data itself, which the next two lines release. Freeing it here as well would be a double
    // free.
    if (version == 2) nnpqFree2(two);
    Cntr_Free(nullptr, def, data);
    memFree(data);
  }
  // rest did not advance the cursor, so a new one starts where unpacking stopped: with size 100
  // and index 60, the frames and segments come from the last 40 bytes.
  Bytes tail(bytes + index, size - static_cast<size_t>(index));
  exercise(model, tail);
  if (version == 0) {
    Cntr_Free(nullptr, def, model);
    memFree(model);
  } else {
    nnpqFree3(model);
  }
}

void built(Bytes& in) {
  NnpqPqiC3 model{};
  std::vector<uint32_t> limits, scales, wordOffsets, starts;
  std::vector<uint16_t> caps, offsets, thresholds;
  std::vector<char> pool = {'A', 0, 'B', 0, 'C', 0};
  model.period = in.word();
  model.moments = in.byte() % 5;
  model.featureCount = in.byte() % 64;
  model.vectorLength = in.byte() % 8;
  for (uint8_t& flag : model.flags) flag = in.byte() & 1;
  model.streamCount = in.byte() % 4;
  for (uint32_t i = 0; i < model.streamCount; ++i) {
    caps.push_back(in.word());
    limits.push_back(static_cast<uint32_t>(in.word()) << (in.byte() % 16));
  }
  const uint32_t phrases = in.byte() % 4;
  for (uint32_t p = 0; p < phrases; ++p) {
    // Records the index of the phrase's first word before its words are added. Phrases of 2, 0 and
    // 1 words give starts 0, 2, 2, so an empty phrase shares its start with the next.
    starts.push_back(static_cast<uint32_t>(wordOffsets.size()));
    // Offsets 0, 2 and 4 are the starts of the three one-letter strings in pool.
    for (uint32_t w = in.byte() % 3; w > 0; --w) wordOffsets.push_back(2 * (in.byte() % 3));
    thresholds.push_back(in.word());
  }
  const uint32_t norm = (in.byte() & 1) ? std::max<uint32_t>(phrases, 1) * model.featureCount : 0;
  for (uint32_t k = 0; k < norm; ++k) {
    scales.push_back(static_cast<uint32_t>(in.word()) << 2);
    offsets.push_back(in.word());
  }
  // One net per phrase reading up to the feature count, two outputs.
  const uint16_t inputs = static_cast<uint16_t>(in.byte() % (model.featureCount + 2) + 1);
  std::vector<uint16_t> sizes = {inputs, 2};
  std::vector<uint8_t> kinds = {0x83, 0x01};
  std::vector<uint16_t> netScales = {in.word(), in.word()};
  std::vector<int8_t> weights(2u * inputs);
  for (int8_t& w : weights) w = static_cast<int8_t>(in.byte());
  // Each net is a copy of one DnnCC, so all of them point at the same sizes, kinds, scales and
  // weights.
  std::vector<DnnCC> nets(in.byte() & 1 ? std::max<uint32_t>(phrases, 1) : 0,
                          DnnCC{2, 2, static_cast<uint32_t>(weights.size()), sizes.data(), kinds.data(),
                                netScales.data(), weights.data()});
  model.nets = nets.empty() ? nullptr : nets.data();
  model.netCount = static_cast<uint16_t>(nets.size());
  model.meanLimits = limits.data();
  model.countCaps = caps.data();
  model.scales = scales.data();
  model.offsets = offsets.data();
  model.normCount = static_cast<uint16_t>(norm);
  model.wordOffsets = wordOffsets.data();
  model.wordCount = static_cast<uint16_t>(wordOffsets.size());
  model.textPool = pool.data();
  model.poolSize = static_cast<uint32_t>(pool.size());
  model.phraseStarts = starts.data();
  model.phraseCount = static_cast<uint16_t>(phrases);
  model.thresholds = thresholds.data();
  // The model points into this function's vectors, so nothing is freed here and exercise must
  // finish with its handle before they go out of scope.
  exercise(&model, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = wweNnpqInstall() == 0;
  if (!installed || size == 0) return 0;
  Bytes in(data, size);
  if (in.byte() % 2 == 0) {
    stored(in);
  } else {
    built(in);
  }
  return 0;
}
