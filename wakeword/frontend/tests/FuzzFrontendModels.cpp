// libFuzzer entry: loading and running models made of the front end's element types, as the
// voice code loads wake-word files from disk. A load or run must end with a code, never a
// crash, a hang or a leak, whatever the settings and records of the model say.
//
// The first byte picks a seed model (bits 1-3) and the mode (bit 0): even values feed the bytes
// as they are; odd values XOR the remaining bytes onto the seed (cycling over its length), so
// the fuzzer works on damaged models that still get past the header.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/wwe.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using wwe::testing::Graph;
using wwe::testing::Task;

CntrObject* wrap(const char* name, void* data) {
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, name, &def);
  return Cntr_ObjCreate(nullptr, def, data);
}

DnnCC* net(std::vector<uint32_t> sizes, uint32_t seed) {
  std::vector<uint32_t> kinds(sizes.size(), 0), bias(sizes.size(), 1);
  kinds.front() = 3;
  kinds.back() = 4;
  bias.back() = 0;
  DnnFC* f = dnnCreateF(static_cast<uint32_t>(sizes.size()), sizes.data(), kinds.data(), bias.data(), seed);
  DnnCC* c = dnnFToC(f);
  dnnFreeF(f);
  return c;
}

FcontextDef* context(int32_t dim, int32_t left, int32_t right, FcontextPipe block) {
  auto* d = static_cast<FcontextDef*>(memAlloc(sizeof(FcontextDef)));
  *d = {dim, left, right, dim * (left + right + 1), 1, nullptr};
  d->blocks = static_cast<FcontextPipe*>(memAlloc(sizeof(FcontextPipe)));
  d->blocks[0] = block;
  return d;
}

std::string save(Task& task) {
  wwe::testing::header(task, "task-type", "frontend-fuzz");
  ByteStream* out = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 22)));
  dfSave(task, DF_SAVE_MODEL, out);
  std::string model = wwe::testing::drainStream(out);
  rcRelease(out);
  return model;
}

// Frames of 4 values -> window (2:2) -> delta block -> acoustic model with extras and a speaker
// net.
std::string acousticSeed() {
  Task task;
  configure(task, wwe::testing::pipeline({{"window-sliding", "ws"}, {"featfilter-context", "fc"},
                                          {"acmodel-cdnn", "am"}}));
  DataFlow* ws = task.find("ws");
  dfSetInt(ws, "context-before", 2);
  dfSetInt(ws, "context-after", 2);
  dfSetInt(ws, "context-slide", 1);
  dfSetInt(ws, "element-size-in:0", 8);
  dfSetInt(ws, "element-size-out:0", 40);
  DataFlow* fc = task.find("fc");
  dfSetObject(fc, "config", wrap("fcontext/def", context(4, 2, 2, {FCONTEXT_DELTA, 4, 2, 0})));
  dfSetInt(fc, "scalar-size", 2);
  DataFlow* am = task.find("am");
  dfSetObject(am, "config", wrap("dnn/cC", net({9, 6, 5}, 1)));
  dfSetObject(am, "names", wrap("nn/descript3", wwsearch::testing::buildNames(
                                                    wwsearch::testing::phoneInventory({"aa"}))));
  auto* speakers = static_cast<DnnCCArray*>(memAlloc(sizeof(DnnCCArray)));
  speakers->count = 1;
  speakers->nets = net({9, 4, 2}, 2);
  dfSetObject(am, "nnsv-config", wrap("dnn/cC/array", speakers));
  dfSetInt(am, "use-extras", 1);
  dfSetInt(am, "any", 1);
  dfSetInt(am, "garbage", 2);
  dfSetInt(am, "nota", 3);
  return save(task);
}

// in -> chan-dup -> switch-mux (both sinks) -> switch-dmx -> chancopy-test -> out
std::string routingSeed() {
  Task task;
  Graph g;
  g.input("in").output("out");
  g.element("chan-dup", "d").element("switch-mux", "m").element("switch-dmx", "x");
  g.element("chancopy-test", "c");
  g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 2, 1).connect(2, 0, 3, 0);
  g.connect(3, 0, 4, 0).connect(4, 0, 0, 0);
  configure(task, g);
  DataFlow* d = task.find("d");
  dfSetInt(d, "element-size", 2);
  dfSetInt(d, "max-chunk", 4);
  DataFlow* m = task.find("m");
  for (const char* key : {"element-size-in:0", "element-size-in:1", "element-size-out:0"}) dfSetInt(m, key, 2);
  dfSetInt(m, "stride-in:0", 1);
  dfSetInt(m, "stride-in:1", 1);
  DataFlow* x = task.find("x");
  for (const char* key : {"element-size-in:0", "element-size-out:0", "element-size-out:1"}) dfSetInt(x, key, 2);
  dfSetInt(x, "stride-out:0", 1);
  dfSetInt(x, "stride-out:1", 1);
  DataFlow* c = task.find("c");
  dfSetInt(c, "in-element", 2);
  dfSetInt(c, "out-element", 4);
  dfSetInt(c, "in-min-chunk", 1);
  dfSetInt(c, "out-min-chunk", 1);
  dfSetDouble(c, "in-max-chunk", 4);
  dfSetDouble(c, "out-max-chunk", 4);
  return save(task);
}

// in and a constant merged -> transform-cdnn -> out
std::string transformSeed() {
  Task task;
  Graph g;
  g.input("in").output("out");
  g.element("constant-vector", "k").element("switch-merge", "s").element("transform-cdnn", "t");
  g.connect(0, 0, 2, 0).connect(1, 0, 2, 1).connect(2, 0, 3, 0).connect(3, 0, 0, 0);
  configure(task, g);
  auto* values = static_cast<KeyedS16*>(memAlloc(sizeof(KeyedS16)));
  *values = {static_cast<char*>(memAlloc(1)), static_cast<int16_t*>(memAlloc(16)), 0, 1, 8};
  values->key[0] = '\0';
  for (int k = 0; k < 8; ++k) values->values[k] = static_cast<int16_t>(k * 300);
  dfSetObject(task.find("k"), "config", wrap("keyed/s16", values));
  dfSetInt(task.find("s"), "element-size", 16);
  DataFlow* t = task.find("t");
  dfSetObject(t, "config", wrap("dnn/cC", net({9, 5, 3}, 3)));
  dfSetInt(t, "source-type", 0);
  dfSetInt(t, "transform-type", 1);
  return save(task);
}

// Score frames -> decoder-spotter (names from the bin) -> overlap -> print (silent) ->
// dynamic threshold -> SNR qualifier (off) -> callback -> out: the spotting chain of the search
// layer.
std::string spottingSeed() {
  Task task;
  configure(task, wwe::testing::pipeline({{"decoder-spotter", "d"}, {"spotfilter-overlap", "o"},
                                          {"spotfilter-print", "p"}, {"spotfilter-dynthresh", "t"},
                                          {"spotenergy-epq", "q"}, {"spotfilter-callback", "cb"}})
                      .map("names", "names", {})
                      .map("rate", "sample-rate", {})
                      .map("count", "rel-beam", {})
                      .map("event", "callback", {}));
  dfSetObject(task, "names", wrap("nn/descript3", wwsearch::testing::buildNames(
                                                      wwsearch::testing::phoneInventory({"aa", "bb", "cc", "dd"}))));
  dfSetInt(task, "rate", 16000);
  dfSetDouble(task, "count", 0);
  wwsearch::testing::SearchSpec spec = wwsearch::testing::chainSpec(4, 4, true);
  spec.flags |= SEARCH_GARBAGE_RELATIVE;
  DataFlow* d = task.find("d");
  dfSetString(d, "names-key", ".names");
  dfSetObject(d, "config", wrap("usearch/searchfC16", wwsearch::testing::buildSearch(spec)));
  dfSetObject(d, "config:1", wrap("usearch/searchfC16", wwsearch::testing::buildSearch(spec)));
  for (const char* key : {"abs-beam", "rel-beam"}) dfSetDouble(d, key, 100);
  for (const char* key : {"short-penalty", "long-penalty"}) dfSetDouble(d, key, 0.5);
  dfSetInt(d, "delay", 0);
  dfSetDouble(d, "score-offset", 0);
  dfSetInt(d, "use-state-mask", 0);
  dfSetInt(task.find("o"), "delay", 300);
  DataFlow* p = task.find("p");
  for (const char* key : {"pass-through", "print-phrase", "print-word", "print-phone", "print-model"})
    dfSetInt(p, key, key[0] == 'p' && key[1] == 'a' ? 1 : 0);
  DataFlow* t = task.find("t");
  for (const auto& [key, target] : {std::pair{"operating-point-key", ".d.operating-point"},
                                    {"score-offset-key", ".d.score-offset"}, {"sample-count-key", ".count"},
                                    {"sample-rate-setting", ".rate"}, {"sample-event-key", ".event"}})
    dfSetString(t, key, target);
  dfSetDouble(t, "score-offset", 0);
  dfSetDouble(t, "threshold", 0);
  dfSetInt(t, "operating-point", 0);
  dfSetInt(t, "operating-point:1", 1);
  dfSetDouble(t, "duration", 100);
  dfSetInt(task.find("q"), "enable", 0);
  dfSetDouble(task.find("q"), "min-snr", 5);
  DataFlow* cb = task.find("cb");
  dfSetString(cb, "sample-rate-setting", ".rate");
  dfSetInt(cb, "pass-through", 0);
  return save(task);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> seeds = [] {
    // A mutated model may hold the debug recorder, which writes the file its model names:
    // relative names land in a directory of this run's own.
    static char dir[] = "/tmp/wwe-model-fuzz-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
    std::atexit([] { rmdir(dir); });  // left behind only when a recording was made
    wwe::testing::registerEngineTestTypes();
    wweFrontendInstall();
    wweSearchInstall();
    dfRegisterAll();
    return std::vector<std::string>{acousticSeed(), routingSeed(), transformSeed(), spottingSeed()};
  }();
  static const std::string input = wwe::testing::testAudio(160);
  if (size == 0) return 0;
  std::vector<uint8_t> model;
  if (data[0] & 1) {
    const std::string& seed = seeds[(data[0] >> 1) % seeds.size()];
    model.assign(seed.begin(), seed.end());
    for (size_t i = 1; i < size; ++i) model[(i - 1) % model.size()] ^= data[i];
  } else {
    model.assign(data + 1, data + size);
  }
  WweSession session = nullptr;
  if (wweNew(&session, WWE_VERSION) != WWE_RC_OK) return 0;
  if (wweLoad(session, wweStreamFromMemory(model.data(), model.size(), 0)) == WWE_RC_OK) {
    wweSetStream(session, "->in",
                 wweStreamFromMemory(const_cast<char*>(input.data()), input.size(), 0));
    // The constant source never runs dry: a small sink ends such runs when it is full.
    wweSetStream(session, "<-out", wweStreamFromBuffer(256, 1024));
    wweRun(session);
  }
  wweRelease(session);
  return 0;
}
