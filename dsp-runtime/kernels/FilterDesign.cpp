/*
 * Computes float filter coefficients in closed form, mostly in double precision and narrowed on
 * output. DesignBiquad picks a formula by type and hands the Butterworth types to
 * DesignFromPrototype, which moves a tabulated filter to the wanted cutoff. A second table holds
 * windowed-sinc rows that DesignFractionalDelayTaps interpolates between. Both tables are built on
 * first use and are read-only afterwards; the other designers work from their arguments alone and
 * write into the caller's array, five floats per section.
 */
#include "dsp-runtime/kernels/FilterDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::dsp {

namespace {

constexpr double TWO_PI = 6.283185307179586;

// Arguments arrive by value, so they are all computed before the first write; BiquadToCoupledForm
// relies on this to work in place.
void store(float* out, double b0, double b1, double b2, double a1, double a2) {
  out[0] = float(b0);
  out[1] = float(b1);
  out[2] = float(b2);
  out[3] = float(a1);
  out[4] = float(a2);
}

void storeIdentity(float* out) { store(out, 1, 0, 0, 0, 0); }

// Through memory: optimised builds were seen to keep some table words at double precision when
// the round trip was written as a plain conversion.
double roundToFloat(double v) {
  volatile float rounded = float(v);
  return double(rounded);
}

// Indexed by variant, order - 1 and record. Orders below 9 leave trailing records at zero, so
// readers must stop at (order + 1) / 2.
struct PrototypeTable {
  std::array<std::array<std::array<PrototypeRecord, (PROTOTYPE_MAX_ORDER + 1) / 2>, PROTOTYPE_MAX_ORDER>, 3> rows{};
};

// Bilinear transform s = (1 - z^-1) / (1 + z^-1) of the analog Butterworth filter whose cutoff is
// prewarped to pi/4: wa = tan(pi/8). A pole pair of damping z gives the denominator
// (1 + 2 z wa + wa^2) + 2 (wa^2 - 1) z^-1 + (1 - 2 z wa + wa^2) z^-2; the real pole
// (1 + wa) + (wa - 1) z^-1. Lowpass numerators are wa^2 (1 + z^-1)^2 and wa (1 + z^-1), highpass
// ones (1 - z^-1)^2 and (1 - z^-1), each over the record's a0.
PrototypeTable makePrototypeTable() {
  PrototypeTable table;
  const double wa = std::tan(std::numbers::pi / 8.0);
  for (int order = 1; order <= PROTOTYPE_MAX_ORDER; ++order) {
    std::array<PrototypeRecord, 3> records[(PROTOTYPE_MAX_ORDER + 1) / 2];  // per record: variants 0, 1, 2
    // Each section's gain is gathered here rather than stored with it; the product goes into the
    // first record's numerator once all sections are known.
    double gainLow = 1.0, gainHigh = 1.0;
    int count = 0;
    if (order % 2 == 1) {
      const double a0 = 1.0 + wa;
      const double d1 = (wa - 1.0) / a0;
      gainLow *= wa / a0;
      gainHigh *= 1.0 / a0;
      records[count++] = {{{1, 1, 0, d1, 0}, {1, -1, 0, d1, 0}, {1, d1, 0, d1, 0}}};
    }
    // Pole pairs from the largest damping (smallest radius) down.
    for (int k = order / 2; k >= 1; --k) {
      // Order 2 has the single damping sin(pi/4) = 0.7071, which gives a0 = 1.757, d1 = -0.943, d2
      // = 0.333 and a lowpass gain of 0.0976. Order 4 visits 0.924, then 0.383.
      const double damping = std::sin(std::numbers::pi * (2.0 * k - 1.0) / (2.0 * order));
      const double a0 = 1.0 + 2.0 * damping * wa + wa * wa;
      const double d1 = 2.0 * (wa * wa - 1.0) / a0;
      const double d2 = (1.0 - 2.0 * damping * wa + wa * wa) / a0;
      gainLow *= wa * wa / a0;
      gainHigh *= 1.0 / a0;
      records[count++] = {{{1, 2, 1, d1, d2}, {1, -2, 1, d1, d2}, {d2, d1, 1, d1, d2}}};
    }
    const double gains[2] = {gainLow, gainHigh};
    for (int v = 0; v < 3; ++v) {
      for (int i = 0; i < count; ++i) {
        PrototypeRecord record = records[i][size_t(v)];
        // Variant 2 takes no gain factor, and gains has no entry for it.
        if (v < 2 && i == 0) {
          for (int j = 0; j < 3; ++j) record[size_t(j)] *= gains[v];
        }
        for (double& c : record) c = roundToFloat(c);
        table.rows[size_t(v)][size_t(order - 1)][size_t(i)] = record;
      }
    }
  }
  return table;
}

const PrototypeTable& prototypeTable() {
  static const PrototypeTable table = makePrototypeTable();
  return table;
}

// Power series of the modified Bessel function I0: term k is term k - 1 times (x^2 / 4) / k^2. For
// x = 2 it sums 1 + 1 + 0.25 + 0.028 + ... = 2.28. At x = 0 the first added term is zero and the
// result is 1.
double besselI0(double x) {
  double term = 1.0, sum = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 60 && term > 1e-18 * sum; ++k) {
    term *= q / (double(k) * k);
    sum += term;
  }
  return sum;
}

constexpr double FD_CUTOFF = 0.86865;  // of the Nyquist frequency, also the centre tap
constexpr double FD_ROW1_SUM = 1.00967;
constexpr double FD_CENTRE = 20.0;
constexpr double FD_HALF_WIDTH = 20.0 - 1.0 / 32.0;  // window zero from here, so the end taps are 0

double fractionalDelayTap(int tap, double centre, double beta) {
  const double d = tap - centre;
  // Equality must count as outside: tap 0 of row 0 and tap 41 of row 34 both lie exactly 19.96875
  // from their centres. Beyond that distance the square root below would get a negative argument.
  if (std::fabs(d) >= FD_HALF_WIDTH) return 0.0;
  const double x = FD_CUTOFF * d;
  const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  const double r = d / FD_HALF_WIDTH;
  return FD_CUTOFF * sinc * besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
}

// The sum of the taps is the row's gain at zero frequency.
double rowSum(double centre, double beta) {
  double sum = 0.0;
  for (int k = 0; k < FRACTIONAL_DELAY_TAPS; ++k) sum += fractionalDelayTap(k, centre, beta);
  return sum;
}

std::array<FractionalDelayRow, FRACTIONAL_DELAY_ROWS> makeFractionalDelayTable() {
  // The row sum falls as beta grows; bisect for the sum of row 1.
  double lo = 0.0, hi = 10.0;
  // A sum above the target means beta is too small, so the lower bound moves up. A hundred
  // halvings of a width of 10 go past double precision.
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2.0;
    (rowSum(FD_CENTRE, mid) > FD_ROW1_SUM ? lo : hi) = mid;
  }
  const double beta = (lo + hi) / 2.0;
  std::array<FractionalDelayRow, FRACTIONAL_DELAY_ROWS> table{};
  for (int r = 0; r < FRACTIONAL_DELAY_ROWS; ++r) {
    // Centres run from 19.96875 to 21.03125, one row before and two after the rows for delays 20
    // to 20.96875, so that the cubic interpolation has its outer points everywhere.
    const double centre = FD_CENTRE + (r - 1) / 32.0;
    for (int k = 0; k < FRACTIONAL_DELAY_TAPS; ++k) table[size_t(r)][size_t(k)] = float(fractionalDelayTap(k, centre, beta));
  }
  return table;
}

}  // namespace

// The span points into the static table and stays valid for the life of the program; an invalid
// variant or order gives an empty one. Order 5 yields 3 records.
std::span<const PrototypeRecord> ButterworthPrototype(int32_t variant, int32_t order) {
  if (variant < 0 || variant > 2 || order < 1 || order > PROTOTYPE_MAX_ORDER) return {};
  return {prototypeTable().rows[size_t(variant)][size_t(order - 1)].data(), size_t((order + 1) / 2)};
}

void DesignFromPrototype(int32_t order, int32_t variant, float* out, float cutoff, float sampleRate) {
  const std::span<const PrototypeRecord> records = ButterworthPrototype(variant, order);
  const double quarterPi = 0.785398163397448;
  const double w = TWO_PI * double(cutoff) / double(sampleRate);
  // Parameter of the substitution z^-1 -> (z^-1 - k) / (1 - k z^-1). A cutoff at an eighth of the
  // sample rate gives k = 0 and leaves the records as they are; at a quarter, k = sin(-pi/8) /
  // sin(3 pi/8) = -0.414.
  const double k = std::sin((quarterPi - w) / 2.0) / std::sin((w + quarterPi) / 2.0);
  for (const PrototypeRecord& rec : records) {
    const auto [n0, n1, n2, d1, d2] = rec;
    // A first-order record has n2 and d2 both zero. It takes the shorter form, because the
    // quadratic one would add a pole and a zero that cancel.
    if (n2 != 0.0 || d2 != 0.0) {
      const double r = 1.0 / (1.0 - d1 * k + d2 * k * k);
      store(out, r * (n0 - n1 * k + n2 * k * k), r * (n1 * (1.0 + k * k) - 2.0 * k * (n0 + n2)),
            r * (n0 * k * k - n1 * k + n2), r * (d1 * (1.0 + k * k) - 2.0 * k * (1.0 + d2)), r * (k * k - d1 * k + d2));
    } else {
      const double r = 1.0 / (1.0 - d1 * k);
      store(out, r * (n0 - n1 * k), r * (n1 - n0 * k), 0.0, r * (d1 - k), 0.0);
    }
    out += 5;
  }
}

void DesignBiquad(int32_t type, float* out, float sampleRate, float f0, float gainDb, float q) {
  const double fs = sampleRate;
  // A is the square root of G: the exponents are dB x ln 10 / 40 and dB x ln 10 / 20. At 6.02 dB,
  // G is 2 and A is 1.414.
  const double A = std::exp(double(gainDb) * 0.057564627324851);
  const double G = std::exp(double(gainDb) * 0.115129254649702);
  const double w0 = double(f0) * TWO_PI / fs;
  const double s = std::sin(w0), c = std::cos(w0);
  double alpha;
  if (q > 0.0f) {
    alpha = s / (2.0 * q);
  } else if (q < 0.0f) {
    // The bandwidth is -q octaves, and 0.3466 is ln 2 / 2; q = -1 asks for one octave.
    alpha = s * std::sinh(0.3465735912322998 * -double(q) * w0 / s);
  } else {
    // Reached for q = 0 and for NaN: the same as q = 1e-10, which avoids dividing by zero and
    // gives an extremely wide response.
    alpha = s / 2e-10;
  }
  // The alpha of q = 1 / sqrt 2. Types 8 and 10 use it and so ignore q, while 9 and 11 follow the
  // caller's q.
  const double shelfAlpha = s / 1.414213562373096;
  // Takes a0 first, then the numerator, then a1 and a2, and divides by a0 because the stored
  // sections assume a0 = 1.
  auto normalised = [&](double a0, double b0, double b1, double b2, double a1, double a2) {
    store(out, b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0);
  };
  switch (type) {
    case 1: store(out, G, 0, 0, 0, 0); break;
    case 2: DesignFromPrototype(1, 0, out, f0, sampleRate); break;
    case 3: DesignFromPrototype(2, 0, out, f0, sampleRate); break;
    case 4: DesignFromPrototype(1, 1, out, f0, sampleRate); break;
    case 5: DesignFromPrototype(2, 1, out, f0, sampleRate); break;
    case 6: {
      // The phase passes -90 degrees at f0. At a quarter of the sample rate t is 1, K is 0 and the
      // section becomes a one-sample delay.
      const double t = std::tan(w0 / 2.0);
      const double K = (t - 1.0) / (t + 1.0);
      store(out, K, 1, 0, K, 0);
      break;
    }
    case 7: normalised(1 + alpha, 1 - alpha, -2 * c, 1 + alpha, -2 * c, 1 - alpha); break;
    case 8:
    case 9: {
      // The gain is A^2 = G at zero frequency and 1 at Nyquist; types 10 and 11 mirror this.
      const double beta = 2.0 * std::sqrt(A) * (type == 8 ? shelfAlpha : alpha);
      normalised((A + 1) + (A - 1) * c + beta, A * ((A + 1) - (A - 1) * c + beta), 2 * A * ((A - 1) - (A + 1) * c),
                 A * ((A + 1) - (A - 1) * c - beta), -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - beta);
      break;
    }
    case 10:
    case 11: {
      const double beta = 2.0 * std::sqrt(A) * (type == 10 ? shelfAlpha : alpha);
      normalised((A + 1) - (A - 1) * c + beta, A * ((A + 1) + (A - 1) * c + beta), -2 * A * ((A - 1) + (A + 1) * c),
                 A * ((A + 1) + (A - 1) * c - beta), 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - beta);
      break;
    }
    // At f0 the response is alpha A over alpha / A, which is G. With 0 dB, A is 1 and numerator
    // and denominator coincide.
    case 12: normalised(1 + alpha / A, 1 + alpha * A, -2 * c, 1 - alpha * A, -2 * c, 1 - alpha / A); break;
    case 13: normalised(1 + alpha, 1, -2 * c, 1, -2 * c, 1 - alpha); break;
    case 14: normalised(1 + alpha, alpha, 0, -alpha, -2 * c, 1 - alpha); break;
    case 15:
    case 16: {
      // The cutoff is not prewarped here, so the real corner falls below f0 as f0 rises: for f0 at
      // 0.25 of the sample rate it sits near 0.212.
      const double wc = TWO_PI * double(f0);
      const double k = 1.0 / (2.0 * fs + wc);
      const double a1 = k * (wc - 2.0 * fs);
      if (type == 15) {
        store(out, k * wc, k * wc, 0, a1, 0);
      } else {
        store(out, 2.0 * fs * k, -2.0 * fs * k, 0, a1, 0);
      }
      break;
    }
    case 17:
    case 18: {
      const double T = std::tan(w0 / 2.0);
      // The section equals 1 + h plus or minus h times the type 6 allpass, which is 1 at zero
      // frequency and -1 at Nyquist. Type 17 therefore gives 1 + 2h = G at the bottom and 1 at the
      // top, and type 18 the reverse.
      const double h = (G - 1.0) / 2.0;
      const double sgn = type == 17 ? 1.0 : -1.0;
      store(out, ((h + 1) * (T + 1) + sgn * h * (T - 1)) / (T + 1), ((h + 1) * (T - 1) + sgn * h * (T + 1)) / (T + 1),
            0, (T - 1) / (T + 1), 0);
      break;
    }
    case 19:
    case 20: {
      const double T = std::tan(3.141592653589793 * double(f0) / fs);
      // P is the gain at zero frequency and I / 2 the gain at Nyquist. The square root in h places
      // the geometric mean of the two, half the gain in dB, at f0.
      const double P = type == 19 ? G : 1.0;
      const double Q2 = type == 19 ? 1.0 : G;
      const double I = type == 19 ? 2.0 : 2.0 * G;
      const double h = std::sqrt(P / Q2) / (2.0 * fs * T);
      const double g = 1.0 / fs;
      const double k = 1.0 / (2.0 * h + g);
      store(out, k * (P * g + h * I), k * (P * g - h * I), 0, (g - 2.0 * h) * k, 0);
      break;
    }
    case 21: normalised(1 + alpha, (1 - c) / 2, 1 - c, (1 - c) / 2, -2 * c, 1 - alpha); break;
    case 22: normalised(1 + alpha, (1 + c) / 2, -(1 + c), (1 + c) / 2, -2 * c, 1 - alpha); break;
    default: storeIdentity(out); break;
  }
}

void DesignFirstOrderFromTau(int32_t inverse, float* out, float tauUs, float sampleRate) {
  // a is one sample period over the time constant: 1000 us at 48 kHz gives 1/48, so e = 0.979 and
  // b0 = 0.021. A zero tauUs makes e zero, and both directions then pass the signal unchanged.
  const float a = 1.0f / (tauUs * 1e-6f * sampleRate);
  const float e = std::exp(-a);
  if (inverse == 0) {
    store(out, 1.0f - e, 0, 0, -e, 0);
  } else {
    store(out, 1.0f / (1.0f - e), -e / (1.0f - e), 0, 0, 0);
  }
}

void DesignHighOrderSections(int32_t order, float* out, float f1, float f2, float gainDb, float sampleRate) {
  if (order < 2) return;
  // Each quad produces two sections. Order 6 has L = 3 and one quad, so sections 0 and 1 are
  // designed and section 2 is filled by the loop below.
  const int32_t L = order / 2;
  const int32_t quads = order / 4;
  // Sections the band design does not reach pass the signal (left as they were they would be
  // whatever the array held, zeros silencing it).
  for (int32_t i = 2 * quads; i < L; ++i) storeIdentity(out + 5 * i);

  const float G = float(std::pow(10.0, double(gainDb) / 20.0));
  const float gN = float(std::pow(double(G), -1.0 / order));
  // Prewarped half bandwidth, the tangent of pi (f2 - f1) / sampleRate.
  const float W = std::tan(6.2831855f * (f2 - f1) / (2.0f * sampleRate));
  if (quads >= 1) {
    const float G2 = float(std::pow(double(G), 1.0 / L));
    const float c0 = std::cos(6.2831855f * float(std::sqrt(double(f1) * double(f2))) / sampleRate);
    const float o = gN * W;
    const float g = 1.0f / o;
    const float u = o * o;
    const float v = 2.0f * o;
    const float m = c0 * c0;
    for (int32_t i = 1; i <= quads; ++i) {
      // Angle of one lowpass pole pair: pi/4 for order 4, then 3 pi/8 and pi/8 for order 8.
      const float theta = (0.5f - float(2 * i - 1) / float(2 * L)) * 3.1415927f;
      const float r = std::sin(theta), t = std::cos(theta);

      float w = 1.0f + t * o;
      const float D = w * w + r * r * u;
      const float Bd = r * v / D;
      w = (w * (1.0f - t * o) - r * r * u) / D;
      // w + j Bd is the lowpass pole already mapped to the z plane. The band transform turns it
      // into the two roots of z^2 - c0 (1 + p) z + p, p being that pole; x + j y is the
      // discriminant, and K and phi are the magnitude and angle of its square root.
      const float y = Bd * 2.0f * m * (w + 1.0f) - 4.0f * Bd;
      const float x = ((w + 2.0f) * w - Bd * Bd) * m + (m - 4.0f * w);
      const float phi = float(std::atan2(double(y), double(x)) / 2.0);
      const float K = std::sqrt(std::sqrt(x * x + y * y));

      // The zeros repeat the pole calculation with the radius scaled by G2, so at 0 dB they land
      // on the poles and cancel them.
      const float E = -t * G2;
      float F = 1.0f - E * o;
      const float r2 = r * G2;
      const float Dn = F * F + r2 * r2 * u;
      F = (F * (1.0f + E * o) - r2 * r2 * u) / Dn;
      const float r3 = r2 * v / Dn;
      const float y2 = r3 * 2.0f * m * (F + 1.0f) - 4.0f * r3;
      const float x2 = ((F + 2.0f) * F - r3 * r3) * m + (m - 4.0f * F);
      const float psi = float(std::atan2(double(y2), double(x2)) / 2.0);
      const float K2 = std::sqrt(std::sqrt(x2 * x2 + y2 * y2));

      const float e = std::fabs((g - E) / (t + g));
      for (const float sign : {1.0f, -1.0f}) {
        const float Lp = ((w + 1.0f) * c0 + sign * K * std::cos(phi)) / 2.0f;
        const float Mp = (Bd * c0 + sign * K * std::sin(phi)) / 2.0f;
        const float Fz = ((F + 1.0f) * c0 + sign * K2 * std::cos(psi)) / 2.0f;
        const float Rz = (r3 * c0 + sign * K2 * std::sin(psi)) / 2.0f;
        // The two roots of quad i go to sections 2i - 2 and 2i - 1, counted from 0.
        float* section = out + 5 * (2 * i - (sign > 0 ? 2 : 1));
        store(section, e, -2.0f * e * Fz, e * (Fz * Fz + Rz * Rz), -2.0f * Lp, Lp * Lp + Mp * Mp);
      }
    }
  }
  // Evaluates the whole cascade at z = 1 and divides the first numerator by the result, which
  // brings the gain at zero frequency to 1. It is skipped when f1 is not positive, as the band
  // then reaches down to zero frequency.
  if (f1 > 0.0f) {
    float dcGain = 1.0f;
    for (int32_t i = 0; i < L; ++i) {
      const float* s = out + 5 * i;
      dcGain *= (s[0] + s[1] + s[2]) / (1.0f + s[3] + s[4]);
    }
    if (dcGain != 0.0f) {
      for (int j = 0; j < 3; ++j) out[j] /= dcGain;
    }
  }
}

void BiquadToCoupledForm(const float* in, float* out) {
  // Reading everything into locals first allows in to equal out. For complex poles the second
  // output is their real part and the third the negated square of their imaginary part: a1 = -1,
  // a2 = 0.5 gives 0.5 and -0.25, for poles at 0.5 +/- 0.5j.
  const double b0 = in[0], b1 = in[1], b2 = in[2], a1 = in[3], a2 = in[4];
  store(out, b2 - a2 * b0 + (a1 * a1 * b0 - a1 * b1) / 2.0, -a1 / 2.0, a1 * a1 / 4.0 - a2, b0, b1 - a1 * b0);
}

const std::array<FractionalDelayRow, FRACTIONAL_DELAY_ROWS>& FractionalDelayTable() {
  static const std::array<FractionalDelayRow, FRACTIONAL_DELAY_ROWS> table = makeFractionalDelayTable();
  return table;
}

void DesignFractionalDelayTaps(float* taps, float fraction) {
  // Fractions outside [0, 1) (or NaN) would interpolate beyond the last row: hold them at the ends.
  if (!(fraction >= 0.0f)) fraction = 0.0f;
  fraction = std::min(fraction, std::nextafter(1.0f, 0.0f));
  // Position in steps of 1/32 sample. A fraction of 0.5 gives p = 16 and h = 0, so only w1 is
  // non-zero and row 17, centred on 20.5, is used alone. The clamp above keeps p below 32, so g +
  // 3 is at most 34, the last row.
  const float p = 32.0f * fraction;
  const int32_t g = std::min(int32_t(p), FRACTIONAL_DELAY_ROWS - 4);
  const float h = p - std::floor(p);
  const float t = h * 0.16666667f;
  // Cubic Lagrange weights for points at -1, 0, 1 and 2; they sum to 1 up to rounding. At h = 0.5
  // they are -0.0625, 0.5625, 0.5625 and -0.0625.
  const float w0 = t * (h * (3.0f - h) - 2.0f);
  const float w2 = t * (h * (3.0f - 3.0f * h) + 6.0f);
  const float w3 = t * (h * h - 1.0f);
  const float w1 = (h * (h * (3.0f * h - 6.0f) - 3.0f) + 6.0f) * 0.16666667f;
  const auto& T = FractionalDelayTable();
  for (int k = 0; k < FRACTIONAL_DELAY_TAPS; ++k) {
    taps[k] = w0 * T[size_t(g)][size_t(k)] + w1 * T[size_t(g + 1)][size_t(k)] + w2 * T[size_t(g + 2)][size_t(k)] +
              w3 * T[size_t(g + 3)][size_t(k)];
  }
}

}  // namespace velmora::dsp
