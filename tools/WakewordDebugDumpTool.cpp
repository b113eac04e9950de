// wwe-debug-dump: reads back a recording of "audiofilter-debug" with the engine's container
// reader. Prints one line per logged item ("<time-sec> <key> <value>"), checks that an
// embedded model loads, and extracts the recorded audio.
//
//   wwe-debug-dump run.dbg [--audio out.raw]      (raw: 16-bit little-endian samples)
//
// Lines: "header <key> <text>" for the four header texts, "model <bytes> loads|fails: <text>",
// "event <name>", "audio <samples>", "callback <key>", "callback-rc <rc>"; each preceded by the
// record's time in seconds. Exits 1 on an unreadable record.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/FileBytes.h"
#include "wakeword/core/wwe_core.h"
#include "wakeword/frontend/wwe_dnn.h"

namespace {

struct Item {
  CntrObject* object = nullptr;  // retained
  size_t start = 0, end = 0;     // the record's bytes in the file
  ~Item() { rcRelease(object); }
};

bool readItem(ByteStream* in, GS_Result* holder, Item* item) {
  item->start = wweStreamGetMeta(in, 0);
  CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, in, nullptr);
  if (object == nullptr) return false;
  item->object = static_cast<CntrObject*>(rcRetain(object));
  item->end = wweStreamGetMeta(in, 0);
  return true;
}

std::string typeOf(const Item& item) { return item.object->def != nullptr ? item.object->def->name : ""; }

// The model record as a load into a fresh bin sees it.
std::string modelLoads(std::string bytes) {
  DataFlow* bin = nullptr;
  if (dfInstantiate(nullptr, "dataflow-bin", "model", &bin) != 0) return "fails: no bin";
  rcRetain(bin);
  const int rc = dfLoad(bin, wweStreamFromMemory(bytes.data(), bytes.size(), 0));
  std::string result = rc == 0 ? "loads" : std::string("fails: ") + dfErrorDetail(bin);
  rcRelease(bin);
  return result;
}

int dump(const std::string& path, const std::string& audioPath) {
  std::string bytes = tools::readFile(path);
  ByteStream* in = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
  GS_Result* holder = GS_ResultNew();
  std::string audio;
  int items = 0, status = 0;
  while (wweStreamGetMeta(in, 0) < bytes.size()) {
    Item time, item;
    if (!readItem(in, holder, &time) || !readItem(in, holder, &item)) {
      std::fprintf(stderr, "wwe-debug-dump: unreadable record after %d items: %s\n", items,
                   holder->text != nullptr ? holder->text : "");
      status = 1;
      break;
    }
    ++items;
    double seconds = 0;
    if (typeOf(time) == "keyed/double" && static_cast<KeyedDouble*>(time.object->data)->count == 1) {
      seconds = static_cast<KeyedDouble*>(time.object->data)->values[0];
    }
    std::printf("%.6f ", seconds);
    const std::string type = typeOf(item);
    if (type == "keyed/string") {
      auto* s = static_cast<KeyedString*>(item.object->data);
      const std::string key(s->key, strnlen(s->key, s->keyLength));
      const std::string text(s->value, strnlen(s->value, s->valueLength));
      const bool header = key != "event" && key != "callback";
      std::printf("%s%s %s\n", header ? "header " : "", key.c_str(), text.c_str());
    } else if (type == "keyed/s16") {
      auto* s = static_cast<KeyedS16*>(item.object->data);
      audio.append(reinterpret_cast<const char*>(s->values), s->count * sizeof(int16_t));
      std::printf("audio %u\n", s->count);
    } else if (type == "keyed/s32") {
      auto* s = static_cast<KeyedS32*>(item.object->data);
      std::printf("callback-rc %d\n", s->count > 0 ? s->values[0] : 0);
    } else {
      std::printf("model %zu %s\n", item.end - item.start,
                  modelLoads(bytes.substr(item.start, item.end - item.start)).c_str());
    }
  }
  GS_ResultFree(holder);
  rcRelease(in);
  if (!audioPath.empty()) tools::writeFile(audioPath, audio);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads back a recording of the engine's audio debug element."};
  std::string path, audioPath;
  app.add_option("recording", path, "the debug file")->required();
  app.add_option("--audio", audioPath, "write the recorded audio here (16-bit raw)");
  CLI11_PARSE(app, argc, argv);
  if (wweFrontendInstall() != 0 || dfRegisterAll() != 0) {
    std::fprintf(stderr, "wwe-debug-dump: the engine's types were refused\n");
    return 1;
  }
  try {
    return dump(path, audioPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-debug-dump: %s\n", e.what());
    return 1;
  }
}
