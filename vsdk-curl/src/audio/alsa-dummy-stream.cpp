// The front end without signal processing: channel 0 of every third 48 kHz frame, upper 16 bits.

#include <algorithm>
#include <memory>
#include <vector>

#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"

namespace velmora::vsdk::afe::dummy {

namespace {

constexpr uint32_t kBlockFrames = 1024;
constexpr uint32_t kRingSamples = 131072;
// Reads and processing blocks differ in size: four reads of 768 frames make three blocks of 1024.
constexpr snd_pcm_uframes_t kReadFrames = 768;
// The division rounds down, so frame 1023 is not used and the next block starts again at its own
// frame 0.
constexpr uint32_t kOutputPerBlock = kBlockFrames / 3;  // frames 0, 3, ... 1020: 341

CaptureProfile captureProfile() {
  CaptureProfile profile;
  profile.blockFrames = kReadFrames;
  profile.countsElapsed = true;
  profile.overflow = CaptureProfile::Overflow::LOG_EACH_AND_DROP;
  return profile;
}

}  // namespace

class ProviderData : public ALSAProviderData {
 public:
  // The vectors take their sizes from the constants declared before them, so the member order
  // matters. With two channels selected, selectionSize is 2048 and outputBlockSize 682.
  ProviderData(VsdkLite* context, uint32_t selected)
      : ALSAProviderData(context, kRingSamples, captureProfile(), kBlockFrames * ALSA_NUM_INPUT_CHANNELS),
        inputBlockSize(kBlockFrames * ALSA_NUM_INPUT_CHANNELS),
        selectionSize(selected * kBlockFrames),
        outputBlockSize(selected * kBlockFrames / 3),
        selectedChannels(selected),
        selectionBlock(selectionSize),
        outputBlock(std::max(outputBlockSize, kOutputPerBlock)) {}
  // The threads must stop here, while the block buffers that processBlock writes still exist.
  ~ProviderData() override { stopThreads(); }

  const uint32_t inputBlockSize;
  const uint32_t selectionSize;
  const uint32_t outputBlockSize;
  const uint32_t captureChannels = ALSA_NUM_INPUT_CHANNELS;
  const uint32_t selectedChannels;
  std::vector<int32_t> selectionBlock;
  std::vector<int16_t> outputBlock;

 protected:
  // Packs the selected channels together, then takes channel 0 of every third frame. With two
  // channels, output 340 reads index 3 x 340 x 2 = 2040, which is frame 1020. The shift keeps the
  // upper half: 0x12345678 becomes 0x1234.
  void processBlock(const int32_t* input) override {
    const uint32_t a = selectedChannels;
    for (uint32_t f = 0; f < kBlockFrames; ++f)
      for (uint32_t k = 0; k < a; ++k) selectionBlock[f * a + k] = input[f * captureChannels + k];
    // No filtering before the reduction to 16 kHz.
    for (uint32_t j = 0; j < kOutputPerBlock; ++j) outputBlock[j] = static_cast<int16_t>(selectionBlock[3 * j * a] >> 16);
    if (writeOutput(outputBlock.data(), kOutputPerBlock) < kOutputPerBlock)
      afeLog(context, kAfeError, "Processed out ringbuffer OVERFLOW");
  }
};

}  // namespace velmora::vsdk::afe::dummy

namespace velmora::vsdk::afe {

bool setupDummyAfe(VsdkLite* context) {
  int selected = context->config().audio_num_inputs;
  // The count sizes the buffers and is cast to unsigned, so zero and negative values are raised to
  // 1 and large ones cut to the device's channel count.
  if (selected < 1 || selected > static_cast<int>(ALSA_NUM_INPUT_CHANNELS)) {
    const int clamped = std::clamp(selected, 1, static_cast<int>(ALSA_NUM_INPUT_CHANNELS));
    afeLog(context, kAfeWarning, "Dummy AFE: audio_num_inputs %d outside 1..%u, using %d", selected,
           ALSA_NUM_INPUT_CHANNELS, clamped);
    selected = clamped;
  }
  afeLog(context, kAfeInfo, "Dummy AFE");
  auto d = std::make_unique<dummy::ProviderData>(context, static_cast<uint32_t>(selected));
  afeLog(context, kAfeInfo, "inCount:%u outCount:%u outCount1616:%u", d->inputBlockSize, d->selectionSize,
         d->outputBlockSize);
  // Capture is set up with the read size of 768 frames, not the block size.
  d->setupCapture(dummy::kReadFrames);
  d->startThreads();
  context->setProvider(std::move(d));
  return true;
}

// Works for any provider derived from ALSAProviderData. Without a provider, or with one of another
// type, the cast gives null and so does the function.
ByteStream* streamFromProvider(VsdkLite* context) {
  auto* provider = dynamic_cast<ALSAProviderData*>(context->provider());
  return provider ? providerStreamNew(provider) : nullptr;
}

}  // namespace velmora::vsdk::afe
