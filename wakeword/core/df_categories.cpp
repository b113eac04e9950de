// The fixed table of element categories: their ports in order and their common settings.

#include "wakeword/core/wwe_dataflow.h"

namespace {

using Port = DataFlowPortDesc;

// One entry with null names, which is not the same as no ports at all: N(kUnnamed) gives a count
// of 1, while NO_PORTS gives 0 and a null pointer. Code that walks a port list therefore has to
// accept a null name.
constexpr Port kUnnamed[] = {{nullptr, nullptr}};

// Ports shared by several categories.
constexpr char kAudioPcm[] = "audio-pcm";
constexpr char kPcmSamples[] = "PCM encoded audio samples";
constexpr char kSpotResult[] = "spot-result";
constexpr char kDecoderResults[] = "DataFlowDecoderResult objects";
constexpr char kFeature[] = "feature";
constexpr char kLogEnergy[] = "log-energy";
constexpr char kFrameLogEnergy[] = "frame log energy";
constexpr char kStateLogProb[] = "state-log-prob";
constexpr char kStateLogProbText[] = "frame state log probability vector";
constexpr char kStateMask[] = "state-mask";
constexpr char kStateMaskText[] = "partial evaluation state mask vector";
constexpr char kMagnitude[] = "magnitude";
constexpr char kMagnitudeU32[] = "power spectrum magnitude, u32";
constexpr char kRightShift[] = "right-shift";
constexpr char kRightShiftS16[] = "power spectrum scale factor, s16";

// Despite its name this list also serves as an output: category 21 emits it and category 31 uses
// it on both sides. An edit here changes all of those rows as well as the inputs of 2 and 13.
constexpr Port kAudioIn[] = {{kAudioPcm, kPcmSamples}};
constexpr Port kSpotResultPort[] = {{kSpotResult, kDecoderResults}};
constexpr Port kSpectrumS16[] = {{kMagnitude, kMagnitudeU32}, {kRightShift, kRightShiftS16}};

// The acoustic model and the speech decoder (kIn6, kOut6) fit together in a loop: state-log-prob
// goes out here and in there, and the decoder's state-mask matches the second input here. Sharing
// the string constants keeps the names identical on both sides.
constexpr Port kIn0[] = {{kFeature, "feature vectors"}, {kStateMask, kStateMaskText}};
constexpr Port kOut0[] = {{kStateLogProb, kStateLogProbText}};
constexpr Port kIn1[] = {{"audio-pcm-object", "DataFlowAudio objects"}};
constexpr Port kOut1[] = {{"signal", "VAD signalling (reset)"}};
constexpr Port kOut2[] = {{"audio-pcm-object", "DataFlowAudio objects"}};
constexpr Port kIn3[] = {{"source:0", "source channel"}};
constexpr Port kOut3[] = {{"sink:0", "first output channel"}, {"sink:1", "second output channel"}};
constexpr Port kIn4[] = {{"source:0", "NULL source channel"}};
constexpr Port kIn6[] = {{kStateLogProb, kStateLogProbText},
                         {"marker", "optional endpoint metadata"}};
constexpr Port kOut6[] = {{kSpotResult, kDecoderResults}, {kStateMask, kStateMaskText}};
constexpr Port kIn8[] = {{kFeature, "source frame feature vectors"}};
constexpr Port kOut8[] = {{kFeature, "modified frame feature vectors"}};
constexpr Port kIn9[] = {{kAudioPcm, "PCM encoded audio samples, s16"}};
// Also the input list of category 12, so synthesis takes exactly the three ports that category 9
// produces, in the same order. Adding a port here would add an input there too.
constexpr Port kOut9[] = {{kMagnitude, kMagnitudeU32},
                          {kRightShift, kRightShiftS16},
                          {"phase", "spectral phase, s16"}};
constexpr Port kIn10[] = {{kMagnitude, "power spectrum magnitude"},
                          {kRightShift, "power spectrum scale factor"}};
constexpr Port kFeatureAndEnergy[] = {{kFeature, "frame feature vectors"},
                                      {kLogEnergy, kFrameLogEnergy}};
constexpr Port kIn11[] = {{"source", "source vector"}};
constexpr Port kOut11[] = {{"transform", "transformed source vector"}};
constexpr Port kOut12[] = {{kAudioPcm, "PCM encoded audio samples, s16"}};
constexpr Port kIn14[] = {{"source", "generic source channel"}};
constexpr Port kOut14[] = {{"pass-through", "source pass-through"}};
constexpr Port kIn15[] = {{kSpotResult, kDecoderResults}, {kLogEnergy, kFrameLogEnergy}};
constexpr Port kIn16[] = {{kStateLogProb, kStateLogProbText}, {kSpotResult, kDecoderResults}};
// The :0 and :1 suffixes keep two ports of the same kind apart by name, since their descriptions
// are identical.
constexpr Port kIn18[] = {{"spot-result:0", kDecoderResults}, {"spot-result:1", kDecoderResults}};
// The suffix is not the position in the list: spot-result:1 sits at index 2, because the audio
// port comes between the two results. kOut19 keeps the same order for its three ports, so these
// indexes agree on input and output.
constexpr Port kIn19[] = {{"spot-result:0", kDecoderResults},
                          {kAudioPcm, kPcmSamples},
                          {"spot-result:1", kDecoderResults},
                          {"end-token", "slot 1 end signalling"}};
constexpr Port kOut19[] = {{"spot-result:0", kDecoderResults},
                           {kAudioPcm, "segmented audio samples"},
                           {"spot-result:1", kDecoderResults}};
constexpr Port kIn20[] = {{"chan:0", "generic channel 0"}};
// The single output is called chan:1 yet has index 0, so the number in the name can't be used as
// an index.
constexpr Port kOut20[] = {{"chan:1", "generic channel 1"}};
constexpr Port kIn21[] = {{kFeature, "frame feature vectors"},
                          {kLogEnergy, kFrameLogEnergy},
                          {kAudioPcm, kPcmSamples},
                          {"signal", "signalling channel, no data"}};
constexpr Port kIn22[] = {{"in:0", "vad features"}, {"signal", "signalling channel, no data"}};
// The names end-token and marker recur as inputs in kIn19 and kIn6, spelled out separately in each
// list. Renaming one means changing the other by hand.
constexpr Port kOut22[] = {{kAudioPcm, kPcmSamples},
                           {"end-token", "One byte signalling VAD endpoint"},
                           {"marker", "audio-pcm endpoint metadata"}};
constexpr Port kIn23[] = {{"source", "input elements"}};
constexpr Port kOut23[] = {{"context", "context-windowed output"}};
constexpr Port kIn24[] = {{"in:0", "input vector"}};
constexpr Port kOutVector[] = {{"out:0", "output vector"}};
constexpr Port kIn25[] = {{"in:0", "input vector"}, {kRightShift, "input vector exponent"}};
constexpr Port kIn26[] = {{"in:0", "first input vector"}, {"in:1", "second input vector"}};
constexpr Port kIn27[] = {{"in:0", "input vector"}, {"scalar:0", "scalar input"}};
constexpr Port kOut28[] = {{"out:0", "constant output"}};
constexpr Port kIn29[] = {{"in:0", "1st source channel"}, {"in:1", "2nd source channel"}};
constexpr Port kOut29[] = {{"out:0", "1st output channel"}, {"out:1", "2nd output channel"}};

// Common settings; a list of one empty entry contributes nothing.
const char* const kNone[] = {nullptr};
const char* const kNames[] = {"names"};
const char* const kScalarSize[] = {"scalar-size"};
// Shared by categories 9 and 32; a setting added here appears in both.
const char* const kSpectral[] = {"callback", "frame-size-ms", "window-size-ms",
                                 "sample-count", "samples-per-second", "use-phase"};
const char* const kFilter[] = {"output-element-size", "output-elements-per-frame",
                               "use-log-energy", "log-plus-one"};
const char* const kExtractor[] = {"callback", "frame-size-ms", "sample-count",
                                  "samples-per-second", "use-log-energy"};
const char* const kHistory[] = {"callback",     "element-count", "element-size",
                                "buffer-size",  "buffer-stream", "first-index",
                                "last-index",   "from-index",    "to-index"};

// Expands to two initialisers, the element count and the array itself, so one use fills two
// neighbouring fields of a row; N(kHistory) becomes 9, kHistory. The argument must be a real
// array: with a pointer, sizeof would measure the pointer and the count would be wrong.
#define N(array) static_cast<uint32_t>(sizeof(array) / sizeof((array)[0])), array
// Fills the same two fields as N, so the fields after it in the row stay aligned.
#define NO_PORTS 0, nullptr

// A row holds the id, a display name, then count and pointer pairs for inputs, outputs and
// settings. The position of a row must equal its id, because dfCategory indexes the table and
// doesn't compare the id field; a new category goes at the end, together with a larger
// DF_CATEGORY_COUNT. Too many rows fail to compile, but too few leave zeroed rows at the end
// without an error. Display names are not unique: 15, 16 and 17 share one and differ in their
// ports, as do 21 and 22, so look categories up by id.
const DataFlowCategory kCategories[DF_CATEGORY_COUNT] = {
    {0, "acoustic model", N(kIn0), N(kOut0), N(kNames)},
    {1, "model adaptation", N(kIn1), N(kOut1), N(kNone)},
    {2, "audio stream segmentation", N(kAudioIn), N(kOut2), N(kNone)},
    {3, "channel operations", N(kIn3), N(kOut3), N(kNone)},
    {4, "model conversion", N(kIn4), N(kUnnamed), N(kNone)},
    {5, "dataflow", NO_PORTS, NO_PORTS, N(kNone)},
    {6, "speech decoder", N(kIn6), N(kOut6), N(kNone)},
    {7, "error", N(kUnnamed), N(kUnnamed), N(kNone)},
    {8, "feature filter", N(kIn8), N(kOut8), N(kScalarSize)},
    {9, "power spectral density", N(kIn9), N(kOut9), N(kSpectral)},
    {10, "power spectral density filter", N(kIn10), N(kFeatureAndEnergy), N(kFilter)},
    {11, "generic vector transform", N(kIn11), N(kOut11), N(kNone)},
    {12, "audio synthesis", N(kOut9), N(kOut12), N(kNone)},
    {13, "feature extractor", N(kAudioIn), N(kFeatureAndEnergy), N(kExtractor)},
    {14, "element history buffer", N(kIn14), N(kOut14), N(kHistory)},
    {15, "phrase-spot result filter", N(kIn15), N(kSpotResultPort), N(kNone)},
    {16, "phrase-spot result filter", N(kIn16), N(kSpotResultPort), N(kNone)},
    {17, "phrase-spot result filter", N(kSpotResultPort), N(kSpotResultPort), N(kNone)},
    {18, "phrase-spot results filter, two-into-one", N(kIn18), N(kSpotResultPort), N(kNone)},
    {19, "phrase-spot result audio filter", N(kIn19), N(kOut19), N(kNone)},
    {20, "channel copy test", N(kIn20), N(kOut20), N(kNone)},
    {21, "voice activity detector", N(kIn21), N(kAudioIn), N(kNone)},
    {22, "voice activity detector", N(kIn22), N(kOut22), N(kNone)},
    {23, "context window", N(kIn23), N(kOut23), N(kNone)},
    {24, "unary pointwise vector operation", N(kIn24), N(kOutVector), N(kNone)},
    {25, "unary pointwise vector operation with exponent", N(kIn25), N(kOutVector), N(kNone)},
    {26, "binary pointwise vector operation", N(kIn26), N(kOutVector), N(kNone)},
    {27, "vector-scalar operation", N(kIn27), N(kOutVector), N(kNone)},
    {28, "constant data source", N(kUnnamed), N(kOut28), N(kNone)},
    {29, "channel switching", N(kIn29), N(kOut29), N(kNone)},
    {30, "configuration", N(kUnnamed), N(kUnnamed), N(kNone)},
    {31, "audio filter", N(kAudioIn), N(kAudioIn), N(kNone)},
    {32, "power spectrum magnitude transform", N(kSpectrumS16), N(kSpectrumS16), N(kSpectral)},
};

#undef N
#undef NO_PORTS

}  // namespace

// Returns a pointer into the static table, which stays valid for the whole run and must not be
// freed, or null for an id outside it. One comparison is enough because the id is unsigned: a
// caller's -1 arrives as 4294967295 and gets null.
extern "C" const DataFlowCategory* dfCategory(uint32_t id) {
  return id < DF_CATEGORY_COUNT ? &kCategories[id] : nullptr;
}
