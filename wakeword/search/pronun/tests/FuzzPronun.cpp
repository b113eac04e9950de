// libFuzzer entry: the pronunciation model and phone rules on hostile bytes. A damaged model or
// rule set is refused at creation or runs within its bounds; texts of any bytes transcribe or
// fail with an error kind.
//
// The first byte picks the mode: 0, a built model with its arrays overwritten by the rest, then
// a phrase; 1, the rest is a text for a fixed model (tagged, untagged, one alternative); 2, a
// stored record read by the container reader: phone rules initialised with every mode, a
// pronunciation model or a whole text-to-phones object created and run; 3, the rest is
// letter-to-sound rule text for the model builder.

#include <cstdint>
#include <cstring>
#include <string>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

const char kPhones[] = ". a b c aa1 aa2 aa0 ae1 ae b2";
const char kDictionary[] = "ab\t-\ta b\nab\t-\ta c\npro\tn\taa1 b\npro\tv\tb aa1\npro\t-\tc\nten\tn\ta\n";
const char kLetters[] = "a aa1\nb b\nc c\nd aa1\ne ae1\nn ae\nt a\nx aa2\n";

void transcribe(const PronunModel* model, const std::string& text) {
  PronunVar* var = pronunCreateVar(model, nullptr, nullptr, nullptr);
  if (var == nullptr) return;
  for (const char* tag : {"", "noun", "verb"})
    for (const uint32_t max : {0u, 1u}) {
      char* out = textToPhones(var, text.c_str(), tag, max, max == 0, nullptr);
      if (out == nullptr && pronunLastError(var) == 0) __builtin_trap();
      memFree(out);
    }
  pronunFreeVar(var);
}

template <typename T>
void damage(T* array, uint32_t count, const uint8_t* at) {
  if (array != nullptr && count != 0) array[at[1] % count] = static_cast<T>(at[2] | at[3] << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  wwePronunInstall();
  const uint8_t mode = data[0] % 4;
  ++data, --size;
  if (mode == 3) {
    // Letter-to-sound rule text of any bytes.
    PronunModel* m = pronunModelBuild(kDictionary, kPhones, std::string(reinterpret_cast<const char*>(data), size).c_str(),
                                      nullptr);
    if (m != nullptr) transcribe(m, "ab pro ten dad xq");
    pronunModelFree(m);
    return 0;
  }
  if (mode == 1) {
    // The fixed model is built once and only read.
    static const PronunModel* const built = pronunModelBuild(kDictionary, kPhones, kLetters, nullptr);
    transcribe(built, std::string(reinterpret_cast<const char*>(data), size).c_str());
    return 0;
  }
  if (mode == 0) {
    PronunModel* m = pronunModelBuild(kDictionary, kPhones, kLetters, nullptr);
    for (size_t k = 0; k + 3 < size; k += 4) {
      switch (data[k] % 8) {
        case 0: damage(m->phoneNames, m->phoneCount, data + k); break;
        case 1: damage(m->letterRuleStart, m->alphabetCount, data + k); break;
        case 2: damage(m->ruleOutput, m->ruleCount, data + k); break;
        case 3: damage(m->bucketStart, m->bucketCount, data + k); break;
        case 4: damage(m->entryFirstRecord, m->entryCount, data + k); break;
        case 5: damage(m->entryExtraLetters, m->entryCount, data + k); break;
        case 6: damage(m->lexiconBytes, m->lexiconSize, data + k); break;
        default: damage(m->ruleContext, m->ruleCount, data + k); break;
      }
    }
    transcribe(m, "ab pro ten dad xq");
    pronunModelFree(m);
    return 0;
  }
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
  GS_Result* holder = GS_ResultNew();
  CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
  if (object != nullptr) {
    rcRetain(object);
    if (std::strcmp(Cntr_DefName(object->def), "usearch/phonrules") == 0 && object->data != nullptr) {
      const auto* rules = static_cast<const PhoneRuleSet*>(object->data);
      const char* names[] = {"flap"};
      for (const char* modeName : {static_cast<const char*>(nullptr), "rewrite", "optional", "ignored", "casual"}) {
        CompileError error;
        PhoneRuleStates* states = phoneRulesInit(rules, modeName, names, 1, names, 1, names, 1, &error);
        if (states != nullptr) phoneRulesApplyMode(states, "casual", &error);
        phoneRulesFree(states);
      }
    }
    const char* name = Cntr_DefName(object->def);
    if (std::strcmp(name, "pronunx/constant4") == 0 && object->data != nullptr) {
      transcribe(static_cast<const PronunModel*>(object->data), "ab pro ten dad xq");
    }
    if (std::strcmp(name, "adapt/adaptTxtToPhnC1") == 0 && object->data != nullptr) {
      AdaptObject adapt{};
      TxtToPhn* t = nullptr;
      if (txtToPhnCreate(&adapt, static_cast<const TxtToPhnC*>(object->data), &t, nullptr) == 0) {
        if (t->pronunVar != nullptr) memFree(textToPhones(t->pronunVar, "ab pro ten dad xq", "noun", 0, 0, nullptr));
        if (t->normaliser != nullptr) {
          uint32_t code = 0;
          memFree(textNormApply(static_cast<char*>(std::memcpy(memAlloc(8), "AB ab x", 8)), t->normaliser,
                                TEXTNORM_ALL_SETS, 0, nullptr, &code));
        }
        txtToPhnDestroy(&adapt, t);
      }
      adaptObjectClear(&adapt);
    }
    rcRelease(object);
  }
  GS_ResultFree(holder);
  rcRelease(stream);
  return 0;
}
