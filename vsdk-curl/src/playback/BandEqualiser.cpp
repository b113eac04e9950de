#include "BandEqualiser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "EllipticFunctions.h"

namespace velmora::playback::OrfanidisEq {
namespace {
using elliptic::Complex;

// Second-order analog section B(s) / A(s), coefficients of s^0, s^1, s^2. The designs below are
// analog shelving prototypes in s whose band edges sit at s = +-j tan(bandwidth / 2).
struct AnalogSection {
  std::array<double, 3> B, A;
};

// The band-pass transformation s = (1 - 2 cos(w0) z^-1 + z^-2) / (1 - z^-2) maps the prototype's
// 0 to w0 and its band edges to edges bandwidth apart, turning each analog second-order section
// into one digital fourth-order section.
FourthOrderSection toDigital(const AnalogSection& analog, double c0) {
  const std::array<double, 5> denominatorSquared{1, 0, -2, 0, 1};
  const std::array<double, 5> cross{1, -2 * c0, 0, 2 * c0, -1};
  const std::array<double, 5> numeratorSquared{1, -4 * c0, 2 + 4 * c0 * c0, -4 * c0, 1};
  FourthOrderSection section;
  for (int i = 0; i < 5; ++i) {
    section.b[i] = analog.B[0] * denominatorSquared[i] + analog.B[1] * cross[i] + analog.B[2] * numeratorSquared[i];
    section.a[i] = analog.A[0] * denominatorSquared[i] + analog.A[1] * cross[i] + analog.A[2] * numeratorSquared[i];
  }
  const double a0 = section.a[0];
  for (int i = 0; i < 5; ++i) {
    section.b[i] /= a0;
    section.a[i] /= a0;
  }
  return section;
}

// What every design starts from: linear gains (reference 1) and the shelving parameter eps, which
// puts the response at the band edges exactly at the bandwidth gain.
struct Prototype {
  double G, GB, eps, WB, c0;
  Prototype(double w0, double bandwidth, double gainDb, double bandwidthGainDb)
      : G(std::pow(10.0, gainDb / 20)),
        GB(std::pow(10.0, bandwidthGainDb / 20)),
        eps(std::sqrt((G * G - GB * GB) / (GB * GB - 1))),
        WB(std::tan(bandwidth / 2)),
        c0(std::cos(w0)) {}
};

constexpr int kSecondOrderSections = kOrder / 2;

// The angle of the i-th pole pair (i from 1) of an order-4 prototype.
double poleAngle(int i) { return (2.0 * i - 1) * std::numbers::pi / (2 * kOrder); }

template <typename Design>
void build(std::vector<FourthOrderSection>& sections, double w0, double bandwidth, double gainDb,
           double bandwidthGainDb, Design&& sectionOf) {
  if (gainDb == 0) {
    sections.assign(1, FourthOrderSection{});
    return;
  }
  const Prototype p(w0, bandwidth, gainDb, bandwidthGainDb);
  sections.clear();
  for (int i = 1; i <= kSecondOrderSections; ++i) sections.push_back(toDigital(sectionOf(p, i), p.c0));
}

// A complex-conjugate root pair r, r* scaled by WB, as s^2 - 2 WB Re(r) s + WB^2 |r|^2.
std::array<double, 3> rootPair(Complex r, double WB) { return {WB * WB * std::norm(r), -2 * WB * r.real(), 1}; }
}  // namespace

std::optional<FrequencyBand> bandFromCentreWidth(unsigned centre, unsigned width) {
  if (centre < width / 2.0) return std::nullopt;
  return FrequencyBand{centre - width / 2.0, static_cast<double>(centre), centre + width / 2.0};
}

ButterworthBPFilter::ButterworthBPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb) {
  build(sections_, w0, bandwidth, gainDb, bandwidthGainDb, [](const Prototype& p, int i) {
    const double g = std::pow(p.G, 1.0 / kOrder);
    const double beta = p.WB * std::pow(p.eps, -1.0 / kOrder);
    const double si = std::sin(poleAngle(i));
    return AnalogSection{{g * g * beta * beta, 2 * g * si * beta, 1}, {beta * beta, 2 * si * beta, 1}};
  });
}

// Equiripple between G and GB inside the band.
ChebyshevType1BPFilter::ChebyshevType1BPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb) {
  build(sections_, w0, bandwidth, gainDb, bandwidthGainDb, [](const Prototype& p, int i) {
    const double a = std::asinh(1 / p.eps) / kOrder;
    const double b = std::asinh(p.G / p.eps) / kOrder;
    const double si = std::sin(poleAngle(i)), ci = std::cos(poleAngle(i));
    const double W2 = p.WB * p.WB;
    return AnalogSection{{(std::sinh(b) * std::sinh(b) + ci * ci) * W2, 2 * std::sinh(b) * si * p.WB, 1},
                         {(std::sinh(a) * std::sinh(a) + ci * ci) * W2, 2 * std::sinh(a) * si * p.WB, 1}};
  });
}

// Equiripple between the reference and GB outside the band.
ChebyshevType2BPFilter::ChebyshevType2BPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb) {
  build(sections_, w0, bandwidth, gainDb, bandwidthGainDb, [](const Prototype& p, int i) {
    const double a = std::asinh(p.eps) / kOrder;
    const double b = std::asinh(p.eps / p.G) / kOrder;
    const double si = std::sin(poleAngle(i)), ci = std::cos(poleAngle(i));
    const double g = std::pow(p.G, 2.0 / kOrder);
    const double W2 = p.WB * p.WB;
    return AnalogSection{{g * W2, g * 2 * p.WB * std::sinh(b) * si, g * (std::sinh(b) * std::sinh(b) + ci * ci)},
                         {W2, 2 * p.WB * std::sinh(a) * si, std::sinh(a) * std::sinh(a) + ci * ci}};
  });
}

// Equiripple both inside the band (between G and GB) and outside it (between the reference and
// the stop-band gain), with the steepest transition of the four.
EllipticTypeBPFilter::EllipticTypeBPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb) {
  build(sections_, w0, bandwidth, gainDb, bandwidthGainDb, [gainDb](const Prototype& p, int i) {
    const double Gs = std::pow(10.0, std::copysign(kStopbandDb, gainDb) / 20);
    const double epsStop = std::sqrt((p.G * p.G - Gs * Gs) / (Gs * Gs - 1));
    const double k1 = p.eps / epsStop;
    const double k = elliptic::ellipdeg(kOrder, k1);
    const Complex j(0, 1);
    // Poles where the elliptic rational function reaches +-j / eps, zeros where it reaches
    // +-j G / eps; v is the imaginary offset of those points in the normalised argument.
    const double v0 = (-j * elliptic::asne(j / p.eps, k1)).real() / kOrder;
    const double vb = (-j * elliptic::asne(j * p.G / p.eps, k1)).real() / kOrder;
    const double ui = (2.0 * i - 1) / kOrder;
    const Complex zero = j * elliptic::cde(ui - j * vb, k);
    const Complex pole = j * elliptic::cde(ui - j * v0, k);
    // For an even order the response at the centre is GB; share it evenly between the sections.
    const double dcScale = std::pow(p.GB, 2.0 / kOrder) * std::norm(pole) / std::norm(zero);
    auto B = rootPair(zero, p.WB);
    for (double& c : B) c *= dcScale;
    return AnalogSection{B, rootPair(pole, p.WB)};
  });
}

double bandwidthGainDb(FilterType type, double gainDb) {
  switch (type) {
    case kButterworth:
      // Half the peak (in power) near 0 dB, 3 dB inside the peak beyond. Both ends of the middle
      // range take half the peak: 3 dB inside a 3 dB peak would be the reference itself.
      if (gainDb < -3) return gainDb + 3;
      if (gainDb <= 3) return gainDb / std::numbers::sqrt2;
      return gainDb - 3;
    case kChebyshev1:
      return gainDb < 0 ? gainDb + 0.1 : gainDb - 0.1;
    case kChebyshev2:
      return gainDb < 0 ? -0.1 : 0.1;
    case kElliptic:
      return gainDb < 0 ? gainDb + 0.05 : gainDb - 0.05;
  }
  return 0;
}

std::unique_ptr<SectionBPFilter> makeBandFilter(FilterType type, double w0, double bandwidth, double gainDb) {
  const double edgeDb = bandwidthGainDb(type, gainDb);
  switch (type) {
    case kButterworth:
      return std::make_unique<ButterworthBPFilter>(w0, bandwidth, gainDb, edgeDb);
    case kChebyshev1:
      return std::make_unique<ChebyshevType1BPFilter>(w0, bandwidth, gainDb, edgeDb);
    case kChebyshev2:
      return std::make_unique<ChebyshevType2BPFilter>(w0, bandwidth, gainDb, edgeDb);
    case kElliptic:
      return std::make_unique<EllipticTypeBPFilter>(w0, bandwidth, gainDb, edgeDb);
  }
  return nullptr;
}

Eq::Eq(std::vector<FrequencyBand> bands, double rate) : rate_(rate) {
  bands_.reserve(bands.size());
  for (const auto& frequencies : bands) bands_.push_back(Band{frequencies, indexForGain(0), 0, {}});
}

void Eq::setup(int type) {
  type_ = type;
  for (auto& band : bands_) {
    band.filters.clear();
    const double w0 = 2 * std::numbers::pi * band.frequencies.centre / rate_;
    const double bandwidth = 2 * std::numbers::pi * (band.frequencies.high - band.frequencies.low) / rate_;
    // The transformation needs the centre strictly inside (0, Nyquist) and a bandwidth narrower
    // than Nyquist; anything else would give infinite or unstable coefficients.
    if (!(w0 > 0 && w0 < std::numbers::pi && bandwidth > 0 && bandwidth < std::numbers::pi)) continue;
    for (int gain = kMinGainDb; gain <= kMaxGainDb; ++gain) {
      auto filter = makeBandFilter(static_cast<FilterType>(type), w0, bandwidth, gain);
      if (!filter) break;
      band.filters.push_back(std::move(filter));
    }
    if (band.filters.size() != kFiltersPerBand) band.filters.clear();
    band.current = indexForGain(band.gainDb);
  }
}

std::size_t Eq::indexForGain(double gainDb) const {
  const double clamped = std::clamp(std::round(gainDb), double(kMinGainDb), double(kMaxGainDb));
  return static_cast<std::size_t>(clamped - kMinGainDb);
}

bool Eq::setBandGain(std::size_t band, double gainDb) {
  if (band >= bands_.size() || std::isnan(gainDb)) return false;
  bands_[band].gainDb = gainDb;
  bands_[band].current = indexForGain(gainDb);
  return true;
}

const SectionBPFilter* Eq::currentFilter(std::size_t band) const {
  if (band >= bands_.size() || bands_[band].filters.empty()) return nullptr;
  return bands_[band].filters[bands_[band].current].get();
}

const SectionBPFilter* Eq::filterForGain(std::size_t band, int gainDb) const {
  if (band >= bands_.size() || bands_[band].filters.empty() || gainDb < kMinGainDb || gainDb > kMaxGainDb)
    return nullptr;
  return bands_[band].filters[static_cast<std::size_t>(gainDb - kMinGainDb)].get();
}

bool Eq::hasFilters() const {
  return std::any_of(bands_.begin(), bands_.end(), [](const Band& b) { return !b.filters.empty(); });
}

}  // namespace velmora::playback::OrfanidisEq
