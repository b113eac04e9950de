// Per-channel band equaliser: which write takes a band's custom section. Type 21 follows every
// write of the custom sections, type 22 only a write of the band parameters; the masks are those
// a tuning client's masked writes carry.

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

constexpr uint32_t TYPES_MEMBER = 12, CUSTOM_MEMBER = 16, TARGETS_MEMBER = 17;

TEST_F(ModuleTest, CustomSectionsAreTakenByTheWriteTheirTypeFollows) {
  const uint32_t in = wire(1, 4), out = wire(1, 4);
  const uint32_t m = module(0xBEEF0D56, {in}, {out}, {2, 0, 0, 0});
  ASSERT_EQ(setArray(m, TYPES_MEMBER, {21, 22}), DSP_OK);
  const std::vector<float> section = {0.5f, 0.25f, 0.125f, -0.5f, 0.25f};
  std::vector<uint32_t> custom;
  for (int band = 0; band < 2; ++band) {
    for (float v : section) custom.push_back(fbits(v));
  }
  const auto masked = [&](uint32_t member, const std::vector<uint32_t>& words) {
    return SetValuesMasked(instance(), valueAddress(m, member, true), 0, 1u << member, uint32_t(words.size()),
                           words.data());
  };
  ASSERT_EQ(masked(CUSTOM_MEMBER, custom), DSP_OK);
  std::vector<uint32_t> targets = readArray(m, TARGETS_MEMBER, 10);
  EXPECT_EQ(std::vector<uint32_t>(targets.begin(), targets.begin() + 5), std::vector<uint32_t>(custom.begin(), custom.begin() + 5));
  EXPECT_EQ(std::vector<uint32_t>(targets.begin() + 5, targets.end()), std::vector<uint32_t>(5, 0)) << "type 22 waits";
  ASSERT_EQ(masked(TYPES_MEMBER, {21, 22}), DSP_OK);
  targets = readArray(m, TARGETS_MEMBER, 10);
  EXPECT_EQ(targets, custom);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
