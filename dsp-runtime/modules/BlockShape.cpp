// Routing per frame, block stores and captures, and block shape: the frame multiplexer and
// demultiplexer, interleaving two wires into a complex one, frame shift, zero-stuffing, pad and
// fit, sample and hold, and control to audio. They move 32-bit words and so serve every sample
// type. A frame is one point of every channel: channels words, twice that on a complex wire.

#include <algorithm>
#include <cstring>

#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

namespace block_shape_modules {
namespace {

constexpr ModuleProcessFn BYPASS = GUARDED_GENERIC_BYPASS;

struct Frames {
  uint32_t width = 0;  // words per frame
  uint32_t count = 0;  // frames per block

  static Frames of(const WireBuffer& wire) {
    const Shape shape = Shape::of(wire);
    return {shape.width * wire.channels, shape.points};
  }
};

// Frame f of `from` into frame f of `to`: what both frames hold, the rest of `to`'s frame zeroed;
// a frame `from` lacks gives zeros.
void copyFrame(const WireBuffer& from, const WireBuffer& to, uint32_t f) {
  const Frames src = Frames::of(from);
  const Frames dst = Frames::of(to);
  uint32_t* out = to.data + uint64_t(f) * dst.width;
  const uint32_t n = f < src.count ? std::min(src.width, dst.width) : 0;
  if (n) VecCopy(from.data + uint64_t(f) * src.width, 1, out, 1, int32_t(n));
  VecFillWord(out + n, 1, 0, int32_t(dst.width - n));
}

// Frame multiplexer: input 0 the index wire (int32 per frame), inputs 1 .. N-1 the data wires.
int32_t prepareMultiplexer(const ModuleCall& call) {
  return call.inputs() >= 2 && call.outputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE;
}

bool multiplex(const ModuleCall& call) {
  const WireBuffer& index = call.in(0);
  const WireBuffer& out = call.out(0);
  const int64_t lastData = int64_t(call.inputs()) - 1;
  const Frames frames = Frames::of(out);
  for (uint32_t f = 0; f < frames.count; ++f) {
    // Out-of-range indices stick to the first or last data wire; a missing one means the first.
    const int64_t i = f < index.words() ? int32_t(index.data[f]) : 0;
    const uint32_t input = uint32_t(std::clamp<int64_t>(i + 1, 1, lastData));
    copyFrame(call.in(input), out, f);
  }
  return true;
}

bool multiplexBypass(const ModuleCall& call) {
  CopyAndZeroFill(call.in(1).data, call.in(1).words(), call.out(0).data, call.out(0).words());
  return true;
}

// Demultiplexer: output word 0 (clamped) receives the input, every other output zeros.
bool demultiplex(const ModuleCall& call) {
  if (call.inputs() < 1) return false;
  if (call.outputs() == 0) return true;
  const uint32_t selected = uint32_t(ClampWord(call.intWord(0), 0, int32_t(call.outputs()) - 1));
  for (uint32_t k = 0; k < call.outputs(); ++k) {
    const WireBuffer& out = call.out(k);
    CopyAndZeroFill(call.in(0).data, k == selected ? call.in(0).words() : 0, out.data, out.words());
  }
  return true;
}

bool copy(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  CopyAndZeroFill(call.in(0).data, call.in(0).words(), call.out(0).data, call.out(0).words());
  return true;
}

// Interleave: output word 2k = input 0 word k, 2k + 1 = input 1 word k.
bool interleave(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return false;
  const WireBuffer& out = call.out(0);
  const uint32_t n = std::min({call.in(0).words(), call.in(1).words(), out.words() / 2});
  if (call.in(0).data == out.data || call.in(1).data == out.data) return false;
  VecCopy(call.in(0).data, 1, out.data, 2, int32_t(n));
  VecCopy(call.in(1).data, 1, out.data + 1, 2, int32_t(n));
  VecFillWord(out.data + 2 * n, 1, 0, int32_t(out.words() - 2 * n));
  return true;
}

// Block store: word 0 mode (0 pass, 1 pass and store, 2 replay the store, others nothing);
// private 0 the store, channel-major.
int32_t prepareStore(const ModuleCall& call) {
  if (call.inputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(0).words(), PREFER_HEAP_2);
}

void storeChannelMajor(const WireBuffer& wire, uint32_t* store) {
  const Shape shape = Shape::of(wire);
  for (uint32_t c = 0; c < wire.channels; ++c) {
    CopyChannel(wire.data, wire.channels, c, store + uint64_t(c) * wire.blockSize, 1, 0, shape.points, shape.width);
  }
}

bool blockStore(const ModuleCall& call) {
  if (call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  uint32_t* store = call.array<uint32_t>(0, in.words());
  if (!store) return false;
  switch (call.intWord(0)) {
    case 0:
      CopyAndZeroFill(in.data, in.words(), out.data, out.words());
      break;
    case 1:
      CopyAndZeroFill(in.data, in.words(), out.data, out.words());
      for (uint32_t c = 0; c < in.channels; ++c) {
        VecCopy(in.data + c, int32_t(in.channels), store + uint64_t(c) * in.blockSize, 1, int32_t(in.blockSize));
      }
      break;
    case 2: {
      // Interleaved again into the output; an output of another shape takes what fits.
      const uint32_t channels = std::min(in.channels, out.channels);
      const uint32_t frames = std::min(in.blockSize, out.blockSize);
      VecFillWord(out.data, 1, 0, int32_t(out.words()));
      for (uint32_t c = 0; c < channels; ++c) {
        VecCopy(store + uint64_t(c) * in.blockSize, 1, out.data + c, int32_t(out.channels), int32_t(frames));
      }
      break;
    }
    default:
      break;
  }
  return true;
}

// Frame shift: word 0 frames (clamped to the block), zero fill; real and imaginary words move
// together. Works in place.
bool shiftFrames(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const Frames frames = Frames::of(in);
  if (Frames::of(out).width != frames.width) return false;
  const int32_t count = int32_t(std::min(frames.count, Frames::of(out).count));
  const int32_t s = ClampWord(call.intWord(0), -count, count);
  const uint64_t width = frames.width;
  const uint64_t kept = uint64_t(count - (s < 0 ? -s : s));
  if (s >= 0) {
    std::memmove(out.data + uint64_t(s) * width, in.data, kept * width * 4);
    VecFillWord(out.data, 1, 0, int32_t(uint64_t(s) * width));
  } else {
    std::memmove(out.data, in.data + uint64_t(-s) * width, kept * width * 4);
    VecFillWord(out.data + kept * width, 1, 0, int32_t(uint64_t(-s) * width));
  }
  VecFillWord(out.data + uint64_t(count) * width, 1, 0, int32_t(out.words() - uint64_t(count) * width));
  return true;
}

int32_t setNothing(const ModuleCall&, uint32_t) { return DSP_OK; }

// Zero-stuffing by word 0 (L): input frame k to output frame k x L, zeros between.
bool zeroStuff(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const int32_t factor = call.intWord(0);
  if (factor < 1 || in.data == out.data) return false;
  VecFillWord(out.data, 1, 0, int32_t(out.words()));
  const uint64_t outFrames = out.blockSize;
  const uint32_t frames = uint32_t(std::min<uint64_t>(in.blockSize, (outFrames + uint64_t(factor) - 1) / factor));
  const uint32_t channels = std::min(in.channels, out.channels);
  for (uint32_t c = 0; c < channels; ++c) {
    const int64_t stride = int64_t(out.channels) * factor;
    if (stride > INT32_MAX) {
      if (frames > 0) out.data[c] = in.data[c];  // only frame 0 lands inside the output
      continue;
    }
    VecCopy(in.data + c, int32_t(in.channels), out.data + c, int32_t(stride), int32_t(frames));
  }
  return true;
}

// Pad and fit: the input's words at the start of the output, zeros after; a shorter output takes
// what fits.
bool fit(const ModuleCall& call) { return copy(call); }

// Capture of every block into the store, interleaved as it arrives.
bool captureInterleaved(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  uint32_t* store = call.array<uint32_t>(0, in.words());
  if (!store) return false;
  VecCopy(in.data, 1, store, 1, int32_t(in.words()));
  return true;
}

// One-shot capture: input 0 trigger, input 1 data. Words 0 armed, 1 trigger position + 1, 2
// capture without a trigger. Complex data points keep both words.
int32_t prepareTriggeredCapture(const ModuleCall& call) {
  if (call.inputs() < 2) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.in(1).words(), PREFER_HEAP_2);
}

bool triggeredCapture(const ModuleCall& call) {
  const WireBuffer& trigger = call.in(0);
  const WireBuffer& data = call.in(1);
  uint32_t* store = call.array<uint32_t>(0, data.words());
  if (!store) return false;
  if (call.word(0) == 0) return true;
  const uint32_t* begin = trigger.data;
  const uint32_t* end = begin + trigger.words();
  const uint32_t* first = std::find_if(begin, end, [](uint32_t w) { return w != 0; });
  const bool triggered = first != end;
  call.word(1) = triggered ? uint32_t(first - begin) + 1 : 0;
  if (triggered || call.word(2) != 0) {
    call.word(0) = 0;
    storeChannelMajor(data, store);
  }
  return true;
}

// Sample and hold: input 0 control, input 1 data; private 0 the held frame. A one-channel
// control holds whole frames, a control of the data's channel count each channel on its own.
int32_t prepareSampleHold(const ModuleCall& call) {
  if (call.inputs() < 2 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, Frames::of(call.in(1)).width, ARRAY_PREFERENCE);
}

bool sampleHold(const ModuleCall& call) {
  const WireBuffer& control = call.in(0);
  const WireBuffer& data = call.in(1);
  const WireBuffer& out = call.out(0);
  const Frames frames = Frames::of(data);
  uint32_t* held = call.array<uint32_t>(0, frames.width);
  if (!held) return false;
  const bool perChannel = control.channels == data.channels && control.channels > 1;
  const uint32_t pointWidth = Shape::of(data).width;
  const Frames outFrames = Frames::of(out);
  const uint32_t count = std::min(frames.count, outFrames.width == frames.width ? outFrames.count : 0u);
  for (uint32_t f = 0; f < count; ++f) {
    const uint32_t* frame = data.data + uint64_t(f) * frames.width;
    for (uint32_t c = 0; c < data.channels; ++c) {
      const uint64_t at = perChannel ? uint64_t(f) * control.channels + c : uint64_t(f) * control.channels;
      if (at < control.words() && control.data[at] != 0) {
        std::copy_n(frame + c * pointWidth, pointWidth, held + c * pointWidth);
      }
    }
    std::copy_n(held, frames.width, out.data + uint64_t(f) * frames.width);
  }
  VecFillWord(out.data + uint64_t(count) * frames.width, 1, 0,
              int32_t(out.words() - uint64_t(count) * frames.width));
  return true;
}

bool sampleHoldBypass(const ModuleCall& call) {
  CopyAndZeroFill(call.in(1).data, call.in(1).words(), call.out(0).data, call.out(0).words());
  return true;
}

// Control to audio: output channel k is input word k times word 0 over the whole block.
bool controlToAudio(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return false;
  const WireBuffer& in = call.in(0);
  const WireBuffer& out = call.out(0);
  const float gain = call.floatWord(0);
  for (uint32_t k = 0; k < out.channels; ++k) {
    const float value = k < in.words() ? in.floats()[k] * gain : 0.0f;
    VecFill(out.floats() + k, int32_t(out.channels), int32_t(out.blockSize), value);
  }
  return true;
}

int32_t needsInput(const ModuleCall& call) { return call.inputs() >= 1 ? DSP_OK : DSP_OUT_OF_RANGE; }

constexpr ModuleClass ROWS[] = {
    {0xBEEF0D25, 0, 0, Guarded<multiplex>, Guarded<multiplexBypass>, nullptr, prepareMultiplexer},
    {0xBEEF0FD8, 1, 0, Guarded<demultiplex>, BYPASS},
    {0xBEEF0D35, 0, 0, Guarded<copy>, Guarded<copy>},
    {0xBEEF0D1B, 0, 0, Guarded<interleave>, Guarded<interleave>},
    {0xBEEF0D1C, 0, 0, Guarded<interleave>, Guarded<interleave>},
    {0xBEEF0FF1, 1, 1, Guarded<blockStore>, BYPASS, nullptr, prepareStore},
    {0xBEEF0D18, 1, 1, Guarded<blockStore>, BYPASS, nullptr, prepareStore},
    {0xBEEF0D36, 1, 0, Guarded<shiftFrames>, BYPASS, GuardedSet<setNothing>},
    {0xBEEF0D47, 1, 0, Guarded<zeroStuff>, Guarded<zeroStuff>},
    {0xBEEF0D50, 0, 0, Guarded<fit>, Guarded<fit>},
    {0xBEEF0D51, 0, 0, Guarded<fit>, Guarded<fit>},
    {0xBEEF0D54, 0, 1, Guarded<captureInterleaved>, BYPASS, nullptr, prepareStore},
    {0xBEEF0D43, 3, 1, Guarded<triggeredCapture>, BYPASS, nullptr, prepareTriggeredCapture},
    {0xBEEF0D23, 0, 1, Guarded<sampleHold>, Guarded<sampleHoldBypass>, nullptr, prepareSampleHold},
    {0xBEEF0FD3, 1, 0, Guarded<controlToAudio>, BYPASS, nullptr, needsInput, 0x1},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace block_shape_modules

std::span<const ClassRecord> BlockShapeClasses() { return block_shape_modules::RECORDS; }

}  // namespace velmora::dsp::modules
