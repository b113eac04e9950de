// wwe-net-ops <command>: runs one net operation on little-endian records read from standard
// input and writes its results to standard output, for the Python references.
//   train: i32 s0 s1 s2 N epochs pairHalf trainHidden noClassWeights, f32 rate factor keep,
//          f32 weights, i32 frames (N x (s0 - 1)), i16 labels (N)
//          -> i32 epochs reached, f32 weights, f32 class weights (s2, when weighted)
//   concat: i32 mask n width, two float nets (i32 L, L sizes, L kind bytes, W, f32 W weights),
//          f32 inputs (n x width) -> i32 L, L sizes, f32 outputs (n x outputs) of the joined net
//   corr:  i32 wantInput, two char nets (i32 s0 s1 s2, i32 scales, i32 weights)
//          -> i32 result, i32 hidden source, f64 hidden and input correlation
//   pqfeatures: i32 moments c, i32 begins (c), ends (c), scores (c) -> i16 s[0..10]; records
//          follow one another until the input ends (one start for many draws)
//   pqscore: an int8 net (i32 L, L sizes, L kind bytes, scales count, scales, weights count,
//          weights), i32 F n, i16 features (n x F) -> i32 scores (n)

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/nets/wwe_nets.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

class Input {
 public:
  explicit Input(std::string bytes) : m_bytes(std::move(bytes)) {}
  template <typename T>
  T take() {
    T value{};
    if (m_at + sizeof(T) > m_bytes.size()) throw std::runtime_error("input too short");
    std::memcpy(&value, m_bytes.data() + m_at, sizeof(T));
    m_at += sizeof(T);
    return value;
  }
  template <typename T>
  std::vector<T> take(size_t count) {
    std::vector<T> values(count);
    for (auto& v : values) v = take<T>();
    return values;
  }
  bool atEnd() const { return m_at == m_bytes.size(); }

 private:
  std::string m_bytes;
  size_t m_at = 0;
};

template <typename T>
void put(const T* values, size_t count) {
  std::fwrite(values, sizeof(T), count, stdout);
}
template <typename T>
void put(T value) {
  put(&value, 1);
}

int train(Input& in) {
  const auto head = in.take<int32_t>(8);
  const auto params = in.take<float>(3);
  CnnF net{};
  for (int i = 0; i < 3; ++i) net.sizes[i] = static_cast<uint16_t>(head[i]);
  net.weightCount = static_cast<uint32_t>(head[1] * head[0] + head[2] * head[1]);
  std::vector<float> weights = in.take<float>(net.weightCount);
  net.weights = weights.data();
  const int32_t n = head[3];
  std::vector<int32_t> frames = in.take<int32_t>(size_t(n) * (head[0] - 1));
  std::vector<int16_t> labels = in.take<int16_t>(n);
  std::vector<const int32_t*> rows(n);
  for (int32_t i = 0; i < n; ++i) rows[i] = frames.data() + size_t(i) * (head[0] - 1);
  CnnTrainSet set{n, rows.data(), labels.data(), nullptr};
  const int16_t epochs = cnnFTrain(&net, head[4], &set, nullptr, params[0], params[1], params[2],
                                   nullptr, nullptr, head[5], head[6], head[7]);
  put<int32_t>(epochs);
  put(weights.data(), weights.size());
  if (set.classWeights != nullptr) put(set.classWeights, head[2]);
  memFree(set.classWeights);
  return 0;
}

struct FreeFloatModel { void operator()(DnnFC* n) const { dnnFreeF(n); } };
struct FreeHandle { void operator()(DnnNet* n) const { dnnFree(n); } };
struct FreeChar { void operator()(CnnC* n) const { cnnCFree(n); } };

std::unique_ptr<DnnFC, FreeFloatModel> floatNet(Input& in) {
  const auto layers = in.take<int32_t>();
  auto* net = wwe::dnn::newStruct<DnnFC>();
  net->layerCount = static_cast<uint16_t>(layers);
  std::vector<uint16_t> sizes, kinds;
  for (int32_t v : in.take<int32_t>(layers)) sizes.push_back(static_cast<uint16_t>(v));
  std::vector<uint8_t> kindBytes;
  for (int32_t v : in.take<int32_t>(layers)) kindBytes.push_back(static_cast<uint8_t>(v));
  const auto count = in.take<int32_t>();
  std::vector<float> weights = in.take<float>(count);
  net->sizes = wwe::dnn::copyArray(sizes.data(), sizes.size());
  net->kinds = wwe::dnn::copyArray(kindBytes.data(), kindBytes.size());
  net->weightCount = static_cast<uint32_t>(count);
  net->weights = wwe::dnn::copyArray(weights.data(), weights.size());
  return std::unique_ptr<DnnFC, FreeFloatModel>(net);
}

int concat(Input& in) {
  const auto head = in.take<int32_t>(3);
  auto a = floatNet(in);
  auto b = floatNet(in);
  std::unique_ptr<DnnNet, FreeHandle> ha(dnnInitF(a.get())), hb(dnnInitF(b.get()));
  std::unique_ptr<DnnNet, FreeHandle> joined(dnnConcat(ha.get(), hb.get(), head[0]));
  if (!ha || !hb || !joined) throw std::runtime_error("no joined net");
  const uint16_t* sizes = nullptr;
  const uint32_t layers = dnnGetLayerSizes(joined.get(), &sizes);
  put<int32_t>(layers);
  for (uint32_t l = 0; l < layers; ++l) put<int32_t>(sizes[l]);
  std::vector<float> outputs(dnnNumOutputs(joined.get()));
  for (int32_t i = 0; i < head[1]; ++i) {
    std::vector<float> x = in.take<float>(head[2]);
    DnnVector input{1, x.data()};
    DnnVector output{3, outputs.data()};
    if (dnnThink(joined.get(), &input, &output, nullptr) != 0) throw std::runtime_error("think");
    put(outputs.data(), outputs.size());
  }
  return 0;
}

std::unique_ptr<CnnC, FreeChar> charNet(Input& in) {
  const auto sizes = in.take<int32_t>(3);
  std::vector<uint16_t> scales;
  for (int32_t v : in.take<int32_t>(sizes[1] + sizes[2])) scales.push_back(static_cast<uint16_t>(v));
  std::vector<int8_t> weights;
  for (int32_t v : in.take<int32_t>(sizes[1] * sizes[0] + sizes[2] * sizes[1])) {
    weights.push_back(static_cast<int8_t>(v));
  }
  std::vector<uint8_t> kinds = {0x83, 0x00, 0x01};
  std::vector<uint16_t> layerSizes(sizes.begin(), sizes.end());
  DnnCC deep{3, static_cast<uint16_t>(scales.size()), static_cast<uint32_t>(weights.size()),
             layerSizes.data(), kinds.data(), scales.data(), weights.data()};
  return std::unique_ptr<CnnC, FreeChar>(dnnCToCnnC(&deep));
}

int corr(Input& in) {
  const auto wantInput = in.take<int32_t>();
  auto a = charNet(in);
  auto b = charNet(in);
  int source = -1;
  double e = 0, f = 0;
  put<int32_t>(cnnCCompatible(a.get(), b.get(), &source, &e, wantInput != 0 ? &f : nullptr));
  put<int32_t>(source);
  put(e);
  put(f);
  return 0;
}

// A names object for the PQ models (they are tied to it by its CRC).
struct PqNames {
  std::unique_ptr<Names, void (*)(Names*)> names{
      wwsearch::testing::buildNames(wwsearch::testing::phoneInventory({"aa"})), namesFree};
};

int pqFeatures(Input& in) {
  PqNames names;
  do {
    const auto head = in.take<int32_t>(2);
    const auto begins = in.take<int32_t>(head[1]);
    const auto ends = in.take<int32_t>(head[1]);
    std::vector<int32_t> scores = in.take<int32_t>(head[1]);
    std::vector<uint16_t> b(begins.begin(), begins.end()), e(ends.begin(), ends.end());
    ResultSeglist phones{};
    phones.count = static_cast<uint32_t>(head[1]);
    phones.begins = b.data();
    phones.ends = e.data();
    phones.segmentScores = scores.data();
    std::vector<uint16_t> ids(phones.count, 0);
    phones.ids = ids.data();
    NnpqPqiC3 model{};
    model.period = 100;
    model.namesCRC = namesCRC(names.names.get());
    model.moments = static_cast<uint16_t>(head[0]);
    model.featureCount = 11;
    int code = 0;
    NnPQ* pq = nnPQInit(&model, names.names.get(), &code);
    if (pq == nullptr) throw std::runtime_error("nnPQInit " + std::to_string(code));
    const int16_t* features = nullptr;
    code = nnPQFeatures(pq, nullptr, &phones, nullptr, 0, 0, 0, &features, nullptr);
    if (code != 0) throw std::runtime_error("nnPQFeatures " + std::to_string(code));
    put(features, 11);
    nnPQFree(pq);
  } while (!in.atEnd());
  return 0;
}

int pqScore(Input& in) {
  PqNames names;
  const auto layers = in.take<int32_t>();
  std::vector<uint16_t> sizes;
  for (int32_t v : in.take<int32_t>(layers)) sizes.push_back(static_cast<uint16_t>(v));
  std::vector<uint8_t> kinds;
  for (int32_t v : in.take<int32_t>(layers)) kinds.push_back(static_cast<uint8_t>(v));
  std::vector<uint16_t> scales;
  for (int32_t v : in.take<int32_t>(in.take<int32_t>())) scales.push_back(static_cast<uint16_t>(v));
  std::vector<int8_t> weights;
  for (int32_t v : in.take<int32_t>(in.take<int32_t>())) weights.push_back(static_cast<int8_t>(v));
  DnnCC net{static_cast<uint16_t>(layers), static_cast<uint16_t>(scales.size()),
            static_cast<uint32_t>(weights.size()), sizes.data(), kinds.data(), scales.data(),
            weights.data()};
  const auto head = in.take<int32_t>(2);
  NnpqPqiC3 model{};
  model.nets = &net;
  model.netCount = 1;
  model.period = 100;
  model.namesCRC = namesCRC(names.names.get());
  model.featureCount = static_cast<uint16_t>(head[0]);
  int code = 0;
  NnPQ* pq = nnPQInit(&model, names.names.get(), &code);
  if (pq == nullptr) throw std::runtime_error("nnPQInit " + std::to_string(code));
  for (int32_t i = 0; i < head[1]; ++i) {
    std::vector<int16_t> features = in.take<int16_t>(head[0]);
    put<int32_t>(nnPQScore(pq, 0, features.data(), &code));
  }
  nnPQFree(pq);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wwe-net-ops train|concat|corr|pqfeatures|pqscore\n");
    return 2;
  }
  Input in(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  const std::string command = argv[1];
  try {
    if (command == "train") return train(in);
    if (command == "concat") return concat(in);
    if (command == "corr") return corr(in);
    if (command == "pqfeatures") return pqFeatures(in);
    if (command == "pqscore") return pqScore(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-net-ops: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "wwe-net-ops: unknown command %s\n", argv[1]);
  return 2;
}
