// libFuzzer entry: loading a model stream, as the voice code loads wake-word files from disk.
// A load must end with a code and a detail text, never a crash, a hang or a leak.
//
// The first byte picks the mode: even values feed the bytes as they are; odd values XOR the
// remaining bytes onto a valid saved model (cycling over its length), so the fuzzer works on
// damaged models that still get past the header.

#include <cstdint>
#include <string>
#include <vector>

#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/wwe.h"

namespace {

// A task of two copies inside a bin, with a setting and header texts, saved as a model stream.
std::string makeSeedModel() {
  using namespace wwe::testing;
  Task task;
  configure(task, pipeline({{"dataflow-bin", "pass"}}, "audio-pcm", "audio-out"));
  configure(task.find("pass"), pipeline({{"test-copy", "a"}, {"test-settings", "b"}}));
  header(task, "task-type", "phrasespot");
  header(task, "task-version", "0.5.3");
  dfSetInt(task, "pass.a.max-chunk", 80);
  ByteStream* out = static_cast<ByteStream*>(rcRetain(wweStreamFromBuffer(1024, 1 << 20)));
  dfSave(task, DF_SAVE_MODEL, out);
  std::string model = drainStream(out);
  rcRelease(out);
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string seed = [] {
    wwe::testing::registerEngineTestTypes();
    return makeSeedModel();
  }();
  if (size == 0) return 0;
  std::vector<uint8_t> model;
  if (data[0] & 1) {
    model.assign(seed.begin(), seed.end());
    for (size_t i = 1; i < size; ++i) model[(i - 1) % model.size()] ^= data[i];
  } else {
    model.assign(data + 1, data + size);
  }
  WweSession session = nullptr;
  if (wweNew(&session, WWE_VERSION) == WWE_RC_OK) {
    wweLoad(session, wweStreamFromMemory(model.data(), model.size(), 0));
    wweRelease(session);
  }
  return 0;
}
