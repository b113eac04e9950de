#pragma once
// Jacobian elliptic functions for the elliptic band equaliser, computed with descending Landen
// transformations. Arguments are normalised by the quarter period K, so sne(1, k) = 1 and
// cde(0, k) = 1; complex arguments are allowed where the designs need them.

#include <complex>
#include <cstddef>

namespace velmora::playback::elliptic {

using Complex = std::complex<double>;

// The descending Landen sequence of k: each modulus is (k / (1 + k'))^2 of the one before, down
// to machine precision. Fixed capacity, so evaluating a function allocates nothing.
struct LandenSequence {
  static constexpr std::size_t kCapacity = 32;
  double moduli[kCapacity];
  std::size_t count = 0;
};
LandenSequence landen(double k);

// Complete elliptic integrals K(k) and K'(k) = K(sqrt(1 - k^2)); the logarithmic forms take over
// near the ends where the Landen product loses precision.
struct QuarterPeriods {
  double K, Kprime;
};
QuarterPeriods ellipk(double k);

Complex sne(Complex u, double k);
Complex cde(Complex u, double k);
// Inverse of sne, reduced to the fundamental period rectangle (real part mod 4, imaginary part
// mod 2K'/K).
Complex asne(Complex w, double k);

// Solves the degree equation N K'(k)/K(k) = K'(k1)/K(k1) for the selectivity modulus k, given the
// discrimination modulus k1, exactly for an integer order N.
double ellipdeg(int order, double k1);

}  // namespace velmora::playback::elliptic
