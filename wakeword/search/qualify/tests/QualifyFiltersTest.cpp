// The post-qualification filters in a task: the integer filter's model upgrades, thresholds,
// frames as capped probabilities, reset policy and refusals; the float filter's features from
// other elements, its standardisation and net verdicts, and the spots it cannot judge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/qualify/wwe_qualify.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace wwe::element::testing;
using namespace wwsearch::testing;
using wwe::dnn::testing::heap;
using wwe::testing::Owned;

Names* inventory() { return buildNames(phoneInventory({"aa", "bb", "cc"})); }

// A stored version-1 PQ model of one phrase scoring from the spot's three signal values; its
// net answers the constant probabilities sigmoid(a / 127 x 4) and sigmoid(b / 127 x 4).
NnpqPqiC1* versionOne(const Names* names, uint16_t threshold, int8_t a = 0, int8_t b = 127) {
  auto* m = wwe::dnn::newStruct<NnpqPqiC1>();
  std::vector<int8_t> weights(8, 0);
  weights[3] = a;
  weights[7] = b;
  DnnCC* net = wwe::dnn::testing::makeC({4, 2}, {0x83, 0x01}, {512, 512}, weights);
  m->nets = net;
  m->netCount = 1;
  m->period = 10240;
  m->namesCRC = namesCRC(names);
  m->normCount = 3;
  m->scales = heap(std::vector<int16_t>{1, 1, 1});
  m->offsets = heap(std::vector<uint16_t>{0, 0, 0});
  m->threshold = threshold;
  m->featureCount = 3;
  m->flags[NNPQ_FLAG_SNR] = m->flags[NNPQ_FLAG_SIGNAL_ENERGY] = m->flags[NNPQ_FLAG_NOISE_ENERGY] = 1;
  return m;
}

// Version 3 of the same, with `phrases` phrases of one word each ("w0", "w1", ...) sharing
// copies of the one net.
NnpqPqiC3* versionThree(const Names* names, uint16_t phrases, uint16_t threshold = 0) {
  NnpqPqiC1* one = versionOne(names, threshold);
  NnpqPqiC2* two = nnpqConvert1to2(one);
  NnpqPqiC3* m = nnpqConvert2to3(two, "w0");
  nnpqFree1(one);
  nnpqFree2(two);
  if (phrases == 1) return m;
  std::string pool;
  std::vector<uint32_t> offsets, starts;
  for (uint16_t k = 0; k < phrases; ++k) {
    starts.push_back(k);
    offsets.push_back(static_cast<uint32_t>(pool.size()));
    pool += "w" + std::to_string(k);
    pool.push_back('\0');
  }
  auto* nets = static_cast<DnnCC*>(memAlloc(phrases * sizeof(DnnCC)));
  nets[0] = m->nets[0];
  for (uint16_t k = 1; k < phrases; ++k) {
    DnnCC* copy = dnnCopyC(&m->nets[0]);
    nets[k] = *copy;
    memFree(copy);
  }
  memFree(m->nets);
  m->nets = nets;
  m->netCount = phrases;
  for (void* old : {static_cast<void*>(m->wordOffsets), static_cast<void*>(m->textPool),
                    static_cast<void*>(m->phraseStarts), static_cast<void*>(m->thresholds),
                    static_cast<void*>(m->scales), static_cast<void*>(m->offsets)})
    memFree(old);
  m->wordOffsets = heap(offsets);
  m->wordCount = phrases;
  m->textPool = heap(std::vector<char>(pool.begin(), pool.end()));
  m->poolSize = static_cast<uint32_t>(pool.size());
  m->phraseStarts = heap(starts);
  m->phraseCount = phrases;
  m->thresholds = heap(std::vector<uint16_t>(phrases, threshold));
  m->normCount = static_cast<uint16_t>(3 * phrases);
  m->scales = heap(std::vector<uint32_t>(m->normCount, 65536));
  m->offsets = heap(std::vector<uint16_t>(m->normCount, 0));
  return m;
}

// "test-float-vector": offers a vector of floats as its result "result-rcptr" and counts the
// resets it receives.
struct VectorSource {
  static constexpr const char* kTypeName = "test-float-vector";
  void* vector = nullptr;
  int resets = 0;
  ~VectorSource() { rcRelease(vector); }
};

int sourceSetting(DataFlow* e, const char*, DataFlowSetting* record) {
  if (::wwe::element::settingId(record) != 7) return DF_RC_SETTING_NOT_FOUND;
  record->value.p = ::wwe::element::privateOf<VectorSource>(e)->vector;
  record->flags |= DF_SETTING_HAS_VALUE;
  return 0;
}
int sourceState(DataFlow* e, int state) {
  if (::wwe::element::isReset(state)) ++::wwe::element::privateOf<VectorSource>(e)->resets;
  return 0;
}
int sourceInit(DataFlow* e) {
  int rc = ::wwe::element::declarePort(e, DF_INPUT, "chan:0", 1, 0, 1, DF_PORT_FLAG_OPTIONAL);
  return rc == 0 ? ::wwe::element::declarePort(e, DF_OUTPUT, "chan:1", 1, 1, 1) : rc;
}
int sourcePush(DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }

void registerVectorSource() {
  static const bool done = ::wwe::element::registerType({20, "test-float-vector", "float vector source for tests", "t1fvs",
                                                       ::wwe::element::createZeroed<VectorSource>, sourceState,
                                                       sourceInit, sourcePush, sourceSetting},
                                                      {{7, nullptr}}) == 0;
  ASSERT_TRUE(done);
}

class Qualify : public ::testing::Test {
 protected:
  void SetUp() override {
    installSearchLayer();
    ASSERT_EQ(wweQualifyInstall(), 0);
    registerVectorSource();
    ASSERT_EQ(dfRegisterAll(), 0);
  }
};

// A task with one element "f" of `type` and the names object in the task's "names".
void makeFilter(Task& task, const char* type) {
  ASSERT_EQ(configure(task, wwe::testing::Graph().element(type, "f").map("names", "names", {})), 0) << task.text();
  ASSERT_EQ(dfSetObject(task, "names", wrap("nn/descript3", inventory())), 0);
  ASSERT_EQ(dfSetString(task.find("f"), "names-key", ".names"), 0);
}

// A result the PQ model can score: word "w0", one phone, signal values 1, 2 and 3.
DataFlowDecoderResult* scorable(const char* word = "w0") {
  DataFlowDecoderResult* r = spotResult({word}, 1);
  r->phone = resultSeglistClone(r->word);
  r->phrase->SNR = 1;
  r->phrase->signalEnergy = 2;
  r->phrase->noiseEnergy = 3;
  return r;
}

struct Outcome {
  int rc;
  bool consumed, passed;
};
// Pushes a result (and a frame when given) through the integer filter's ports.
Outcome pushProb(DataFlow* f, DataFlowDecoderResult* r, std::vector<int16_t>* frame = nullptr) {
  void* in[1] = {r};
  void* out[2] = {};
  DataFlowPort inPorts[2] = {}, outPort[1] = {};
  if (frame != nullptr) {
    inPorts[0].data = frame->data();
    inPorts[0].available = 1;
  }
  if (r != nullptr) {
    inPorts[1].data = in;
    inPorts[1].available = 1;
  }
  outPort[0].data = out;
  outPort[0].available = 2;
  const int rc = f->type->push(f, inPorts, outPort);
  return {rc, inPorts[1].done == 1, outPort[0].done == 1 && out[0] == r};
}

TEST_F(Qualify, ProbFilterStoresOnlyVersionThreeAndRefusesWhatItCannotUse) {
  Task task;
  makeFilter(task, "spotprobfilter-nnpq");
  DataFlow* f = task.find("f");
  Names* inv = inventory();

  // Version 1 goes through version 2 to version 3, named "dummy".
  ASSERT_EQ(dfSetObject(f, "config", wrap("nnpq/pqiC1", versionOne(inv, 0))), 0) << task.text();
  CntrObject* stored = nullptr;
  ASSERT_EQ(dfGetObject(f, "config", &stored), 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->def->name, "nnpq/pqiC3");
  const auto* three = static_cast<const NnpqPqiC3*>(stored->data);
  EXPECT_EQ(three->phraseCount, 1);
  EXPECT_STREQ(three->textPool + three->wordOffsets[0], "dummy");

  // A fixed threshold and a model of two phrases do not go together, in either order.
  ASSERT_EQ(dfSetObject(f, "config", wrap("nnpq/pqiC3", versionThree(inv, 2))), 0) << task.text();
  EXPECT_EQ(dfSetInt(f, "pq-threshold", 20000), DF_RC_INVALID_ARGUMENT);
  EXPECT_EQ(task.text(), "task.f: Cannot use pq-threshold setting with multi-phrase PQ filters.");
  dfClearRC(task);
  ASSERT_EQ(dfSetObject(f, "config", wrap("nnpq/pqiC3", versionThree(inv, 1))), 0) << task.text();
  ASSERT_EQ(dfSetInt(f, "pq-threshold", 20000), 0);
  EXPECT_EQ(dfSetObject(f, "config", wrap("nnpq/pqiC3", versionThree(inv, 2))), DF_RC_INVALID_ARGUMENT);
  dfClearRC(task);

  EXPECT_EQ(dfSetInt(f, "reset", 3), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.f: reset must be 0, 1, or 2, not 3.");
  dfClearRC(task);

  // An older version inside a compiled code model cannot be converted in place.
  NnpqPqiC1* raw = versionOne(inv, 0);
  Owned<CntrObject> old(wrap("nnpq/pqiC2", nnpqConvert1to2(raw)));
  nnpqFree1(raw);
  old.get()->codeModel = 1;
  EXPECT_EQ(dfSetObject(f, "config", old), DF_RC_OLD_CODE_MODEL);
  dfClearRC(task);
  old.get()->codeModel = 0;  // its data are the heap's after all

  // Without a model there is no instance: a push says so instead of reading through it.
  ASSERT_EQ(dfUnset(f, "config"), 0) << task.text();
  Owned<DataFlowDecoderResult> r(scorable());
  EXPECT_EQ(pushProb(f, r).rc, DF_RC_CONFIG_MISSING);
  EXPECT_EQ(task.text(), "task.f: Element configuration is missing.");
  namesFree(inv);
}

TEST_F(Qualify, ProbFilterAcceptsAboveTheThresholdWithTheScoreAttached) {
  Task task;
  makeFilter(task, "spotprobfilter-nnpq");
  DataFlow* f = task.find("f");
  Names* inv = inventory();
  ASSERT_EQ(dfSetObject(f, "config", wrap("nnpq/pqiC3", versionThree(inv, 1, 0))), 0) << task.text();
  ASSERT_EQ(dfInitialize(task), 0) << task.text();

  // The model's own threshold (0) lets the constant score through: that is the score.
  Owned<DataFlowDecoderResult> first(scorable());
  Outcome o = pushProb(f, first);
  ASSERT_EQ(o.rc, 0) << task.text();
  ASSERT_TRUE(o.consumed && o.passed);
  const auto score = static_cast<int32_t>(first.get()->pqRawScore);
  ASSERT_GT(score, 0);
  EXPECT_EQ(first.get()->pqScore, score / 32768.0);
  EXPECT_EQ(first.get()->decoderFlags & 1, 0) << "the word probability no longer stands";

  const struct {
    int32_t threshold;
    bool passes;
  } cases[] = {{score, false}, {score - 1, true}, {32768, false}, {-5, true} /* unset: the model decides */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    ASSERT_EQ(dfSetInt(f, "pq-threshold", c.threshold), 0);
    Owned<DataFlowDecoderResult> r(scorable());
    o = pushProb(f, r);
    ASSERT_EQ(o.rc, 0) << task.text();
    EXPECT_TRUE(o.consumed);
    EXPECT_EQ(o.passed, c.passes);
    if (c.passes) EXPECT_EQ(r.get()->pqRawScore, score);
  }

  // Frames feed the statistics; an unknown phrase is the model's complaint, rc 1.
  std::vector<int16_t> frame(inv->realStateCount + inv->specialStateCount, 0);
  EXPECT_EQ(pushProb(f, nullptr, &frame).rc, 0);
  namesFree(inv);
}

// A PQ model whose net leans on one feature, the running mean of the first acoustic output
// (count cap 0: the mean is the last frame's value).
NnpqPqiC3* frameMeanModel(const Names* names) {
  NnpqPqiC1* one = versionOne(names, 0);
  wwe::dnn::testing::FreeC{}(one->nets);
  one->nets = wwe::dnn::testing::makeC({4, 2}, {0x83, 0x01}, {512, 512}, {0, 0, 0, 0, 0, 0, 1, 0});
  one->flags[NNPQ_FLAG_SNR] = one->flags[NNPQ_FLAG_SIGNAL_ENERGY] = one->flags[NNPQ_FLAG_NOISE_ENERGY] = 0;
  one->streamCount = 1;
  one->vectorLength = 1;
  one->featureCount = 3;  // two phone-score moments, then the mean
  one->meanLimits = heap(std::vector<uint32_t>{0x7fffffff});
  one->countCaps = heap(std::vector<uint16_t>{0});
  NnpqPqiC2* two = nnpqConvert1to2(one);
  NnpqPqiC3* m = nnpqConvert2to3(two, "w0");
  nnpqFree1(one);
  nnpqFree2(two);
  memFree(m->scales), memFree(m->offsets);
  m->normCount = 3;
  m->scales = heap(std::vector<uint32_t>(3, 65536));  // 1.0
  m->offsets = heap(std::vector<uint16_t>(3, 0));
  return m;
}

// Frames reach the statistics as probabilities 8 x expQ, capped at 32767: a log score of 0
// (probability 1) must not wrap to -32768.
TEST_F(Qualify, ProbFilterFramesAreCappedProbabilities) {
  Task task;
  makeFilter(task, "spotprobfilter-nnpq");
  DataFlow* f = task.find("f");
  Names* inv = inventory();
  ASSERT_EQ(dfSetObject(f, "config", wrap("nnpq/pqiC3", frameMeanModel(inv))), 0) << task.text();
  ASSERT_EQ(dfSetInt(f, "pq-threshold", 0), 0);
  ASSERT_EQ(dfInitialize(task), 0) << task.text();
  CntrObject* stored = nullptr;
  ASSERT_EQ(dfGetObject(f, "config", &stored), 0);
  const auto* model = static_cast<const NnpqPqiC3*>(stored->data);
  // The score of a fresh instance after one frame whose first value is `probability`.
  auto scoreAfter = [&](int16_t probability) {
    int code = 0;
    NnPQ* pq = nnPQInit(model, inv, &code);
    EXPECT_NE(pq, nullptr) << code;
    nnPQUpdate(pq, &probability);
    Owned<DataFlowDecoderResult> r(scorable());
    int32_t score = -1;
    EXPECT_NE(nnPQDecide(pq, r.get()->word, r.get()->phone, r.get()->state, 0, 0, 0, &code, &score, nullptr), 2) << code;
    nnPQFree(pq);
    return score;
  };
  ASSERT_NE(scoreAfter(32767), scoreAfter(-32768)) << "the model does not tell the two apart";

  const struct {
    int16_t logScore, probability;
  } cases[] = {{0, 32767}, {32767, 32767}, {-1024, static_cast<int16_t>(std::min(expQ(-1024) * 8, 32767))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logScore);
    std::vector<int16_t> frame(inv->realStateCount + inv->specialStateCount, c.logScore);
    ASSERT_EQ(pushProb(f, nullptr, &frame).rc, 0) << task.text();
    Owned<DataFlowDecoderResult> r(scorable());
    const Outcome o = pushProb(f, r);
    ASSERT_EQ(o.rc, 0) << task.text();
    ASSERT_TRUE(o.passed);
    EXPECT_EQ(r.get()->pqRawScore, scoreAfter(c.probability));
  }
  namesFree(inv);
}

TEST_F(Qualify, ProbFilterNeedsTheNamesItsKeyNames) {
  Task task;
  makeFilter(task, "spotprobfilter-nnpq");
  DataFlow* f = task.find("f");
  Names* inv = inventory();
  ASSERT_EQ(dfSetObject(f, "config", wrap("nnpq/pqiC3", versionThree(inv, 1))), 0) << task.text();
  ASSERT_EQ(dfSetString(f, "names-key", ".elsewhere"), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  EXPECT_NE(task.text().find("Element .elsewhere is NULL."), std::string::npos) << task.text();
  namesFree(inv);
}

// A "keyed/float" object of the given values.
CntrObject* floats(const std::vector<float>& values) {
  auto* k = static_cast<KeyedFloat*>(memAlloc(sizeof(KeyedFloat)));
  std::memset(k, 0, sizeof *k);
  k->key = heap(std::vector<char>{'k', '\0'});
  k->keyLength = 2;
  k->values = heap(values);
  k->count = static_cast<uint32_t>(values.size());
  return wrap("keyed/float", k);
}

// A reference-counted vector of floats.
void* rcFloats(const std::vector<float>& values) {
  void* v = rcAlloc(values.size() * sizeof(float), nullptr);
  std::memcpy(v, values.data(), values.size() * sizeof(float));
  return v;
}

struct FloatFilterTask {
  Task task;
  DataFlow* f = nullptr;
  uint32_t states = 0, features = 0;
  // The two vectors come from the elements "v0" and "v1".
  void setVector(const char* element, const std::vector<float>& values) {
    auto* source = ::wwe::element::privateOf<VectorSource>(task.find(element));
    rcRelease(source->vector);
    source->vector = rcRetain(rcFloats(values));
  }
  int resets(const char* element) { return ::wwe::element::privateOf<VectorSource>(task.find(element))->resets; }
  void make(const std::vector<float>& mu, const std::vector<float>& sigma, double threshold) {
    Names* names = inventory();
    states = names->stateCount - names->specialStateCount;
    features = 3 * states + 14;
    namesFree(names);
    ASSERT_EQ(configure(task, wwe::testing::Graph()
                                  .element("spotfilter-nnpq", "f")
                                  .map("names", "names", {})
                                  .element("test-float-vector", "v0")
                                  .element("test-float-vector", "v1")),
              0)
        << task.text();
    f = task.find("f");
    ASSERT_EQ(dfSetObject(task, "names", wrap("nn/descript3", inventory())), 0);
    ASSERT_EQ(dfSetString(f, "names-key", ".names"), 0);
    ASSERT_EQ(dfSetString(f, "filter-key:0", ".v0.result-rcptr"), 0);
    ASSERT_EQ(dfSetString(f, "filter-key:1", ".v1.result-rcptr"), 0);
    setVector("v0", std::vector<float>(states, 0.5f));
    setVector("v1", std::vector<float>(states, -0.5f));
    auto net = wwe::dnn::testing::seeded({features + 1, 2}, {3, 4}, {1, 0}, 50);
    ASSERT_EQ(dfSetObject(f, "config", wrap("dnn/fC", net.release())), 0) << task.text();
    ASSERT_EQ(dfSetObject(f, "mu", floats(mu.empty() ? std::vector<float>(features, 1.0f) : mu)), 0);
    ASSERT_EQ(dfSetObject(f, "sigma", floats(sigma.empty() ? std::vector<float>(features, 100.0f) : sigma)), 0);
    ASSERT_EQ(dfSetDouble(f, "threshold", threshold), 0);
  }
};

// A result with a phone level of three segments and a state level naming the first state.
DataFlowDecoderResult* judged(FloatFilterTask& t, bool phones = true) {
  DataFlowDecoderResult* r = spotResult({"aa", "bb", "cc"}, 1);
  if (phones) r->phone = resultSeglistClone(r->word);
  r->state = resultSeglistClone(r->word);
  return r;
}

TEST_F(Qualify, FloatFilterPassesOnTheNetsProbabilityAndDropsWhatItCannotJudge) {
  const struct {
    const char* name;
    double threshold;
    bool phones;
    bool passes;
  } cases[] = {
      {"any probability reaches 0", 0.0, true, true},
      {"none reaches 1.5", 1.5, true, false},
      {"no phone segments", 0.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatFilterTask t;
    t.make({}, {}, c.threshold);
    ASSERT_EQ(dfInitialize(t.task), 0) << t.task.text();
    Owned<DataFlowDecoderResult> r(judged(t, c.phones));
    const PushOutcome o = pushResult(t.f, r);
    ASSERT_EQ(o.rc, 0) << t.task.text();
    EXPECT_EQ(o.consumed, 1u);
    EXPECT_EQ(o.passed, c.passes);
    if (c.passes) EXPECT_EQ(r.get()->decoderFlags & 1, 0);
    EXPECT_EQ(t.resets("v0"), c.phones ? 1 : 0) << "each judged spot starts the key's element over";
  }
}

TEST_F(Qualify, FloatFilterRefusesShortTablesAndVectors) {
  {
    FloatFilterTask t;
    t.make({1.0f, 2.0f}, {}, 0.5);
    EXPECT_EQ(dfInitialize(t.task), DF_RC_INCONSISTENT);
    EXPECT_NE(t.task.text().find("values for \"mu\", found 2."), std::string::npos) << t.task.text();
  }
  {
    FloatFilterTask t;
    t.make({}, {}, 0.5);
    ASSERT_EQ(dfInitialize(t.task), 0) << t.task.text();
    t.setVector("v1", {1.0f});
    Owned<DataFlowDecoderResult> r(judged(t));
    EXPECT_EQ(pushResult(t.f, r).rc, DF_RC_INCONSISTENT);
    EXPECT_NE(t.task.text().find("from \".v1.result-rcptr\", found 4 bytes."), std::string::npos) << t.task.text();
  }
}

}  // namespace
