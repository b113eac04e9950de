#include "EllipticFunctions.h"

#include <cmath>
#include <numbers>

namespace velmora::playback::elliptic {
namespace {
constexpr double kLandenTolerance = 2.2e-16;
// Below kMinModulus (and above its complement) the Landen product runs out of precision; the
// leading terms of the series in k (or k') are exact to double precision there.
constexpr double kMinModulus = 1e-6;
constexpr double kMaxModulus = 0.9999999999995;  // sqrt(1 - kMinModulus^2)

double landenProduct(double k) {
  const auto seq = landen(k);
  double product = 1;
  for (std::size_t n = 0; n < seq.count; ++n) product *= 1 + seq.moduli[n];
  return std::numbers::pi / 2 * product;
}

// K(k) for k' = complement small: ln(4/k') plus its first correction.
double nearOneK(double complement) {
  const double L = -std::log(complement / 4);
  return L + (L - 1) * complement * complement / 4;
}

// Symmetric remainder: x - y * round(x / y), in [-y/2, y/2].
double srem(double x, double y) { return x - y * std::round(x / y); }

// Ascends from the last Landen modulus back to k: w_{n-1} = (1 + v_n) w_n / (1 + v_n w_n^2).
Complex ascend(Complex w, const LandenSequence& seq) {
  for (std::size_t n = seq.count; n-- > 0;) w = (1 + seq.moduli[n]) * w / (1.0 + seq.moduli[n] * w * w);
  return w;
}
}  // namespace

LandenSequence landen(double k) {
  LandenSequence seq;
  // k >= 1 is a fixed point of the recursion; it has no finite sequence.
  if (!(k > 0) || k >= 1) return seq;
  while (k > kLandenTolerance && seq.count < LandenSequence::kCapacity) {
    const double complement = std::sqrt(1 - k * k);
    k = (k / (1 + complement)) * (k / (1 + complement));
    seq.moduli[seq.count++] = k;
  }
  return seq;
}

QuarterPeriods ellipk(double k) {
  QuarterPeriods q{};
  if (k >= 1)
    q.K = INFINITY;
  else if (k > kMaxModulus)
    q.K = nearOneK(std::sqrt(1 - k * k));
  else
    q.K = landenProduct(k);

  if (k <= 0)
    q.Kprime = INFINITY;
  else if (k < kMinModulus)
    q.Kprime = nearOneK(k);
  else
    q.Kprime = landenProduct(std::sqrt(1 - k * k));
  return q;
}

Complex sne(Complex u, double k) { return ascend(std::sin(u * (std::numbers::pi / 2)), landen(k)); }

Complex cde(Complex u, double k) { return ascend(std::cos(u * (std::numbers::pi / 2)), landen(k)); }

Complex asne(Complex w, double k) {
  const auto seq = landen(k);
  double previous = k;
  for (std::size_t n = 0; n < seq.count; ++n) {
    const double v = seq.moduli[n];
    w = w / (1.0 + std::sqrt(1.0 - w * w * (previous * previous))) * (2 / (1 + v));
    previous = v;
  }
  const Complex u = std::asin(w) * (2 / std::numbers::pi);
  const auto periods = ellipk(k);
  const double ratio = periods.Kprime / periods.K;
  return {srem(u.real(), 4), std::isfinite(ratio) ? srem(u.imag(), 2 * ratio) : u.imag()};
}

double ellipdeg(int order, double k1) {
  const double k1Complement = std::sqrt(1 - k1 * k1);
  double complement = std::pow(k1Complement, order);
  for (int i = 1; i <= order / 2; ++i) {
    const double s = sne(Complex((2.0 * i - 1) / order, 0), k1Complement).real();
    complement *= s * s * s * s;
  }
  return std::sqrt(1 - complement * complement);
}

}  // namespace velmora::playback::elliptic
