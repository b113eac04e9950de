// libFuzzer target over the whole module library: fuzz bytes make wires, create modules of every
// class with pins and words of their choosing, write public words, arrays and raw members (the
// module's own words, a wire's shape), change states and pump. Nothing may crash, trip the
// sanitizers or overwrite a heap guard word.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "dsp-runtime/Objects.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/Wires.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace {

using namespace velmora::dsp;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool empty() const { return m_position >= m_size; }
  uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
  uint32_t word() {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w |= uint32_t(byte()) << (8 * k);
    return w;
  }
  // A word that is often one of the values that matter to sizes and indices.
  uint32_t interestingWord() {
    static constexpr uint32_t VALUES[] = {0, 1, 2, 3, 7, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x3F800000, 100, 64};
    const uint8_t pick = byte();
    return pick < 2 * std::size(VALUES) ? VALUES[pick % std::size(VALUES)] : word();
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

RuntimeInstance& freshInstance() {
  static testing::TestRuntime* runtime = [] {
    auto* r = new testing::TestRuntime(1 << 15);
    modules::InstallModuleClassTable();
    r->instance().classTable = modules::ModuleClassTable();
    // A broken guard word means a module wrote outside its memory: stop right there.
    dspState().guardFailure = [](const RuntimeInstance&, HeapRef) {
      if (!std::getenv("QW_FUZZ_TRACE")) std::abort();
    };
    return r;
  }();
  ResetInstance(runtime->instance());
  dspState().currentInstance = &runtime->instance();
  return runtime->instance();
}

struct Module {
  uint32_t id;
  uint32_t words;  // members 0 .. words-1 belong to the module
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RuntimeInstance& instance = freshInstance();
  const ClassTable& table = modules::ModuleClassTable();
  Bytes in(data, size);
  std::vector<uint32_t> wires;
  std::vector<Module> modules;
  static const bool trace = std::getenv("QW_FUZZ_TRACE") != nullptr;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.byte() % 8;
    if (trace) std::fprintf(stderr, "step %d: op %u, %zu modules, %zu wires\n", step, op, modules.size(), wires.size());
    switch (op) {
      case 0: {  // a wire of up to 8 channels and 64 frames, maybe complex
        const uint32_t channels = 1 + in.byte() % 8;
        const uint32_t block = 1 + in.byte() % 64;
        const uint32_t complex = (in.byte() & 1) << 27;
        int32_t status = DSP_OK;
        const uint32_t id = CreateWire(instance, &status, 0x473B8000u /* 48000.0f */,
                                       (4u << 28) | complex | (block << 10) | channels, block, 0);
        if (status == DSP_OK) wires.push_back(id);
        break;
      }
      case 1: {  // a module of any class, on any wires, with any words
        // Two bytes: the library has more classes than one byte can name.
        const ClassRecord& record = *table.records[(in.byte() | uint32_t(in.byte()) << 8) % table.count];
        const uint32_t inputs = in.byte() % 5;
        const uint32_t outputs = in.byte() % 5;
        const uint32_t scratch = in.byte() % 2;  // the transforms work through a scratch wire
        std::vector<uint32_t> pins;
        for (uint32_t k = 0; k < inputs + outputs + scratch && !wires.empty(); ++k) {
          pins.push_back(wires[in.byte() % wires.size()]);
        }
        if (pins.size() != inputs + outputs + scratch) break;
        std::vector<uint32_t> words(record.publicWords() + (in.byte() == 0xFF ? 1 : 0));
        for (uint32_t& w : words) w = in.interestingWord();
        int32_t status = DSP_OK;
        const HeapRef ref = CreateModuleByPinIds(instance, record.classId, &status,
                                                 inputs | (outputs << 8) | (scratch << 16), pins.data(),
                                                 uint32_t(words.size()), words.data());
        if (trace) std::fprintf(stderr, "  class 0x%08X %u in %u out: %d\n", record.classId, inputs, outputs, status);
        if (ModuleInstance* module = ref ? ResolveModule(instance, ref) : nullptr) {
          modules.push_back({module->header.id, uint32_t(ObjectWordCount(instance, ref))});
          // A compound's inner modules are objects of their own that a client can write and
          // switch while the compound runs them.
          for (HeapRef inner : instance.moduleRecords[ref].inners) {
            if (ModuleInstance* m = ResolveModule(instance, inner)) {
              modules.push_back({m->header.id, uint32_t(ObjectWordCount(instance, inner))});
            }
          }
        }
        break;
      }
      case 2: {  // a public or private word through the value operations (set runs)
        if (modules.empty()) break;
        const Module& m = modules[in.byte() % modules.size()];
        SetValueMasked(instance, valueAddress(m.id, 8 + in.byte() % 8), in.interestingWord(), in.word(), 0);
        break;
      }
      case 3: {  // one of the arrays the module took, through its pointer member
        if (modules.empty()) break;
        const Module& m = modules[in.byte() % modules.size()];
        ObjectRef object;
        if (FindObjectById(instance, m.id, object) != DSP_OK) break;
        auto found = instance.moduleRecords.find(object.object);
        if (found == instance.moduleRecords.end() || found->second.arrays.empty()) break;
        const ModuleArray array = found->second.arrays[in.byte() % found->second.arrays.size()];
        // Only while the member still names the array: a re-pointed member is the runtime's
        // value access writing where a client points it, which no module can prevent.
        if (instance.heap.words[object.object + array.member] != array.array) break;
        std::vector<uint32_t> words(in.byte() % 16);
        for (uint32_t& w : words) w = in.interestingWord();
        const uint64_t index = array.words ? in.byte() % array.words : 0;
        words.resize(std::min<uint64_t>(words.size(), array.words - index));
        SetValuesMasked(instance, valueAddress(m.id, array.member, true), uint32_t(index), 0x7FFFFFFF,
                        uint32_t(words.size()), words.data());
        break;
      }
      case 4: {  // a raw write of any of the module's own words, pointers and wire table included
        if (modules.empty()) break;
        const Module& m = modules[in.byte() % modules.size()];
        const uint32_t member = 3 + in.byte() % (m.words - 3);
        const uint32_t value = in.interestingWord();
        if (trace) std::fprintf(stderr, "  module %u member %u = 0x%08X\n", m.id, member, value);
        WriteWord(instance, valueAddress(m.id, member), value, 0);
        break;
      }
      case 5: {  // a wire reshaped after the modules were built on it
        if (wires.empty()) break;
        const uint32_t id = wires[in.byte() % wires.size()];
        const uint32_t member = 5 + in.byte() % 2;
        const uint32_t value = in.interestingWord();
        if (trace) std::fprintf(stderr, "  wire %u member %u = 0x%08X\n", id, member, value);
        WriteWord(instance, valueAddress(id, member), value, 0);
        break;
      }
      case 6: {
        if (modules.empty()) break;
        ObjectRef object;
        if (FindObjectById(instance, modules[in.byte() % modules.size()].id, object) == DSP_OK) {
          SetModuleState(instance, object.object, in.byte() % 4);
        }
        break;
      }
      default: {  // pump every module once
        for (const Module& m : modules) {
          ObjectRef object;
          if (FindObjectById(instance, m.id, object) != DSP_OK) continue;
          RunModuleOnce(instance, object.object);
          if (trace) std::fprintf(stderr, "  ran %u: %u broken guards\n", m.id, CheckHeapGuards(instance));
        }
        RunDeferredSet(instance);
        CheckHeapGuards(instance);
        break;
      }
    }
  }
  return 0;
}
