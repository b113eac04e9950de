// libFuzzer entry: text-normalisation rules on hostile bytes. Whatever comes in, creation
// either refuses the rules with a code or the rules apply within their limits; nothing leaks.
//
// The first byte picks the mode: 0, the rest is rule text for the compiler, applied to a fixed
// phrase; 1, a stored record ("textnorm/regexpC5") read by the container reader, then checked
// and applied; 2, the rest is a text for fixed rules; 3, a compiled rule set with its u16
// arrays overwritten by the rest, the damage the check must catch.

#include <cstdint>
#include <cstring>
#include <string>

#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/search/pronun/wwe_pronun.h"

namespace {

const char kRules[] =
    "([A-Z]+)\t\\1+32\n"
    "on\tCOND|0001\n"
    "(a|ab)*c\t<\\1>\tneeds=0001\n"
    "x\tCOND&0000!\n"
    "[0-9]+(\\.[0-9]*)?\t#\n"
    "bb\tb\trescan\n";
const char kPhrase[] = "Hello ON abab c 12.5 b";

void applyAll(const TextNormRules* rules, const std::string& text) {
  TextNormVar* var = textNormCreateVar(rules, nullptr);
  if (var == nullptr) return;
  for (const uint16_t set : {uint16_t{TEXTNORM_ALL_SETS}, uint16_t{0}, uint16_t{3}}) {
    auto* copy = static_cast<char*>(memAlloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    uint16_t* applied = nullptr;
    uint32_t error = 0;
    char* out = textNormApply(copy, var, set, 0x0001, &applied, &error);
    if ((out == nullptr) == (error == 0)) __builtin_trap();
    memFree(out);
    memFree(applied);
  }
  textNormFreeVar(var);
}

std::string textOf(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  wwePronunInstall();
  const uint8_t mode = data[0] & 3;
  ++data, --size;
  if (mode == 0) {
    TextNormRules* rules = textNormCompile(textOf(data, size).c_str(), nullptr);
    if (rules != nullptr) applyAll(rules, kPhrase);
    textNormRulesFree(rules);
  } else if (mode == 1) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto* stream = static_cast<ByteStream*>(rcRetain(wweStreamFromMemory(bytes.data(), bytes.size(), 0)));
    GS_Result* holder = GS_ResultNew();
    CntrObject* object = Cntr_ObjReadRecord(holder, nullptr, stream, nullptr);
    if (object != nullptr) {
      rcRetain(object);
      const char* type = Cntr_DefName(object->def);
      if (std::strncmp(type, "textnorm/regexpC", 16) == 0 && object->data != nullptr)
        applyAll(static_cast<const TextNormRules*>(object->data), kPhrase);
      rcRelease(object);
    }
    GS_ResultFree(holder);
    rcRelease(stream);
  } else {
    // The fixed rules are compiled once and only read; the damage goes to a copy of this run's own.
    static const TextNormRules* const compiled = textNormCompile(kRules, nullptr);
    if (mode == 2) {
      applyAll(compiled, std::string(reinterpret_cast<const char*>(data), size).c_str());
    } else {
      TextNormRules* rules = textNormRulesClone(compiled);
      uint16_t* arrays[] = {rules->setFirstElement, rules->setFirstAlternative, rules->setReplacement,
                            rules->setFlags,        rules->alternativeFirstElement, rules->elementKind,
                            rules->elementValue,    rules->elementSuccessorStart, rules->successorLists,
                            rules->classStart,      rules->classEntries};
      const uint16_t counts[] = {rules->setCount,         rules->setCount,     rules->setCount,
                                 rules->setCount,         rules->alternativeCount, rules->elementCount,
                                 rules->elementCount,     rules->elementCount, rules->successorEntryCount,
                                 rules->classCount,       rules->classEntryCount};
      for (size_t k = 0; k + 3 < size; k += 4) {
        const size_t which = data[k] % (sizeof counts / sizeof counts[0]);
        if (counts[which] == 0) continue;
        arrays[which][data[k + 1] % counts[which]] = static_cast<uint16_t>(data[k + 2] | data[k + 3] << 8);
      }
      applyAll(rules, kPhrase);
      textNormRulesFree(rules);
    }
  }
  return 0;
}
