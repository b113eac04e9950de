// Spectral gain tables (noise suppression): every bin is scaled by a gain looked up in a fixed
// two-dimensional table. Per bin the input power is smoothed (12 Hz), a background level follows
// it (falling at once, rising over 2000 ms), two signal-to-background ratios are formed (one of
// the current frame, one blended with the previous frame's output power) and looked up with
// bilinear interpolation; the gain is smoothed (5 Hz) and applied. One member works on one channel
// with a 10 x 10 table of linear gains, the other on every channel with a 20 x 20 table in dB
// indexed by ratios in dB, and can put its gains out.
//
// The per-bin series run at the wire's frame rate, which layouts give spectral wires as their
// sample rate.

#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>

#include "dsp-runtime/kernels/FilterDesign.h"
#include "dsp-runtime/kernels/VectorKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace gain_tables_modules {
namespace {

// Linear gains; rows from the blended ratio, columns from the current one.
constexpr float T10[10 * 10] = {
    0.23835f, 0.35461f, 0.4557f, 0.55078f, 0.64309f, 0.73416f, 0.82476f, 0.91536f, 1.0062f, 1.0975f,
    0.18066f, 0.27959f, 0.37159f, 0.46221f, 0.5531f, 0.64484f, 0.73758f, 0.83133f, 0.92602f, 1.0215f,
    0.15539f, 0.24879f, 0.33944f, 0.43088f, 0.52377f, 0.6181f, 0.71369f, 0.8103f, 0.90772f, 1.0058f,
    0.14091f, 0.23232f, 0.32354f, 0.41662f, 0.51154f, 0.60793f, 0.70541f, 0.80367f, 0.90249f, 1.0017f,
    0.13151f, 0.22238f, 0.3147f, 0.40936f, 0.50587f, 0.60364f, 0.70224f, 0.80137f, 0.90084f, 1.0005f,
    0.12494f, 0.21595f, 0.30945f, 0.40543f, 0.50307f, 0.60172f, 0.70096f, 0.80053f, 0.90029f, 1.0002f,
    0.12013f, 0.2116f, 0.3062f, 0.40321f, 0.50164f, 0.60083f, 0.70042f, 0.80021f, 0.9001f, 1.0001f,
    0.11648f, 0.20856f, 0.30413f, 0.40193f, 0.50089f, 0.60041f, 0.70018f, 0.80008f, 0.90004f, 1.0f,
    0.11364f, 0.20639f, 0.30278f, 0.40117f, 0.50049f, 0.6002f, 0.70008f, 0.80003f, 0.90001f, 1.0f,
    0.11139f, 0.20481f, 0.30189f, 0.40072f, 0.50027f, 0.6001f, 0.70004f, 0.80003f, 0.90001f, 1.0f,
};

// Gains in dB; row r for a current ratio of 20 (r / 9.5 - 1) dB, column c likewise for the
// blended ratio.
constexpr float T20[20 * 20] = {
    -21.092f, -18.987f, -16.883f, -14.781f, -12.685f, -10.602f, -8.5495f, -6.5602f, -4.6874f, -3.0009f, -1.5686f, -0.4297f, 0.4193f, 1.0179f, 1.4221f, 1.6864f, 1.8557f, 1.9625f, 2.0293f, 2.0708f,
    -21.119f, -19.014f, -16.909f, -14.807f, -12.71f, -10.626f, -8.5725f, -6.5817f, -4.7071f, -3.0188f, -1.5848f, -0.44457f, 0.40545f, 1.0048f, 1.4094f, 1.6741f, 1.8435f, 1.9504f, 2.0173f, 2.0589f,
    -21.161f, -19.056f, -16.951f, -14.848f, -12.75f, -10.665f, -8.6095f, -6.6162f, -4.7387f, -3.0475f, -1.6109f, -0.46843f, 0.38324f, 0.98374f, 1.3891f, 1.6543f, 1.824f, 1.9312f, 1.9982f, 2.0398f,
    -21.23f, -19.124f, -17.018f, -14.914f, -12.815f, -10.727f, -8.6687f, -6.6714f, -4.7893f, -3.0934f, -1.6524f, -0.50642f, 0.34789f, 0.95024f, 1.3569f, 1.6228f, 1.7931f, 1.9005f, 1.9677f, 2.0095f,
    -21.338f, -19.232f, -17.125f, -15.02f, -12.918f, -10.826f, -8.7625f, -6.7587f, -4.8692f, -3.1657f, -1.7178f, -0.56621f, 0.29231f, 0.89761f, 1.3062f, 1.5734f, 1.7445f, 1.8525f, 1.92f, 1.962f,
    -21.509f, -19.402f, -17.293f, -15.185f, -13.079f, -10.981f, -8.9093f, -6.8951f, -4.9937f, -3.278f, -1.8191f, -0.65859f, 0.20659f, 0.81654f, 1.2282f, 1.4975f, 1.6698f, 1.7786f, 1.8466f, 1.8889f,
    -21.773f, -19.663f, -17.552f, -15.439f, -13.326f, -11.219f, -9.134f, -7.1032f, -5.1828f, -3.448f, -1.9718f, -0.79732f, 0.078201f, 0.69533f, 1.1118f, 1.3841f, 1.5584f, 1.6684f, 1.7372f, 1.78f,
    -22.168f, -20.056f, -17.94f, -15.82f, -13.696f, -11.574f, -9.4675f, -7.4103f, -5.4602f, -3.6955f, -2.1928f, -0.99699f, -0.10584f, 0.52209f, 0.94571f, 1.2227f, 1.3999f, 1.5117f, 1.5816f, 1.6251f,
    -22.741f, -20.624f, -18.501f, -16.369f, -14.228f, -12.081f, -9.9409f, -7.8425f, -5.8466f, -4.0367f, -2.4943f, -1.2673f, -0.35348f, 0.28998f, 0.72381f, 1.0073f, 1.1887f, 1.3031f, 1.3746f, 1.4191f,
    -23.532f, -21.407f, -19.272f, -17.121f, -14.953f, -12.766f, -10.575f, -8.4131f, -6.3487f, -4.473f, -2.8744f, -1.604f, -0.65921f, 0.0051334f, 0.45258f, 0.74476f, 0.93159f, 1.0494f, 1.1231f, 1.1688f,
    -24.564f, -22.427f, -20.272f, -18.092f, -15.88f, -13.633f, -11.362f, -9.1076f, -6.9457f, -4.9796f, -3.3067f, -1.9808f, -0.9975f, -0.30763f, 0.15622f, 0.45878f, 0.6521f, 0.77395f, 0.8501f, 0.89741f,
    -25.832f, -23.675f, -21.489f, -19.263f, -16.983f, -14.644f, -12.259f, -9.8744f, -7.5831f, -5.5036f, -3.742f, -2.3528f, -1.3271f, -0.60982f, -0.12863f, 0.18476f, 0.3848f, 0.51082f, 0.58953f, 0.63844f,
    -27.303f, -25.114f, -22.879f, -20.581f, -18.2f, -15.728f, -13.184f, -10.632f, -8.1855f, -5.9796f, -4.1259f, -2.6746f, -1.6089f, -0.86646f, -0.36965f, -0.046609f, 0.15939f, 0.28908f, 0.37006f, 0.42036f,
    -28.921f, -26.682f, -24.372f, -21.966f, -19.439f, -16.786f, -14.042f, -11.296f, -8.6862f, -6.3597f, -4.4249f, -2.922f, -1.8242f, -1.0621f, -0.55326f, -0.2228f, -0.012245f, 0.12025f, 0.20295f, 0.25431f,
    -30.621f, -28.306f, -25.884f, -23.322f, -20.598f, -17.719f, -14.749f, -11.81f, -9.0554f, -6.6322f, -4.6368f, -3.097f, -1.9767f, -1.2008f, -0.68354f, -0.34791f, -0.13418f, 0.00026957f, 0.084173f, 0.13627f,
    -32.337f, -29.906f, -27.323f, -24.552f, -21.584f, -18.457f, -15.27f, -12.167f, -9.3048f, -6.815f, -4.7793f, -3.215f, -2.0798f, -1.2948f, -0.77184f, -0.43274f, -0.21688f, -0.081121f, 0.0035906f, 0.056188f,
    -33.997f, -31.401f, -28.601f, -25.575f, -22.343f, -18.981f, -15.618f, -12.399f, -9.4662f, -6.9339f, -4.8724f, -3.2923f, -2.1473f, -1.3564f, -0.82976f, -0.48841f, -0.27115f, -0.13453f, -0.049294f, 0.0036289f,
    -35.528f, -32.711f, -29.648f, -26.346f, -22.868f, -19.321f, -15.837f, -12.546f, -9.569f, -7.01f, -4.932f, -3.3418f, -2.1907f, -1.3959f, -0.86691f, -0.52411f, -0.30596f, -0.16879f, -0.083214f, -0.030083f,
    -36.858f, -33.772f, -30.427f, -26.872f, -23.203f, -19.533f, -15.974f, -12.638f, -9.6338f, -7.0579f, -4.9697f, -3.3731f, -2.218f, -1.4208f, -0.89038f, -0.54666f, -0.32795f, -0.19044f, -0.10465f, -0.051383f,
    -37.929f, -34.556f, -30.953f, -27.205f, -23.41f, -19.664f, -16.06f, -12.696f, -9.6743f, -7.088f, -4.9932f, -3.3926f, -2.2352f, -1.4364f, -0.90507f, -0.56078f, -0.34171f, -0.20398f, -0.11806f, -0.064713f,
};

constexpr float NOISE_FLOOR = 3e-10f;
constexpr float BLEND_SECONDS = 0.3119f;
constexpr float RISE_MS = 2000.0f;
constexpr float POWER_CORNER_HZ = 12.0f;
constexpr float GAIN_CORNER_HZ = 5.0f;
constexpr float SMALLEST_NORMAL = 1.1754944e-38f;
constexpr float BELOW_SMALLEST_DB = -379.2978f;

// Where a member keeps its words.
struct Member {
  bool decibels;  // the 20 x 20 member
  uint32_t publicWords;
  uint32_t blend, beta, rise, riseCoeff, powerCorner, powerSection, gainCorner, gainSection;
  uint32_t states;
};
constexpr Member LINEAR{false, 15, 13, 14, 3, 4, 5, 6, 9, 10, 5};
constexpr Member DECIBEL{true, 16, 14, 15, 4, 5, 6, 7, 10, 11, 6};
constexpr uint32_t WORD_MIN_GAIN_DB = 0, WORD_OVERESTIMATE = 1, WORD_MIN_GAIN = 2, WORD_RHO = 3;

enum State : uint32_t { INPUT_POWER, OUTPUT_POWER, GAIN_STATE, BACKGROUND, PREVIOUS_POWER, APPLIED_GAIN };

// A table position held inside [0, last] (NaN gives 0), so that r + 1 and c + 1 stay inside.
float position(float v, float last) { return v > 0.0f ? std::min(v, last) : 0.0f; }

float bilinear(const float* table, uint32_t columns, float row, float column) {
  const uint32_t r = uint32_t(row), c = uint32_t(column);
  const float fr = row - float(r), fc = column - float(c);
  const float* t0 = table + r * columns + c;
  const float* t1 = t0 + columns;
  return (1.0f - fc) * ((1.0f - fr) * t0[0] + fr * t1[0]) + fc * ((1.0f - fr) * t0[1] + fr * t1[1]);
}

// ln x of a normal float without a library call: the exponent, and the mantissa taken to
// [sqrt(1/2), sqrt(2)) through the atanh series (error below 1e-8, far inside what the
// table look-up resolves).
// The exponent is read as a float (the exponent bits converted and scaled, exact) rather than
// shifted out, so that the loops vectorise whole on targets without wide integer shifts.
float lnNormal(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  float e = float(int32_t(bits & 0x7F800000u)) * (1.0f / 8388608.0f) - 127.0f;
  float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);
  const bool upper = m > 1.41421356f;
  m = upper ? 0.5f * m : m;
  e += upper ? 1.0f : 0.0f;
  const float s = (m - 1.0f) / (m + 1.0f), s2 = s * s;
  const float series = 1.0f + s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f))));
  return e * 0.69314718f + 2.0f * s * series;
}

// 10 log10 of a ratio, with a fixed value below the smallest normal float.
float ratioDb(float ratio) { return ratio >= SMALLEST_NORMAL ? 4.3429446f * lnNormal(ratio) : BELOW_SMALLEST_DB; }

// 10^(g / 20) for the gains the table and its floor give (a few tens of dB): 2^t as 2 to the
// nearest whole power times a Taylor polynomial of the rest (|rest| <= 1/2, error below 2e-7).
float undb20(float g) {
  const float t = std::clamp(g * 0.16609640f, -126.0f, 127.0f);
  const float whole = float(int32_t(t + (t >= 0.0f ? 0.5f : -0.5f)));
  const float r = (t - whole) * 0.69314718f;
  const float p =
      1.0f + r * (1.0f + r * (0.5f + r * (1.0f / 6.0f + r * (1.0f / 24.0f + r * (1.0f / 120.0f + r * (1.0f / 720.0f))))));
  // 2^whole from its exponent bits, formed in floats (exact: whole + 127 is 1 ... 254).
  return p * std::bit_cast<float>(int32_t((whole + 127.0f) * 8388608.0f));
}

struct Section {
  float b0, b1, a1;
};
Section sectionAt(const ModuleCall& call, uint32_t word) {
  return {call.floatWord(word), call.floatWord(word + 1), call.floatWord(word + 2)};
}

template <const Member& M>
int32_t setTable(const ModuleCall& call, uint32_t) {
  const float fs = call.in(0).wire->sampleRate;
  call.setFloatWord(M.blend, BLEND_SECONDS);
  call.setFloatWord(M.beta, std::exp(-1.0f / (fs * BLEND_SECONDS)));
  call.setFloatWord(M.rise, RISE_MS);
  call.setFloatWord(M.riseCoeff, TimeConstantToCoeff(1, RISE_MS, fs));
  for (auto [cornerWord, sectionWord, corner] :
       {std::tuple{M.powerCorner, M.powerSection, POWER_CORNER_HZ}, std::tuple{M.gainCorner, M.gainSection, GAIN_CORNER_HZ}}) {
    float section[5];
    DesignFromPrototype(1, 0, section, corner, fs);
    call.setFloatWord(cornerWord, corner);
    call.setFloatWord(sectionWord, section[0]);
    call.setFloatWord(sectionWord + 1, section[1]);
    call.setFloatWord(sectionWord + 2, section[3]);
  }
  call.setFloatWord(WORD_MIN_GAIN, std::pow(10.0f, call.floatWord(WORD_MIN_GAIN_DB) / 20.0f));
  if (M.decibels) call.setFloatWord(WORD_RHO, std::pow(10.0f, call.floatWord(WORD_OVERESTIMATE) / 10.0f));
  return DSP_OK;
}

uint32_t binsOf(const ModuleCall& call) { return call.in(0).blockSize / 2; }
uint32_t channelsOf(const ModuleCall& call, const Member& m) { return m.decibels ? call.in(0).channels : 1; }

// Cells are worked in chunks, in three passes each: the arithmetic up to the table positions
// and the arithmetic after the look-up run over contiguous local arrays (and vectorise); only the
// look-up itself goes cell by cell.
constexpr uint32_t CHUNK = 64;

template <const Member& M>
bool suppress(const ModuleCall& call) {
  const uint32_t bins = binsOf(call), channels = channelsOf(call, M);
  const uint64_t cells = uint64_t(bins) * channels;
  float* state[6] = {};
  for (uint32_t k = 0; k < M.states; ++k) {
    if (!(state[k] = call.array<float>(k, cells))) return false;
  }
  const Section power = sectionAt(call, M.powerSection), gain = sectionAt(call, M.gainSection);
  const float rise = call.floatWord(M.riseCoeff), beta = call.floatWord(M.beta);
  const float rho = call.floatWord(M.decibels ? WORD_RHO : WORD_OVERESTIMATE);
  const float minGainDb = call.floatWord(WORD_MIN_GAIN_DB), minGain = call.floatWord(WORD_MIN_GAIN);
  const float* x = call.in(0).floats();
  float* y = call.out(0).floats();
  float* __restrict inputPower = state[INPUT_POWER];
  float* __restrict outputPower = state[OUTPUT_POWER];
  float* __restrict gainState = state[GAIN_STATE];
  float* __restrict backgrounds = state[BACKGROUND];
  float* __restrict previousPower = state[PREVIOUS_POWER];
  float* __restrict appliedGain = state[APPLIED_GAIN];
  const auto db = [minGainDb](float ratio) { return std::min(std::max(ratioDb(ratio), minGainDb), 20.0f); };
  // Every cell (bin and channel) is its own series, so memory order serves.
  for (uint64_t start = 0; start < cells; start += CHUNK) {
    const uint32_t n = uint32_t(std::min<uint64_t>(CHUNK, cells - start));
    float xr[CHUNK], xi[CHUNK], row[CHUNK], column[CHUNK], g[CHUNK];
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t i = start + j;
      xr[j] = x[2 * i];
      xi[j] = x[2 * i + 1];
    }
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t i = start + j;
      const float wIn = inputPower[i];
      const float w = xr[j] * xr[j] + xi[j] * xi[j] - power.a1 * wIn;
      const float s = std::fabs(power.b0 * w + power.b1 * wIn);
      inputPower[i] = w;
      const float old = backgrounds[i];
      const float background = s > old ? rise * s + (1.0f - rise) * old : s;
      backgrounds[i] = background;
      const float noise = rho * background + NOISE_FLOOR;
      const float v = std::clamp(s - (M.decibels ? noise : rho * background), 0.0f, 1.0f);
      const float current = v / noise;
      const float blended = beta * previousPower[i] + (1.0f - beta) * v;
      if (M.decibels) {
        row[j] = position((1.0f + 0.05f * db(current)) * 9.5f, 18.9981f);
        column[j] = position((1.0f + 0.05f * db(blended / noise)) * 9.5f, 18.9981f);
      } else {
        row[j] = position(std::clamp(blended / (blended + noise), 0.0f, 1.0f) * 9.0f, 8.9991f);
        column[j] = position((0.066f * std::clamp(current, 0.04f, 30.0f) - 0.0031000376f) * 4.5f, 8.9991f);
      }
    }
    for (uint32_t j = 0; j < n; ++j) {
      g[j] = M.decibels ? bilinear(T20, 20, row[j], column[j]) : bilinear(T10, 10, row[j], column[j]);
    }
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t i = start + j;
      const float gj = M.decibels ? undb20(std::max(std::min(g[j], 5.0f), minGainDb)) : g[j];
      const float sOld = gainState[i];
      const float sNew = gj - gain.a1 * sOld;
      float gs = gain.b0 * sNew + gain.b1 * sOld;
      gainState[i] = sNew;
      if (M.decibels) {
        appliedGain[i] = gs;
      } else {
        gs = std::max(gs, minGain);
      }
      const float yr = gs * xr[j], yi = gs * xi[j];
      xr[j] = yr;
      xi[j] = yi;
      const float wOut = outputPower[i];
      const float wo = yr * yr + yi * yi - power.a1 * wOut;
      previousPower[i] = power.b0 * wo + power.b1 * wOut;
      outputPower[i] = wo;
    }
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t i = start + j;
      y[2 * i] = xr[j];
      y[2 * i + 1] = xi[j];
    }
  }
  if (M.decibels && call.outputs() >= 2) VecCopy(appliedGain, 1, call.out(1).data, 1, int32_t(cells));
  return true;
}

template <const Member& M>
int32_t prepareTable(const ModuleCall& call) {
  if (call.inputs() < 1 || call.outputs() < 1) return DSP_OUT_OF_RANGE;
  const uint32_t bins = binsOf(call), channels = channelsOf(call, M);
  const uint64_t cells = uint64_t(bins) * channels;
  if (call.in(0).words() < 2 * cells || call.out(0).words() < 2 * cells) return DSP_OUT_OF_RANGE;
  if (M.decibels && call.outputs() >= 2 && call.out(1).words() < cells) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArrays(call, M.states, cells, ARRAY_PREFERENCE);
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF43C4, 15, 5, Guarded<suppress<LINEAR>>, GUARDED_GENERIC_BYPASS, GuardedSet<setTable<LINEAR>>,
     prepareTable<LINEAR>, 0xFFFFFu},
    {0xBEEF43C5, 16, 6, Guarded<suppress<DECIBEL>>, GUARDED_GENERIC_BYPASS, GuardedSet<setTable<DECIBEL>>,
     prepareTable<DECIBEL>, 0x3FFFFFu},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace gain_tables_modules

std::span<const ClassRecord> GainTableClasses() { return gain_tables_modules::RECORDS; }

}  // namespace velmora::dsp::modules
