#pragma once
// Per-channel band equaliser of the test-audio mixer: high-order parametric band-pass filters
// (Butterworth, Chebyshev type 1 and 2, elliptic) of analog order 4, each realised as a cascade
// of fourth-order sections. Every band keeps one precomputed filter per whole dB from -40 to
// +40 dB, so changing a band's gain is a table lookup and never a design in the audio path.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::playback::OrfanidisEq {

enum FilterType : int { kButterworth = 1, kChebyshev1 = 2, kChebyshev2 = 3, kElliptic = 4 };

constexpr int kOrder = 4;
constexpr int kMinGainDb = -40;
constexpr int kMaxGainDb = 40;
constexpr std::size_t kFiltersPerBand = kMaxGainDb - kMinGainDb + 1;  // 81

// Band edges and centre in Hz.
struct FrequencyBand {
  double low, centre, high;
};
// A band given as centre and width in whole Hz; none when its lower edge would fall below 0 Hz.
std::optional<FrequencyBand> bandFromCentreWidth(unsigned centre, unsigned width);

// Direct form I, H(z) = (b0 + b1 z^-1 + ... + b4 z^-4) / (1 + a1 z^-1 + ... + a4 z^-4).
struct FourthOrderSection {
  std::array<double, 5> b{1, 0, 0, 0, 0};
  std::array<double, 5> a{1, 0, 0, 0, 0};
  std::array<double, 4> x{};
  std::array<double, 4> y{};

  double process(double in) {
    const double out = b[0] * in + b[1] * x[0] - a[1] * y[0] + b[2] * x[1] - a[2] * y[1] + b[3] * x[2] -
                       a[3] * y[2] + b[4] * x[3] - a[4] * y[3];
    x = {in, x[0], x[1], x[2]};
    y = {out, y[0], y[1], y[2]};
    return out;
  }
};

class BPFilter {
 public:
  virtual ~BPFilter() = default;
  virtual double process(double in) = 0;
};

// The four designs share the cascade; they differ only in how the sections are computed.
class SectionBPFilter : public BPFilter {
 public:
  // A filter without sections outputs silence.
  double process(double in) final {
    if (sections_.empty()) return 0;
    for (auto& section : sections_) in = section.process(in);
    return in;
  }
  const std::vector<FourthOrderSection>& sections() const { return sections_; }

 protected:
  std::vector<FourthOrderSection> sections_;
};

// Each design: centre w0 and bandwidth in radians per sample, peak gain and the gain at the band
// edges in dB, all relative to a reference of 0 dB. A peak gain of exactly 0 dB gives one
// pass-through section.
class ButterworthBPFilter : public SectionBPFilter {
 public:
  ButterworthBPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb);
};
class ChebyshevType1BPFilter : public SectionBPFilter {
 public:
  ChebyshevType1BPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb);
};
class ChebyshevType2BPFilter : public SectionBPFilter {
 public:
  ChebyshevType2BPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb);
};
// The ripple outside the band stays within kStopbandDb of the reference.
class EllipticTypeBPFilter : public SectionBPFilter {
 public:
  static constexpr double kStopbandDb = 0.05;
  EllipticTypeBPFilter(double w0, double bandwidth, double gainDb, double bandwidthGainDb);
};

// The gain at the band edges each design is built for at a peak gain of gainDb.
double bandwidthGainDb(FilterType type, double gainDb);
// None for an unknown design type.
std::unique_ptr<SectionBPFilter> makeBandFilter(FilterType type, double w0, double bandwidth, double gainDb);

class Eq {
 public:
  Eq(std::vector<FrequencyBand> bands, double rate);

  void setSampleRate(double rate) { rate_ = rate; }
  // Rebuilds every band's filters for the design. An unknown type, or a band that does not fit
  // below the Nyquist frequency, leaves that band without filters; it is then passed over.
  void setup(int type);
  // Selects the band's filter for the nearest whole dB within -40..+40; false for no such band.
  bool setBandGain(std::size_t band, double gainDb);

  double process(double in) {
    for (auto& band : bands_)
      if (!band.filters.empty()) in = band.filters[band.current]->process(in);
    return in;
  }

  std::size_t bandCount() const { return bands_.size(); }
  // The band's filter now in use, or nullptr when it has none.
  const SectionBPFilter* currentFilter(std::size_t band) const;
  const SectionBPFilter* filterForGain(std::size_t band, int gainDb) const;
  bool hasFilters() const;

 private:
  struct Band {
    FrequencyBand frequencies;
    std::size_t current = 0;
    double gainDb = 0;
    std::vector<std::unique_ptr<SectionBPFilter>> filters;
  };
  std::size_t indexForGain(double gainDb) const;

  double rate_;
  int type_ = kButterworth;
  std::vector<Band> bands_;
};

}  // namespace velmora::playback::OrfanidisEq
