// The acoustic-model data of a DSP target: the deep-net data file V20 (constant-feature and
// modular front ends) and the shallow-net file V12/V14 of a three-layer char net.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/export/dsp_out.h"

namespace {

using wwexport::DspOut;

// Turns neural nets into the data arrays that a DSP target reads. The two deep entry points gather
// views of the caller's nets, check them against the target, write a short header and pass the
// list to writeNets. That function sizes a NetBlock per net before it writes the first, because
// the table of offsets comes ahead of the blocks. The shallow entry point checks a three-layer net
// and writes it through ShallowWriter. Views only borrow the caller's arrays, so these must stay
// alive for the whole call. Write errors gather in DspOut and are tested once at the end.
constexpr uint32_t kMaxLayerSizes = 20;
// Counts main, speaker-verification and codebook nets together, so codebooks reduce the room left
// for the others.
constexpr uint32_t kMaxNets = 20;
constexpr uint32_t kShallowLimit = 65536;
constexpr size_t kFlavour13ArrayValues = 32767;

// Rounds up to a multiple of the second argument: 10 with 4 gives 13 / 4 * 4 = 12, and 12 stays
// 12. A step of zero returns the value unchanged, which avoids a division by zero.
uint32_t roundUp(uint32_t value, uint32_t to) { return to == 0 ? value : (value + to - 1) / to * to; }

// Per-target sizes of the deep-net writers.
struct Sizes {
  uint32_t shortSize, offsetSize, weightsPerShort, weightsMod;
  explicit Sizes(const DspTarget& t) {
    shortSize = wwexport::shortSize(t, true);
    // On targets with 24-bit or 32-bit values an offset takes the room of one value; elsewhere it
    // takes 4 bytes whatever the value size.
    offsetSize = t.values24 || t.values32 ? shortSize : 4;
    weightsPerShort = t.unpacked ? 1 : t.values24 ? 3 : 2;
    // The order of the tests matters: flavour 17 wins over align8, and align8 wins over the
    // unpacked case. NetBlock divides the padded weight total by weightsPerShort, so a padding
    // step that is not a multiple of it could lose a remainder.
    if (t.flavour == 17) weightsMod = 8;
    else if (t.align8) weightsMod = 4;
    else if ((t.flavour == 11 || t.flavour == 12) && !t.unpacked) weightsMod = 4;
    else if (t.unpacked && !t.values24 && !t.values32) weightsMod = 2;
    else weightsMod = weightsPerShort;
  }
};

// A deep net seen through what the block writer needs; rows follow the engine's layer rule
// (a layer with its bias flag has one computed row less than its size).
// A 4-bit net's rows are the net's own bytes of two weights each, rowBytes apart.
struct NetView {
  // The input counts as layer 0, so a net with one hidden layer has 3. Weights and scales belong
  // to layers 1 and up, hence the loops that start at 1 and the i - 1 that finds a row's inputs.
  uint16_t layerCount = 0;
  const uint16_t* sizes = nullptr;
  const uint8_t* kinds = nullptr;
  const uint16_t* scales = nullptr;
  const int8_t* weights = nullptr;
  uint32_t weightCount = 0;  // bytes
  uint32_t scaleCount = 0;
  const uint16_t* rowBytes = nullptr;  // 4-bit nets only

  bool fourBit() const { return rowBytes != nullptr; }
  // Bit 0x80 of the kind is the bias flag: a layer of size 129 that has it keeps 128 rows in the
  // net. Testing for a size above zero stops the unsigned result from wrapping.
  uint32_t rows(uint32_t i) const { return sizes[i] - ((kinds[i] & 0x80) && sizes[i] > 0 ? 1u : 0u); }
  // Bytes from one row of layer i to the next in the net.
  uint32_t stride(uint32_t i) const { return fourBit() ? rowBytes[i - 1] : sizes[i - 1]; }
  // Bytes of a row that hold weights.
  uint32_t used(uint32_t i) const { return fourBit() ? (sizes[i - 1] + 1u) / 2 : sizes[i - 1]; }
  // The counts cover every row of every layer.
  bool consistent() const {
    if (layerCount < 2 || sizes == nullptr || kinds == nullptr) return false;
    // Summed in 64 bits, since rows times stride can pass 32 bits and a wrapped sum would look
    // small enough to fit.
    uint64_t w = 0, s = 0;
    for (uint32_t i = 1; i < layerCount; ++i) {
      // A stride shorter than the used bytes would make rows overlap and let the last one be read
      // past its end. A 4-bit layer with 5 inputs uses (5 + 1) / 2 = 3 bytes, so its rowBytes must
      // be at least 3.
      if (stride(i) < used(i)) return false;
      w += uint64_t{rows(i)} * stride(i);
      s += rows(i);
    }
    return w <= weightCount && s <= scaleCount && (w == 0 || weights != nullptr) && (s == 0 || scales != nullptr);
  }
};

NetView viewOf(const DnnCC& n) {
  return NetView{n.layerCount, n.sizes, n.kinds, n.scales, n.weights, n.weightCount, n.scaleCount, nullptr};
}

NetView viewOf(const DnnNC2& n) {
  return NetView{n.layerCount, n.sizes, n.kinds, n.scales, reinterpret_cast<const int8_t*>(n.weights),
                 n.weightBytes, n.scaleCount, n.rowBytes};
}

// Packs the weights of one row (rowLength values, zeros beyond the real ones) in the target's
// deep-net packing.
void packRow(DspOut& out, const DspTarget& t, const std::vector<int8_t>& w) {
  // Reading beyond the row yields zero, so a length that is not a multiple of the word still fills
  // the last word. The unsigned cast keeps a negative weight from spreading one bits over the
  // bytes ORed in above it.
  auto at = [&](size_t k) -> uint8_t { return k < w.size() ? static_cast<uint8_t>(w[k]) : 0; };
  if (t.unpacked) {
    // One weight per value, sign-extended through int16_t: -3 becomes 0xFFFD.
    for (size_t k = 0; k < w.size(); ++k) out.value(static_cast<uint16_t>(static_cast<int16_t>(w[k])));
  } else if (t.flavour == 12) {
    // From the low byte up, the order is k + 1, k + 3, k, k + 2: weights 1, 2, 3, 4 give
    // 0x03010402.
    for (size_t k = 0; k < w.size(); k += 4)
      out.word32(at(k + 1) | at(k + 3) << 8 | at(k) << 16 | static_cast<uint32_t>(at(k + 2)) << 24);
  } else if (t.flavour == 11) {
    // Moves a weight into the unsigned range: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    // Padding zeros pass through here as well and come out as 128.
    auto b = [&](size_t k) -> uint32_t { return static_cast<uint8_t>(at(k) + 128); };
    for (size_t k = 0; k < w.size(); k += 4) out.word32(b(k) | b(k + 2) << 8 | b(k + 1) << 16 | b(k + 3) << 24);
  } else if (t.pack24) {
    for (size_t k = 0; k < w.size(); k += 3) {
      const uint32_t word = at(k) | at(k + 1) << 8 | static_cast<uint32_t>(at(k + 2)) << 16;
      // Shifting up by 8 and back as a signed number copies bit 23 into the top byte: weights 0,
      // 0, -1 form 0xFF0000 and come out as 0xFFFF0000.
      out.word24(static_cast<int32_t>(word << 8) >> 8);
    }
  } else {
    for (size_t k = 0; k < w.size(); k += 2) out.value(static_cast<uint16_t>(at(k) | at(k + 1) << 8));
  }
}

// One net of the file, measured in the constructor and put out by write(). The two must agree byte
// for byte, because writeNets places the following blocks by size(); a value added to write() also
// needs its place in the sums of the constructor. The target and the view are held by reference
// and must outlive the block.
class NetBlock {
 public:
  NetBlock(const DspTarget& t, const NetView& net, uint16_t ordinal)
      : m_t(t), m_net(net), m_ordinal(ordinal), m_sizes(t) {
    // Four 4-bit weights fill a 16-bit value, and rows are padded to 16 weights: 20 inputs take 32
    // weights, which is 8 values.
    if (net.fourBit()) {
      m_sizes.weightsPerShort = 4;
      m_sizes.weightsMod = 16;
    }
    const uint32_t n = net.layerCount, K = n - 1, s = m_sizes.shortSize;
    m_rowLength.resize(n, 0);
    uint64_t weightValues = 0;
    m_scaleCount = 0;
    for (uint32_t i = 1; i < n; ++i) {
      m_rowLength[i] = roundUp(net.sizes[i - 1], m_sizes.weightsMod);
      // Counts the computed rows only, so a bias row takes no weights, while the scale count below
      // uses the full layer size and includes it.
      weightValues += uint64_t{net.rows(i)} * m_rowLength[i];
      m_scaleCount += net.sizes[i];
    }
    m_headerBytes = 8 * s + 8 * m_sizes.offsetSize;
    // Three arrays have an entry for each layer and three leave out the input layer. With four
    // layers and 2-byte values this is (12 + 9) * 2 = 42 bytes.
    m_arrayBytes = (3 * n + 3 * K) * s;
    m_scaleBytes = m_scaleCount * s;
    m_weightBytes = static_cast<uint32_t>(s * (weightValues / m_sizes.weightsPerShort));
    if (t.align8) {
      // Under align8 the scales and the weights both start at a multiple of 8 from the block
      // start. A 48-byte header and 42 bytes of arrays end at 90, so the pad is 6 and the scales
      // begin at 96.
      m_preScalePad = roundUp(m_headerBytes + m_arrayBytes, 8) - (m_headerBytes + m_arrayBytes);
      m_preWeightPad = roundUp(m_scaleBytes, 8) - m_scaleBytes;
      const uint32_t end = m_headerBytes + m_arrayBytes + m_preScalePad + m_scaleBytes + m_preWeightPad + m_weightBytes;
      m_postWeightPad = roundUp(end, 8) - end;
    } else {
      const uint32_t before = m_headerBytes + m_arrayBytes + m_scaleBytes;
      m_preScalePad = 0;
      // Without align8 the scales follow the arrays directly, and just the weights and the block
      // end are brought to a multiple of 4.
      m_preWeightPad = roundUp(before, 4) - before;
      const uint32_t end = before + m_preWeightPad + m_weightBytes;
      m_postWeightPad = roundUp(end, 4) - end;
    }
  }

  uint32_t size() const {
    return m_headerBytes + m_arrayBytes + m_preScalePad + m_scaleBytes + m_preWeightPad + m_weightBytes + m_postWeightPad;
  }

  void write(DspOut& out) const {
    const uint32_t n = m_net.layerCount, K = n - 1, s = m_sizes.shortSize;
    out.value(18);
    out.value(static_cast<uint16_t>(n));
    out.value(flagsWord(m_t));
    out.value(m_net.fourBit() ? 0 : m_ordinal);
    out.value(static_cast<uint16_t>(K));
    out.zeros(3);
    const uint32_t layerSz = m_headerBytes, layerType = layerSz + n * s, groups = layerType + n * s;
    const uint32_t firstInput = groups + n * s, firstOutput = firstInput + K * s, rowlen = firstOutput + K * s;
    const uint32_t scale = rowlen + K * s + m_preScalePad, weight = scale + m_scaleBytes + m_preWeightPad;
    // These offsets count bytes from the start of the block. Their order differs from the order of
    // the data: scale and weight stand third and fourth here, yet their sections come last.
    for (uint32_t o : {layerSz, layerType, scale, weight, groups, firstInput, firstOutput, rowlen}) out.offset(o);
    for (uint32_t i = 0; i < n; ++i) out.value(m_net.sizes[i]);
    for (uint32_t i = 0; i < n; ++i) out.value(m_net.kinds[i]);
    // Fills the groups array with 0 up to K, one entry per layer; the 2 * K zeros that follow are
    // the firstInput and firstOutput arrays.
    for (uint32_t i = 0; i < K; ++i) out.value(static_cast<uint16_t>(i));
    out.value(static_cast<uint16_t>(K));
    out.zeros(2 * K);
    for (uint32_t i = 1; i < n; ++i) out.value(static_cast<uint16_t>(m_rowLength[i]));
    // Pads are kept in bytes while zeros() counts values, hence the division.
    out.zeros(m_preScalePad / s);
    uint32_t scaleAt = 0;
    for (uint32_t i = 1; i < n; ++i) {
      // The net stores scales for computed rows only, so a bias row gets a zero here and scaleAt
      // advances by rows(), not by the size. A layer of size 129 with the bias flag writes 128
      // scales and one zero.
      for (uint32_t r = 0; r < m_net.sizes[i]; ++r) out.value(r < m_net.rows(i) ? m_net.scales[scaleAt + r] : 0);
      scaleAt += m_net.rows(i);
    }
    out.zeros(m_preWeightPad / s);
    writeWeights(out);
    out.zeros(m_postWeightPad / s);
  }

  // Adds 32768 for one weight per value and 128 for flagBit7. The sums act as separate bits only
  // as long as family leaves those two clear.
  static uint16_t flagsWord(const DspTarget& t) {
    return static_cast<uint16_t>(t.family + (t.unpacked ? 32768 : 0) + (t.flagBit7 ? 128 : 0));
  }

 private:
  // The row's weights (its bytes of two weights each for a 4-bit net), zero-filled to the row
  // length.
  std::vector<int8_t> row(uint32_t i, uint32_t r, uint64_t base) const {
    std::vector<int8_t> w(m_net.fourBit() ? m_rowLength[i] / 2 : m_rowLength[i], 0);
    // The base is where the layer starts in the net's bytes. Rows lie stride bytes apart there,
    // without the padding to rowLength that the output gets.
    const int8_t* from = m_net.weights + base + uint64_t{r} * m_net.stride(i);
    std::copy(from, from + m_net.used(i), w.begin());
    return w;
  }

  void writeWeights(DspOut& out) const {
    uint64_t base = 0;
    for (uint32_t i = 1; i < m_net.layerCount; ++i) {
      const uint32_t rows = m_net.rows(i);
      if (m_t.flavour == 17 && m_ordinal == 0 && !m_net.fourBit()) {
        // Interleaved: 8-column chunks of four rows at a time, then the remaining rows.
        const uint32_t R = rows / 4 * 4;
        // The columns are the outer loop: the first 8 weights of rows 0 to R - 1 come out, then
        // the next 8 of the same rows. With 10 rows, R is 8 and rows 8 and 9 follow whole. The
        // inner step stays inside the row because flavour 17 pads row lengths to a multiple of 8.
        for (uint32_t c = 0; c < m_rowLength[i]; c += 8) {
          for (uint32_t r = 0; r < R; ++r) {
            const std::vector<int8_t> w = row(i, r, base);
            for (uint32_t k = c; k < c + 8; k += 2)
              out.value(static_cast<uint16_t>(static_cast<uint8_t>(w[k]) | static_cast<uint8_t>(w[k + 1]) << 8));
          }
        }
        for (uint32_t r = R; r < rows; ++r) {
          const std::vector<int8_t> w = row(i, r, base);
          for (uint32_t k = 0; k < w.size(); k += 2)
            out.value(static_cast<uint16_t>(static_cast<uint8_t>(w[k]) | static_cast<uint8_t>(w[k + 1]) << 8));
        }
      } else {
        for (uint32_t r = 0; r < rows; ++r) packRow(out, m_t, row(i, r, base));
      }
      base += uint64_t{rows} * m_net.stride(i);
    }
  }

  const DspTarget& m_t;
  const NetView& m_net;
  // Place of the net in the file's list. Besides going into the block header, it turns on the
  // interleaved weight order for net 0 of flavour 17.
  uint16_t m_ordinal;
  Sizes m_sizes;
  std::vector<uint32_t> m_rowLength;
  uint32_t m_scaleCount = 0;
  uint32_t m_headerBytes = 0, m_arrayBytes = 0, m_scaleBytes = 0, m_weightBytes = 0;
  uint32_t m_preScalePad = 0, m_preWeightPad = 0, m_postWeightPad = 0;
};


// A null buffer is accepted, and longer text is cut to fit with its terminator. The entry points
// first call this with an empty string, so a failed call leaves no version behind.
void setVersion(char* out, const char* version) {
  if (out != nullptr) std::snprintf(out, DSP_VERSION_SIZE, "%s", version);
}

// The net list of a V20 file: the main net, then the non-empty speaker-verification nets.
struct NetList {
  std::vector<NetView> nets;
  // Needs a main net, and an svNets array when the count is not zero. Leaving out empty nets moves
  // later ones down: if the second of three is empty, the third becomes entry 2 of the list. Only
  // layer counts are tested here; consistent() must also pass before sizes or weights are read.
  int check(const DnnCC* net, const DnnCC* svNets, uint32_t svCount) {
    if (net == nullptr || (svCount != 0 && svNets == nullptr)) return DSP_NET_INVALID;
    nets.push_back(viewOf(*net));
    for (uint32_t k = 0; k < svCount; ++k) {
      if (svNets[k].layerCount != 0) nets.push_back(viewOf(svNets[k]));
    }
    for (const NetView& v : nets) {
      if (v.layerCount > kMaxLayerSizes) return DSP_NET_TOO_MANY_LAYERS;
    }
    return 0;
  }
  int consistent() const {
    for (const NetView& v : nets) {
      if (!v.consistent()) return DSP_NET_INVALID;
    }
    return 0;
  }
};

// The V20 header's common tail, the net table, the zeros up to the first block and the
// blocks.
void writeNets(DspOut& out, const DspTarget& t, const std::vector<NetView>& nets, uint32_t headerValues,
               const std::vector<uint16_t>& kinds) {
  const Sizes sizes(t);
  // Blocks start after a header of 8 values and the net table; what the header leaves of its
  // 8 values is zero-filled with the gap up to the first block.
  const uint32_t tableBytes = static_cast<uint32_t>(nets.size()) * (2 * sizes.shortSize + sizes.offsetSize);
  uint32_t at = roundUp(8 * sizes.shortSize + tableBytes, t.align8 ? 8 : 4);
  // With 2-byte values, 4-byte offsets and two nets, the table takes 16 bytes and the first block
  // starts at 16 + 16 = 32. A header of 7 values has then written 14 + 16 = 30 bytes, which leaves
  // one zero value to fill; a header of 8 leaves none.
  const uint32_t written = headerValues * sizes.shortSize + tableBytes;
  const uint32_t firstBlock = at;
  std::vector<NetBlock> blocks;
  std::vector<uint32_t> pads;
  // Each block refers to its entry in nets, so that list must not change while the blocks exist.
  for (size_t k = 0; k < nets.size(); ++k) blocks.emplace_back(t, nets[k], static_cast<uint16_t>(k));
  std::vector<uint32_t> offsets;
  for (const NetBlock& b : blocks) {
    offsets.push_back(at);
    const uint32_t pad = t.align8 && b.size() % 8 != 0 ? 8 - b.size() % 8 : 0;
    pads.push_back(pad);
    at += b.size() + pad;
  }
  for (size_t k = 0; k < nets.size(); ++k) {
    out.value(kinds[k]);
    // Codebook nets carry their block size (in words on flavour 4 with 24-bit values).
    const uint32_t blockSize = t.flavour == 4 && t.values24 ? blocks[k].size() * 4 : blocks[k].size();
    out.value(kinds[k] == 3 ? static_cast<uint16_t>(blockSize) : 0);
    out.offset(offsets[k]);
  }
  out.zeros((firstBlock - written) / sizes.shortSize);
  for (size_t k = 0; k < blocks.size(); ++k) {
    blocks[k].write(out);
    out.zeros(pads[k] / sizes.shortSize);
  }
}

uint16_t largestInner(const NetView& v) {
  uint16_t largest = 0;
  // The loop stops before the last layer, so the input size counts but the output size does not.
  // Sizes 400, 128, 128, 60 give 400, rounded up to 34 * 12 = 408.
  for (uint32_t i = 0; i + 1 < v.layerCount; ++i) largest = std::max(largest, v.sizes[i]);
  return static_cast<uint16_t>(roundUp(largest, 12));
}

// Leaves the array open; the entry point writes the closing brace after the last value.
void openNetArray(DspOut& out, const DspTarget& t) {
  if (t.flavour == 4) {
    out.text("\n#include \"enginetypes.h\"\n\n#ifndef __dnn_t\ntypedef const u16 __Y __dnn_t;\n#endif\n\n__dnn_t dnn_netLabel[] = {\n");
  } else {
    out.text("\nconst unsigned short dnn_netLabel[] = {\n\n");
  }
}

}  // namespace

extern "C" {

const char* dspNetCodeText(int code) {
  static const char* const kTexts[] = {"OK",
                                       "unknown target",
                                       "target does not support deep nets",
                                       "target does not support shallow nets",
                                       "acoustic model size is too large for this target",
                                       "target does not support high-res MFCC features",
                                       "target does not support high-res MFCC with PQ",
                                       "target does not support high-res MFCC without PQ",
                                       "acoustic model subgroup conversion failed",
                                       "cannot open binary file",
                                       "cannot open C file",
                                       "write error",
                                       "invalid argument",
                                       "invalid argument for PQ",
                                       "too many layers",
                                       "too many nets",
                                       "format not supported for 4 bit",
                                       "activation not supported for 4 bit"};
  // The code is the position in the table, so a new text goes at the end and the bound 17 grows
  // with it. Numbers outside 1 to 17, negative ones too, give the text of code 0.
  return code >= 1 && code <= 17 ? kTexts[code] : kTexts[0];
}

int deepOutputDnn(const char* platform, const char* comment, const DnnCC* net, const DnnCC* svNets,
                  uint32_t svCount, const DnnNC2* net4, ByteStream* binary, ByteStream* source,
                  const ImfccddC* features, uint16_t searchValue, char minVersion[DSP_VERSION_SIZE]) {
  setVersion(minVersion, "");
  wwexport::RetainedStreams hold({binary, source});
  if (net4 != nullptr) {
    std::fprintf(stderr, "\nTO DO: Implement 4-bit acoustic model deepdump\n\n");
    return DSP_NET_INVALID;
  }
  NetList list;
  if (int rc = list.check(net, svNets, svCount); rc != 0) return rc;
  DspTarget t{};
  if (platform == nullptr || dspTargetFind(platform, &t) != 0) return DSP_NET_UNKNOWN_TARGET;
  if (!t.generation2) return DSP_NET_NO_DEEP;
  // Has to pass before the header is built, which reads the last layer size and takes 2 from the
  // layer count; both need a net of at least two layers.
  if (int rc = list.consistent(); rc != 0) return rc;
  if (list.nets.size() > kMaxNets) return DSP_NET_TOO_MANY_NETS;

  DspOut out(t, binary, source);
  wwexport::writeFileComment(out, std::string("/* DNN data file V20 for ") + t.name + " platform\n", comment);
  openNetArray(out, t);
  const NetView& main = list.nets[0];
  out.value(20);
  out.value(static_cast<uint16_t>(list.nets.size()));
  out.value(features != nullptr ? static_cast<uint16_t>(features->flags) : 0);
  out.value(searchValue);
  out.value(largestInner(main));
  out.value(main.sizes[main.layerCount - 1]);
  out.value(static_cast<uint16_t>(main.layerCount - 2));
  std::vector<uint16_t> kinds(list.nets.size(), 2);
  kinds[0] = 1;
  // Seven values have been written, so writeNets fills the eighth header place with zero.
  writeNets(out, t, list.nets, 7, kinds);
  out.text("};\n");
  if (out.failed()) return DSP_NET_WRITE;
  // Compares the third and fourth characters of the target name. For other names the call succeeds
  // with an empty version.
  if (std::strncmp(t.name + 2, "38", 2) == 0) setVersion(minVersion, "3.8.0");
  else if (std::strncmp(t.name + 2, "40", 2) == 0) setVersion(minVersion, "4.0.0");
  return 0;
}

int deepOutputDnnModular(const char* platform, const char* comment, const DnnCC* net, const DnnCC* svNets,
                         uint32_t svCount, const DnnNC2* net4, ByteStream* binary, ByteStream* source,
                         const DspModularFrontEnd* front, uint16_t searchValue, char minVersion[DSP_VERSION_SIZE]) {
  setVersion(minVersion, "");
  wwexport::RetainedStreams hold({binary, source});
  if ((net == nullptr && net4 == nullptr) || (svCount != 0 && svNets == nullptr) || front == nullptr ||
      front->filterBank == nullptr || front->context == nullptr)
    return DSP_NET_INVALID;
  NetList list;
  // A 4-bit net takes the place of the main net, and the net argument is then not used. The list
  // is built by hand because NetList::check takes an 8-bit main net.
  if (net4 != nullptr) {
    list.nets.push_back(viewOf(*net4));
    for (uint32_t k = 0; k < svCount; ++k) {
      if (svNets[k].layerCount != 0) list.nets.push_back(viewOf(svNets[k]));
    }
    for (const NetView& v : list.nets) {
      if (v.layerCount > kMaxLayerSizes) return DSP_NET_TOO_MANY_LAYERS;
    }
  } else if (int rc = list.check(net, svNets, svCount); rc != 0) {
    return rc;
  }
  DspTarget t{};
  if (platform == nullptr || dspTargetFind(platform, &t) != 0) return DSP_NET_UNKNOWN_TARGET;
  if (!t.generation3) return DSP_NET_NO_MODULAR;
  const int generation = wwexport::generationOf(t.name);
  const NnpqPqiC3* pq = front->pq;
  // Generation 62 refuses PQ data and generation 60 demands it; other generations that reach this
  // point may come with or without.
  if (generation == 62 && pq != nullptr) return DSP_NET_PQ_REQUIRED_ABSENT;
  if (generation == 60 && pq == nullptr) return DSP_NET_PQ_REQUIRED;
  if (net4 != nullptr) {
    // Accepts names that begin with pc6 and whose fifth character is not u. In a name of four
    // characters that position holds the terminator, so it passes.
    const bool pc6x = std::strncmp(t.name, "pc6", 3) == 0 && t.name[4] != 'u';
    if (!pc6x) return DSP_NET_4BIT_FORMAT;
    for (uint32_t i = 0; net4->kinds != nullptr && i < net4->layerCount; ++i) {
      if ((net4->kinds[i] & 7) == 4) return DSP_NET_4BIT_ACTIVATION;
    }
  }
  // PQ codebooks: checked against the search's words, which they name.
  std::vector<uint16_t> codebookWords;
  // Index of the first codebook, after the main and speaker-verification nets. The loops that
  // start here raise the header maxima and assign kind 3.
  const size_t firstCodebook = list.nets.size();
  if (pq != nullptr) {
    if (pq->flags[0] != 0 || pq->flags[4] != 0 || pq->flags[6] != 0 || pq->nets == nullptr || front->outputNames == nullptr)
      return DSP_NET_INVALID_PQ;
    // From two codebooks on there must be exactly one per search word; zero or one is accepted
    // with any number of words.
    if (pq->netCount > 1 && pq->netCount != front->searchWordCount) return DSP_NET_INVALID_PQ;
    if (pq->phraseCount < pq->netCount || (pq->netCount != 0 && (pq->phraseStarts == nullptr || pq->wordOffsets == nullptr)))
      return DSP_NET_INVALID_PQ;
    for (uint16_t k = 0; k < pq->netCount; ++k) {
      if (pq->nets[k].layerCount == 0) return DSP_NET_INVALID_PQ;
      // Goes from codebook to word to text position and checks each index before using it. The
      // memchr call makes sure that the name ends inside the pool before dspPhraseIndex receives
      // it.
      const uint32_t word = pq->phraseStarts[k];
      if (word >= pq->wordCount || pq->wordOffsets[word] >= pq->poolSize ||
          std::memchr(pq->textPool + pq->wordOffsets[word], '\0', pq->poolSize - pq->wordOffsets[word]) == nullptr)
        return DSP_NET_INVALID_PQ;
      const int index = dspPhraseIndex(pq->textPool + pq->wordOffsets[word], front->searchWords, front->searchWordCount);
      if (index < 1 || static_cast<uint32_t>(index) > front->searchWordCount) return DSP_NET_INVALID_PQ;
      codebookWords.push_back(static_cast<uint16_t>(index));
      list.nets.push_back(viewOf(pq->nets[k]));
    }
    const uint64_t normalised = uint64_t{pq->featureCount} * pq->phraseCount;
    if (pq->meanLimits == nullptr || pq->countCaps == nullptr || pq->normCount < normalised ||
        (normalised != 0 && (pq->scales == nullptr || pq->offsets == nullptr)) ||
        (pq->netCount > 1 && (pq->thresholds == nullptr || pq->phraseCount < pq->netCount)) ||
        (pq->phraseCount != 0 && pq->thresholds == nullptr))
      return DSP_NET_INVALID_PQ;
  }
  const FcontextDef& c = *front->context;
  // These are the ranges that the packed context word can hold: 3 bits each for left and right, 8
  // for frameDim and 2 for blockCount. A larger number would spill into a neighbour's bits.
  if (c.blockCount > 2 || c.blockCount < 0 || c.left > 7 || c.left < 0 || c.right > 7 || c.right < 0 ||
      c.frameDim > 255 || c.frameDim < 0)
    return DSP_NET_INVALID;
  if (list.nets.size() > kMaxNets) return DSP_NET_TOO_MANY_NETS;
  if (int rc = list.consistent(); rc != 0) return rc;

  DspOut out(t, binary, source);
  wwexport::writeFileComment(out, std::string("/* DNN data file V20 for ") + t.name + " platform\n", comment);
  openNetArray(out, t);
  const NetView& main = list.nets[0];
  const bool codebooks = pq != nullptr && pq->netCount != 0;
  // The two bases differ by 128, and the 64, 4, 2 and 1 added below are clear in both. A 4-bit net
  // with codebooks and noMeanSub gives 23168 + 64 + 4 = 23236.
  uint16_t flags = codebooks ? 23168 : 23040;
  if (net4 != nullptr) flags += 64;
  if (front->noMeanSub != 0) flags += 4;
  if (front->filterBank->energyNorm != 5494) flags += 2;
  if (front->logPlusOne != 0) flags += 1;
  uint16_t largest = largestInner(main);
  uint16_t layerValue = static_cast<uint16_t>(main.layerCount - 2);
  // Starts at the codebooks, so the speaker-verification nets that stand before them do not affect
  // these maxima.
  for (size_t k = firstCodebook; k < list.nets.size(); ++k) {
    largest = std::max(largest, largestInner(list.nets[k]));
    layerValue = std::max(layerValue, static_cast<uint16_t>(list.nets[k].layerCount - 2));
  }
  uint16_t outputValue = main.sizes[main.layerCount - 1];
  if (pq != nullptr) {
    // With PQ data this size replaces the main net's output size. For vectorLength 4, streamCount
    // 3, featureCount 20 and one phrase it is 58 * 3 + 40 + 120 + 68 = 402; rounding up to a
    // multiple of 12 gives 408, and half of that, 204, is written, cut to 15 bits.
    uint64_t size = (uint64_t{pq->vectorLength} * 12 + 10) * pq->streamCount + pq->featureCount * 2u +
                    uint64_t{pq->featureCount} * pq->phraseCount * 6 + 68;
    if (pq->netCount > 1) size += pq->phraseCount * 8u + 8;
    size += size & 1;
    outputValue = static_cast<uint16_t>(((size + 11) / 12 * 6) & 0x7fff);
  }
  out.value(20);
  out.value(static_cast<uint16_t>(list.nets.size()));
  out.value(flags);
  out.value(searchValue);
  out.value(largest);
  out.value(outputValue);
  out.value(layerValue);
  // From the lowest bit up: one bit of blockCount, left, right, frameDim; the other bit of
  // blockCount becomes bit 15. With right 3, left 2, blockCount 1 and frameDim 20 the sum is 48 +
  // 4 + 1 + 2560 = 2613.
  uint16_t contextWord = static_cast<uint16_t>(c.right * 16 + c.left * 2 + (c.blockCount & 1) + c.frameDim * 128);
  if (c.blockCount & 2) contextWord = static_cast<uint16_t>(contextWord + 32768);
  out.value(contextWord);
  std::vector<uint16_t> kinds(list.nets.size(), 2);
  kinds[0] = 1;
  for (size_t k = firstCodebook; k < kinds.size(); ++k) kinds[k] = 3;
  writeNets(out, t, list.nets, 8, kinds);
  // The PQ data follows the last block directly and no offset to it is written, so its order and
  // counts must stay as they are.
  if (pq != nullptr) {
    const Names& names = *front->outputNames;
    for (uint16_t v : {names.realStateCount, names.unitCount, names.specialStateCount}) out.value(v);
    const uint16_t firstThreshold = pq->phraseCount != 0 ? pq->thresholds[0] : 0;
    for (uint16_t v : {pq->streamCount, firstThreshold, pq->vectorLength, pq->featureCount, pq->moments,
                       static_cast<uint16_t>(pq->flags[2]), static_cast<uint16_t>(pq->flags[3]),
                       static_cast<uint16_t>(pq->flags[7]), pq->phraseCount})
      out.value(v);
    out.zeros(7);
    out.value(0);
    auto twoHalves = [&](uint32_t v) {
      out.value(static_cast<uint16_t>(v));
      out.value(static_cast<uint16_t>(v >> 16));
    };
    for (uint32_t k = 0; k < pq->streamCount; ++k) twoHalves(pq->meanLimits[k]);
    const uint32_t normalised = uint32_t{pq->featureCount} * pq->phraseCount;
    for (uint32_t k = 0; k < normalised; ++k) twoHalves(pq->scales[k]);
    for (uint32_t k = 0; k < pq->streamCount; ++k) out.value(pq->countCaps[k]);
    for (uint32_t k = 0; k < normalised; ++k) out.value(pq->offsets[k]);
    // Written for several codebooks only: a threshold for each phrase, then the word index of each
    // codebook in list order. A single codebook has just the first threshold, written above.
    if (pq->netCount > 1) {
      for (uint32_t k = 0; k < pq->phraseCount; ++k) out.value(pq->thresholds[k]);
      for (uint16_t w : codebookWords) out.value(w);
    }
    if (t.flagBit7 && t.align8 && (pq->streamCount + normalised) % 2 != 0) out.value(0);
  }
  out.text("};\n");
  if (out.failed()) return DSP_NET_WRITE;
  // The tests run from the lowest version to the highest and later ones overwrite earlier ones, so
  // a 4-bit net ends with 6.6.0 whatever else is set.
  const char* version = "6.0.0";
  if (front->noMeanSub != 0 || c.blockCount == 2) version = "6.1.0";
  if (pq != nullptr && pq->netCount > 1) version = "6.3.1";
  if (net4 != nullptr) version = "6.6.0";
  setVersion(minVersion, version);
  return 0;
}

}  // extern "C"

namespace {

// The shallow-net file of a three-layer char net.
class ShallowWriter {
 public:
  ShallowWriter(const DspTarget& t, const CnnC& net, const ImfccddC* features)
      : m_t(t), m_net(net), m_in(net.sizes[0]), m_hidden(net.sizes[1]), m_out(net.sizes[2]),
        m_long(features != nullptr && features->flags != 0), m_features(features) {}

  uint32_t hiddenWeightBytes() const {
    const uint32_t in = m_in, hid = m_hidden;
    // Must match what writeV14 puts out, since the later offsets are built on it. Under flagBit7
    // both sizes are padded to 4: 10 inputs and 6 hidden units give 16 * 3 * 2 = 96, which is 12 *
    // 8 weights, doubled when unpacked.
    if (m_t.flagBit7) return 16 * ((in + 3) / 4) * ((hid + 3) / 4) * (m_t.unpacked ? 2 : 1);
    if (m_t.unpacked) return 2 * in * hid;
    if (m_t.pack24) return 2 * ((in + 2) / 3) * hid;
    if (m_t.flavour == 11 || m_t.flavour == 12) return roundUp(in, 4) * hid;
    return roundUp(in, 2) * hid;
  }

  void writeV12(DspOut& out) const {
    out.plainValueInOrder(780);
    out.value(m_out);
    // Two sizes share one value, so each has to be below 256: 39 inputs and 50 hidden units give
    // 50 * 256 + 39 = 12839.
    out.value(static_cast<uint16_t>(m_in + m_hidden * 256));
    out.plainValueInOrder(5);
    // Index of the first output row. Five header values come first, then each hidden row takes its
    // scale and half its inputs, rounded up: 39 inputs and 50 hidden units give 50 * (20 + 1) + 5
    // = 1055.
    out.value(static_cast<uint16_t>(m_hidden * ((m_in + 1) / 2 + 1) + 5));
    const int8_t* w = m_net.weights;
    for (uint32_t r = 0; r < m_hidden; ++r, w += m_in) {
      out.value(m_net.scales[r]);
      for (uint32_t k = 0; k < m_in; k += 2)
        out.value(static_cast<uint16_t>(static_cast<uint8_t>(w[k]) | (k + 1 < m_in ? static_cast<uint8_t>(w[k + 1]) : 0) << 8));
    }
    // The pointer runs on from the hidden loop, because the output weights lie right behind the
    // hidden ones; their scales likewise start at m_hidden.
    for (uint32_t r = 0; r < m_out; ++r, w += m_hidden) {
      out.value(m_net.scales[m_hidden + r]);
      for (uint32_t k = 0; k < m_hidden; k += 2)
        out.value(static_cast<uint16_t>(static_cast<uint8_t>(w[k]) | (k + 1 < m_hidden ? static_cast<uint8_t>(w[k + 1]) : 0) << 8));
    }
  }

  void writeV14(DspOut& out) const {
    const bool b7 = m_t.flagBit7 != 0;
    const uint32_t inSize = b7 ? roundUp(m_in, 4) : m_in;
    const uint32_t hidSize = b7 ? roundUp(m_hidden, 4) : m_hidden;
    // The short header has ten values, 20 bytes, and the long one adds eight more.
    const uint32_t headerBytes = (m_long ? 36 : 20) + (b7 && m_t.align8 ? 4 : 0);
    const uint32_t hiddenScaleRows = b7 ? roundUp(m_hidden, 4) : roundUp(m_hidden, 2);
    const uint32_t outputScaleRows = b7 ? roundUp(m_out, 4) : roundUp(m_out, 2);
    const uint32_t hwBytes = hiddenWeightBytes();
    uint32_t hiddenWeights = headerBytes + 2 * hiddenScaleRows;
    uint32_t outputScales = hiddenWeights + hwBytes;
    uint32_t outputWeights = outputScales + 2 * outputScaleRows;
    // Offsets are in bytes for 8-bit address units and in larger units otherwise. For 10 inputs, 6
    // hidden units, 4 outputs, a short header, no flagBit7 and two weights per value, they are 32,
    // 92 and 100 in bytes, or 16, 46 and 50 in halves.
    if (m_t.addressUnit != 8) {
      const uint32_t hw = m_t.flavour == 5 ? hwBytes / 4 : hwBytes / 2;
      hiddenWeights /= 2;
      outputScales = hiddenWeights + hw;
      outputWeights = outputScales + outputScaleRows;
    }
    out.value(m_long ? 16 : 14);
    out.value(3);
    out.value(static_cast<uint16_t>(inSize));
    out.value(static_cast<uint16_t>(hidSize));
    out.value(m_out);
    out.value(static_cast<uint16_t>(m_t.addressUnit == 8 ? headerBytes : headerBytes / 2));
    out.value(static_cast<uint16_t>(hiddenWeights));
    out.value(static_cast<uint16_t>(outputScales));
    out.value(static_cast<uint16_t>(outputWeights));
    out.value(NetBlockFlags());
    if (m_long) {
      out.value(1);
      out.value(static_cast<uint16_t>(m_features->flags));
      out.zeros(2);
      out.value(static_cast<uint16_t>(roundUp(m_hidden, 4)));
      out.zeros(2);
      out.value(static_cast<uint16_t>(m_out - 1));
    }
    if (m_t.align8) out.zeros(2);

    scales(out, 0, m_hidden, hiddenScaleRows);
    const int8_t* w = m_net.weights;
    // Under flagBit7 hidSize can exceed m_hidden; the extra rows stay zero, and the test on r
    // keeps them from reading into the output weights.
    for (uint32_t r = 0; r < hidSize; ++r) {
      std::vector<int8_t> row(inSize, 0);
      if (r < m_hidden) std::copy(w + uint64_t{r} * m_in, w + uint64_t{r + 1} * m_in, row.begin());
      packShallow(out, row);
    }
    scales(out, m_hidden, m_out, outputScaleRows);
    const int8_t* ow = w + uint64_t{m_hidden} * m_in;
    const uint32_t outLength = b7 && m_long ? roundUp(m_hidden, 4) : m_hidden;
    for (uint32_t r = 0; r < m_out; ++r) {
      std::vector<int8_t> row(outLength, 0);
      std::copy(ow + uint64_t{r} * m_hidden, ow + uint64_t{r + 1} * m_hidden, row.begin());
      packShallow(out, row);
    }
  }

 private:
  uint16_t NetBlockFlags() const {
    return static_cast<uint16_t>(m_t.family + (m_t.unpacked ? 32768 : 0) + (m_t.flagBit7 ? 128 : 0));
  }

  void scales(DspOut& out, uint32_t first, uint32_t rows, uint32_t padded) const {
    for (uint32_t r = 0; r < padded; ++r) out.value(r < rows ? m_net.scales[first + r] : 0);
  }

  void packShallow(DspOut& out, const std::vector<int8_t>& w) const {
    auto at = [&](size_t k) -> uint32_t { return k < w.size() ? static_cast<uint8_t>(w[k]) : 0; };
    const DspTarget& t = m_t;
    if (t.unpacked) {
      for (int8_t v : w) out.value(static_cast<uint16_t>(static_cast<int16_t>(v)));
    } else if (t.pack24) {
      for (size_t k = 0; k < w.size(); k += 3) {
        const uint32_t word = at(k) | at(k + 1) << 8 | at(k + 2) << 16;
        out.word24(static_cast<int32_t>(word << 8) >> 8);
      }
    } else if (t.flavour == 11 || t.flavour == 12 || t.source32BigEndian) {
      for (size_t k = 0; k < w.size(); k += 4) {
        uint32_t b[4] = {at(k), at(k + 1), at(k + 2), at(k + 3)};
        if (t.flavour == 11) {
          // Flipping the top bit maps -128 to 0 and 127 to 255, the same shift by 128 that packRow
          // makes for this flavour.
          for (uint32_t& x : b) x ^= 128;
          out.word32(b[0] | b[2] << 8 | b[1] << 16 | b[3] << 24);
        } else if (t.flavour == 12) {
          out.word32(b[1] | b[3] << 8 | b[0] << 16 | b[2] << 24);
        } else if (t.flavour == 5) {
          out.word32(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
        } else {
          out.word32(b[3] | b[2] << 8 | b[1] << 16 | b[0] << 24);
        }
      }
    } else {
      for (size_t k = 0; k < w.size(); k += 2) out.value(static_cast<uint16_t>(at(k) | at(k + 1) << 8));
    }
  }

  const DspTarget& m_t;
  const CnnC& m_net;
  uint16_t m_in, m_hidden, m_out;
  bool m_long;
  const ImfccddC* m_features;
};

}  // namespace

extern "C" int deepOutputCnn(const CnnC* net, const char* label, const char* comment, ByteStream* source,
                             ByteStream* binary, int format, const char* platform, int32_t listenWindow,
                             const ImfccddC* features, char minVersion[DSP_VERSION_SIZE]) {
  (void)listenWindow;  // the shallow formats carry no listen window
  setVersion(minVersion, "");
  wwexport::RetainedStreams hold({binary, source});
  if (net == nullptr || net->scales == nullptr || net->weights == nullptr ||
      net->scaleCount < uint32_t{net->sizes[1]} + net->sizes[2] ||
      net->weightCount < uint32_t{net->sizes[1]} * net->sizes[0] + uint32_t{net->sizes[2]} * net->sizes[1] ||
      net->sizes[0] == 0 || net->sizes[1] == 0 || net->sizes[2] == 0)
    return DSP_NET_INVALID;
  DspTarget t{};
  if (platform == nullptr || dspTargetFind(platform, &t) != 0) return DSP_NET_WRITE;
  const int generation = wwexport::generationOf(t.name);
  if (generation == 40 || generation == 60 || generation == 62) return DSP_NET_NO_SHALLOW;
  // Generation 34 gets V12 whatever format says; elsewhere a format other than 12 means V14.
  const bool v12 = generation == 34 || format == 12;
  ShallowWriter writer(t, *net, features);
  // Tested before DspOut is created, so a net that is too large leaves no partial file. V12 has no
  // such limit here.
  if (!v12 && writer.hiddenWeightBytes() >= kShallowLimit) return DSP_NET_TOO_LARGE;

  DspOut out(t, binary, source);
  char head[200];
  char safeLabel[128];
  dspSanitizeLabel(label, safeLabel, sizeof safeLabel);
  std::snprintf(head, sizeof head, "/* Speech Recognition Neural Net file V%d for %s platform\n * %s\n", v12 ? 12 : 14,
                t.name, safeLabel);
  wwexport::writeFileComment(out, head, comment);
  out.text("\n");
  wwexport::openArray(out, "dnn", safeLabel);
  if (t.flavour == 13) out.splitArrays(kFlavour13ArrayValues, safeLabel);
  if (v12) writer.writeV12(out);
  else writer.writeV14(out);
  out.text("};\n");
  if (out.failed()) return DSP_NET_WRITE;
  setVersion(minVersion, "3.4.0");
  return 0;
}
