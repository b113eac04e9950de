// wwe-net-ops <command>: runs one net operation on little-endian records read from standard
// input and writes its results to standard output, for the Python references.
//   train: i32 s0 s1 s2 N epochs pairHalf trainHidden noClassWeights, f32 rate factor keep,
//          f32 weights, i32 frames (N x (s0 - 1)), i16 labels (N)
//          -> i32 epochs reached, f32 weights, f32 class weights (s2, when weighted)

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "wakeword/frontend/dnn_internal.h"
#include "wakeword/frontend/nets/wwe_nets.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wwe-net-ops train\n");
    return 2;
  }
  Input in(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  const std::string command = argv[1];
  try {
    if (command == "train") return train(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-net-ops: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "wwe-net-ops: unknown command %s\n", argv[1]);
  return 2;
}
