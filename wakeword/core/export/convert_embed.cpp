// "convert-embed": turns the recognition task it sits in into the phrase header, search data
// and acoustic-model data of a DSP target when one of its stream results is read.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "wakeword/core/export/dsp_out.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/elements/element_kit.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/search/wwe_search.h"

namespace {

using namespace wwe::element;

// Setting ids that ceSetting dispatches on. The three stream ids start a conversion when read, and
// the five name ids are matched through kPathIds.
enum Id : int32_t {
  kHeaderStream = 167,
  kAcmodelStream = 168,
  kSearchStream = 169,
  kTarget = 170,
  kPreferShallow = 171,
  kAcmodelName = 172,
  kFeatureName = 173,
  kSearchName = 174,
  kContextName = 175,
  kNnpqName = 176,
  kSliceVersion = 178,
};

// Initial size and upper limit of each output stream and of the scratch stream: 16 KiB, and 10 MiB
// (10 * 1024 * 1024).
constexpr size_t kStreamStart = 16384;
constexpr size_t kStreamLimit = 10485760;
constexpr const char* kComment = " * Converted by the convert-embed element.\n";
constexpr const char* kGrammarLabel = "grammarLabel";
constexpr const char* kNetLabel = "netLabel";

// The five element paths, in the order of kPathIds.
enum Path { kAcmodel, kFeature, kSearch, kContext, kNnpq, kPathCount };
// The order must match Path, because ceSetting uses the index found here for pathObjects, paths
// and hasPath alike.
constexpr int32_t kPathIds[kPathCount] = {kAcmodelName, kFeatureName, kSearchName, kContextName, kNnpqName};
// The null entry means that path has no default: hasPath stays false and the conversions skip the
// PQ lookup until a path is set.
constexpr const char* kDefaultPaths[kPathCount] = {".net", ".fex", ".search", ".mod", nullptr};

// State of one element: counted references to its streams, paths and texts, plus the settings that
// the conversions require. The versions are kept here between reads so that handOutVersion can
// compare them.
struct ConvertEmbed {
  static constexpr const char* kTypeName = "convert-embed";
  ByteStream* header = nullptr;
  ByteStream* acmodel = nullptr;
  ByteStream* search = nullptr;
  // A non-null object marks a path that was set explicitly; setDefaultPaths leaves those slots
  // alone.
  CntrObject* pathObjects[kPathCount] = {};
  std::string paths[kPathCount];
  bool hasPath[kPathCount] = {};
  void* target = nullptr;  // the text as set, with its prefix
  std::string platform;
  bool sourceForm = false;
  int32_t preferShallow = 0;
  // Tells an explicit 0 from a setting that was never given; convertAcmodel refuses to run in the
  // second case.
  bool hasPreferShallow = false;
  // Each is written only after its conversion succeeded, so a later failed run leaves the earlier
  // version in place.
  std::string acmodelVersion, searchVersion;
  // Holds the text last given out by handOutVersion, which stays referenced until the next version
  // read or the element's end.
  void* givenVersion = nullptr;

  ConvertEmbed() { setDefaultPaths(); }
  ~ConvertEmbed() {
    rcRelease(header);
    rcRelease(acmodel);
    rcRelease(search);
    for (CntrObject*& o : pathObjects) rcRelease(o);
    rcRelease(target);
    rcRelease(givenVersion);
  }
  // Fills only the slots without an object, so it can run repeatedly: at construction, in ceInit
  // and whenever a path is cleared.
  void setDefaultPaths() {
    for (int k = 0; k < kPathCount; ++k) {
      if (pathObjects[k] != nullptr) continue;
      hasPath[k] = kDefaultPaths[k] != nullptr;
      paths[k] = hasPath[k] ? kDefaultPaths[k] : "";
    }
  }
  // Builds a full setting name from an element path. With the default search path,
  // "normalize-scores" becomes ".search.normalize-scores".
  std::string key(Path p, const char* setting) const { return paths[p] + "." + setting; }
};

int ceInit(DataFlow* e) {
  privateOf<ConvertEmbed>(e)->setDefaultPaths();
  return declarePort(e, DF_INPUT, "source:0", 1, 1, 1);
}

// Leaves the port records untouched and reports success; the work is done in ceSetting when a
// stream is read.
int cePush(DataFlow*, DataFlowPort*, DataFlowPort*) { return 0; }

// A fresh growable buffer stream in *slot.
int freshStream(ByteStream** slot) {
  // The new stream is created before the old one is released, so a failed allocation leaves the
  // slot as it was.
  ByteStream* s = wweStreamFromBuffer(kStreamStart, kStreamLimit);
  if (s == nullptr) return DF_RC_NO_MEMORY;
  rcRetain(s);
  rcRelease(*slot);
  *slot = s;
  return 0;
}

// Values up to 120 are taken as seconds, larger ones as milliseconds and rounded up: 120 stays
// 120, 5000 gives 5 and 5001 gives 6.
int listenWindow(DataFlow* e, int32_t* seconds) {
  if (int rc = dfGetInt(e, ".listen-window", seconds); rc != 0) return rc;
  if (*seconds > 120) *seconds = static_cast<int32_t>(std::ceil(*seconds / 1000.0));
  return 0;
}

// An int setting where "no configured value" (and, when allowed, "not found") counts as 0.
int optionalInt(DataFlow* e, const std::string& key, int32_t* value, bool notFoundIsZero) {
  *value = 0;
  const int rc = dfGetInt(e, key.c_str(), value);
  if (rc == DF_RC_NO_VALUE || (notFoundIsZero && rc == DF_RC_SETTING_NOT_FOUND)) {
    *value = 0;
    // The failed read is an accepted case here, so the element's result code is reset before
    // success is returned.
    dfSetRC(e, 0);
    return 0;
  }
  return rc;
}

// Gives empty text for a null object or one without a definition, so callers can compare and print
// the result without a null check of their own.
const char* containerName(const CntrObject* o) { return o != nullptr && o->def != nullptr ? Cntr_DefName(o->def) : ""; }

// Turns a decibel value into a power ratio scaled by 256; 0 dB gives 256. The clamp to 24 dB
// either way keeps the result within 16 bits: 24 gives 64304 and -24 gives 1. The result 0 is left
// for a zero epq or a minimum of -1000 or less.
uint16_t epqFactor(int32_t epq, double minSnr) {
  if (epq == 0 || minSnr <= -1000.0) return 0;
  const double snr = std::clamp(minSnr, -24.0, 24.0) / 10.0;
  return static_cast<uint16_t>(std::floor(std::pow(10.0, snr) * 256.0));
}

// Gathers the search, its words and the thresholds into one DspSearchInput and has the writer fill
// the header and search streams together.
int convertSearch(DataFlow* e, ConvertEmbed* p) {
  if (p->target == nullptr) {
    dfSetDetail(e, "Configuration for \"%s\" not found.", "target");
    return DF_RC_CONFIG_MISSING;
  }
  // Both slots get new streams before any setting is read, so a conversion that fails further down
  // leaves the new streams in place, not the previous output.
  if (freshStream(&p->header) != 0 || freshStream(&p->search) != 0) return DF_RC_NO_MEMORY;
  int32_t window = 0;
  if (int rc = listenWindow(e, &window); rc != 0) return rc;
  void* handle = nullptr;
  if (int rc = dfGetRcPtr(e, p->key(kSearch, "runtime-handle-0").c_str(), &handle); rc != 0) return rc;
  FastSearchView view{};
  if (fastSearchView(static_cast<const FastSearch*>(handle), &view) != 0 || view.search == nullptr) {
    dfSetDetail(e, "Setting \"%s\" has no value.", p->key(kSearch, "runtime-handle-0").c_str());
    return DF_RC_NO_VALUE;
  }
  const SearchModel* m = view.search;
  // The fraction is dropped for this test only: 15.5 passes as 15, while the duration limit below
  // uses the unrounded period.
  const int period = static_cast<int>(std::floor(m->framePeriodMs));
  if (period != 15 && period != 30) {
    dfSetDetail(e, "Frame size of %.1fms is not supported (must be 15.0 or 30.0)", m->framePeriodMs);
    return DF_RC_OUT_OF_RANGE;
  }
  int32_t normalize = 0;
  // A setting without a value counts as 0, but one that is not found still ends the conversion.
  if (int rc = optionalInt(e, p->key(kSearch, "normalize-scores"), &normalize, false); rc != 0) return rc;
  CntrObject* names = nullptr;
  if (int rc = dfGetObject(e, p->key(kAcmodel, "names").c_str(), &names); rc != 0) return rc;
  CntrObject* pq = nullptr;
  if (p->hasPath[kNnpq]) {
    if (int rc = dfGetObject(e, p->key(kNnpq, "config").c_str(), &pq); rc != 0) return rc;
  }
  double svThreshold = 0, minSnr = 0;
  int32_t epq = 0;
  if (int rc = dfGetDouble(e, ".sv-threshold", &svThreshold); rc != 0) return rc;
  if (int rc = dfGetInt(e, ".epq", &epq); rc != 0) return rc;
  if (int rc = dfGetDouble(e, ".epq-min-snr", &minSnr); rc != 0) return rc;

  // A missing label becomes empty text instead of being skipped, so that position k still belongs
  // to word k.
  std::vector<std::string> texts;
  for (uint32_t k = 0; k < m->wordCount; ++k) {
    const char* text = searchLabel(m, k);
    texts.emplace_back(text != nullptr ? text : "");
  }
  // Pointers are taken only once texts is complete: growing that vector can move its strings and
  // leave earlier c_str() pointers dangling.
  std::vector<const char*> words;
  for (const std::string& t : texts) words.push_back(t.c_str());

  // The input only borrows: view, words, texts and the streams must stay alive and unchanged until
  // deepOutputFastUSearch returns.
  DspSearchInput in{};
  in.handle = &view;
  in.grammarLabel = kGrammarLabel;
  in.netLabel = kNetLabel;
  in.comment = kComment;
  in.frameConstant = 3000.0;
  in.durations[0] = -1000;
  in.durations[1] = 0;
  in.durations[2] = -1000;
  // Exactly one of source and binary is set, and both choices lead to the same stream, so the
  // search setting delivers whichever form the target prefix asked for.
  in.source = p->sourceForm ? p->search : nullptr;
  in.binary = p->sourceForm ? nullptr : p->search;
  in.header = p->header;
  in.generation = wwexport::generationOf(p->platform.c_str());
  in.platform = p->platform.c_str();
  in.listenWindow = window;
  in.callFlags = 16 | 8;
  in.words = words.data();
  in.wordCount = static_cast<uint32_t>(words.size());
  in.windowConstant = 400;
  // Converts delay frames to milliseconds: 100 frames of 15 ms give 1500. Counts of 65534 or more
  // are passed on as 65534 without being multiplied.
  const uint32_t limit = view.delayFrames;
  in.durationLimit = limit >= 65534 ? 65534 : static_cast<int32_t>(std::floor(limit * m->framePeriodMs));
  in.epqFactor = epqFactor(epq, minSnr);
  // The offset is the view's first entry score less the model's own: 50 against 20 gives 30. A
  // missing model score counts as 0, and a missing view score makes the whole offset 0.
  const int16_t prior = m->entryScoreCount != 0 && m->entryScores != nullptr ? m->entryScores[0] : 0;
  in.offsetValue = view.entryScores != nullptr && view.entryScoreCount != 0
                       ? static_cast<int16_t>(view.entryScores[0] - prior)
                       : 0;
  // Fixed point with 8192 standing for 1.0, rounded to nearest: 0.5 becomes 4096.
  in.svThreshold = static_cast<int16_t>(std::lround(svThreshold * 8192.0));
  in.pq = pq != nullptr ? pq->data : nullptr;
  in.normalize = normalize;
  char version[DSP_VERSION_SIZE] = "";
  // The writer's own code appears only in the message; the caller gets DF_RC_FAILED.
  if (int rc = deepOutputFastUSearch(&in, version); rc != 0) {
    dfSetDetail(e, "Failed to create embedded search output (%i)", rc);
    return DF_RC_FAILED;
  }
  p->searchVersion = version;
  return 0;
}

int writerFailed(DataFlow* e, int code) {
  dfSetDetail(e, "Failed to create embedded acoustic model: %s", dspNetCodeText(code));
  return DF_RC_FAILED;
}

// Container data is untyped, so this name check has to pass before a caller casts the data to the
// matching record.
int checkContainer(DataFlow* e, CntrObject* o, const char* expected) {
  if (std::strcmp(containerName(o), expected) == 0) return 0;
  dfSetDetail(e, "Malformed feature extractor configuration. Expected \"%s\", found \"%s\".", expected,
              containerName(o));
  return DF_RC_FAILED;
}

// Frees what convertAcmodel builds itself, on whichever path it returns. The instance goes before
// the shallow net it was made from. Nets borrowed from a container must not be stored here, since
// they would be freed too.
struct Owned {
  DnnCC* net = nullptr;
  CnnC* shallow = nullptr;
  CnnNet* instance = nullptr;
  ~Owned() {
    if (instance != nullptr) cnnFree(instance);
    if (shallow != nullptr) cnnCFree(shallow);
    if (net != nullptr) dnnFreeC(net);
  }
};

// Picks the front end from the task name and the net from its container type, then hands both to
// one of three writers. The settings are checked before a writer runs.
int convertAcmodel(DataFlow* e, ConvertEmbed* p) {
  // Both settings must have been given. The target is tested first, so it is the one reported when
  // both are absent.
  for (auto [set, name] : {std::pair{p->target != nullptr, "target"}, std::pair{p->hasPreferShallow, "prefer-shallow"}}) {
    if (set) continue;
    dfSetDetail(e, "Configuration for \"%s\" not found.", name);
    return DF_RC_CONFIG_MISSING;
  }
  if (freshStream(&p->acmodel) != 0) return DF_RC_NO_MEMORY;
  int32_t window = 0;
  if (int rc = listenWindow(e, &window); rc != 0) return rc;
  CntrObject* task = nullptr;
  if (int rc = dfGetObject(e, ".task-name", &task); rc != 0) return rc;
  const auto* taskText = task != nullptr && task->data != nullptr ? static_cast<const KeyedString*>(task->data) : nullptr;
  // The length is bounded by valueLength, so the copy does not depend on a terminator inside the
  // stored text.
  const std::string taskName = taskText != nullptr && taskText->value != nullptr
                                   ? std::string(taskText->value, strnlen(taskText->value, taskText->valueLength))
                                   : std::string();
  // rfind with position 0 is a prefix test. Tasks with these prefixes describe their features as
  // separate parts; the others have one feature configuration.
  const bool modular = taskName.rfind("spot-modfeature-", 0) == 0 || taskName.rfind("spot-fex-", 0) == 0;

  CntrObject* features = nullptr;
  DspModularFrontEnd front{};
  if (!modular) {
    if (int rc = dfGetObject(e, p->key(kFeature, "config").c_str(), &features); rc != 0) return rc;
    // The cast to ImfccddC further down relies on this check.
    if (std::strcmp(containerName(features), "mfccdd/iconstant6") != 0) {
      dfSetDetail(e, "Cannot convert, model uses a feature type not supported by this DSP target (%s).",
                  containerName(features));
      return DF_RC_INVALID_ARGUMENT;
    }
  } else {
    CntrObject* o = nullptr;
    if (int rc = dfGetObject(e, p->key(kFeature, "description").c_str(), &o); rc != 0) return rc;
    if (int rc = checkContainer(e, o, "keyed/string"); rc != 0) return rc;
    const auto* d = static_cast<const KeyedString*>(o->data);
    const std::string description = d != nullptr && d->value != nullptr ? std::string(d->value, strnlen(d->value, d->valueLength)) : "";
    if (description != "MFCC") {
      dfSetDetail(e, "Modular feature extractor type \"%s\" is not supported.", description.c_str());
      return DF_RC_INVALID_ARGUMENT;
    }
    const std::pair<const char*, const char*> parts[] = {
        {"psd.config", "modfeature/psd"}, {"mel.config", "modfeature/filter"}, {"cep.config", "modfeature/cepstrum"}};
    // All three parts must exist with the right type, although only the filter bank is handed to
    // the writer.
    for (auto [setting, container] : parts) {
      if (int rc = dfGetObject(e, p->key(kFeature, setting).c_str(), &o); rc != 0) return rc;
      if (int rc = checkContainer(e, o, container); rc != 0) return rc;
      if (std::strcmp(container, "modfeature/filter") == 0) front.filterBank = static_cast<const MelFilterC*>(o->data);
    }
    if (int rc = dfGetInt(e, p->key(kFeature, "mel.log-plus-one").c_str(), &front.logPlusOne); rc != 0) return rc;
    double coefficient = 0;
    if (int rc = dfGetDouble(e, p->key(kFeature, "sub.coeff:0").c_str(), &coefficient); rc != 0) return rc;
    if (int rc = dfGetObject(e, p->key(kContext, "config").c_str(), &o); rc != 0) return rc;
    if (int rc = checkContainer(e, o, "fcontext/def"); rc != 0) return rc;
    front.context = static_cast<const FcontextDef*>(o->data);
  }

  CntrObject* model = nullptr;
  if (int rc = dfGetObject(e, p->key(kAcmodel, "config").c_str(), &model); rc != 0) return rc;
  Owned owned;
  // The branches below assign one of net and net4; the other stays null, and both are passed to
  // the DNN writers.
  const DnnCC* net = nullptr;
  const DnnNC2* net4 = nullptr;
  const std::string kind = containerName(model);
  if (kind == "dnn/cC") {
    net = static_cast<const DnnCC*>(model->data);
  } else if (kind == "dnn/cAlignedC") {
    // The aligned form is converted into a separate net, which is stored in owned so that it is
    // freed on return.
    owned.net = dnnAlignedCToC(static_cast<const DnnAlignedC*>(model->data));
    if (owned.net == nullptr) return writerFailed(e, DSP_NET_INVALID);
    net = owned.net;
  } else if (kind == "dnn/nC2") {
    net4 = static_cast<const DnnNC2*>(model->data);
  } else {
    dfSetDetail(e, "Unexpected acoustic model type \"%s\".", kind.c_str());
    return DF_RC_INVALID_ARGUMENT;
  }
  CntrObject* names = nullptr;
  if (int rc = dfGetObject(e, p->key(kAcmodel, "names").c_str(), &names); rc != 0) return rc;
  int32_t point = 0;
  if (int rc = optionalInt(e, p->key(kSearch, "operating-point"), &point, false); rc != 0) return rc;
  CntrObject* searchObject = nullptr;
  // Operating point 0 reads the plain "config" setting; point 2 would read "config:2".
  const std::string searchKey = point == 0 ? p->key(kSearch, "config") : p->key(kSearch, ("config:" + std::to_string(point)).c_str());
  if (int rc = dfGetObject(e, searchKey.c_str(), &searchObject); rc != 0) return rc;
  const std::string searchKind = containerName(searchObject);
  if (searchKind != "usearch/searchfC16" && searchKind != "usearch/searchfC15") {
    dfSetDetail(e, "Unexpected search type \"%s\".", searchKind.c_str());
    return DF_RC_INVALID_ARGUMENT;
  }
  const auto* searchRecord = static_cast<const SearchModelC15*>(searchObject->data);
  // Goes to the two DNN writers; the CNN writer does not take it.
  const uint16_t searchValue = static_cast<uint16_t>(searchRecord->svMode);
  // The search's words, which PQ codebooks name (the older record shares the label fields).
  std::vector<const char*> words;
  for (uint32_t k = 0; k < searchRecord->wordCount; ++k) {
    const char* text = searchLabel(reinterpret_cast<const SearchModel*>(searchRecord), k);
    words.push_back(text != nullptr ? text : "");
  }
  CntrObject* svObject = nullptr;
  // These nets are optional: a setting without a value leaves svCount at 0 and clears the code,
  // while other failures end the conversion.
  const int svRc = dfGetObject(e, p->key(kAcmodel, "nnsv-config").c_str(), &svObject);
  if (svRc == DF_RC_NO_VALUE) dfSetRC(e, 0);
  else if (svRc != 0) return svRc;
  const auto* sv = svObject != nullptr ? static_cast<const DnnCCArray*>(svObject->data) : nullptr;
  const uint32_t svCount = sv != nullptr ? sv->count : 0;
  const DnnCC* svNets = sv != nullptr ? sv->nets : nullptr;

  ByteStream* scratch = nullptr;
  // In source form the writers still get a binary stream; it goes to this scratch stream and is
  // dropped, while the source text goes to acmodel. Owned does not cover scratch, so each return
  // from here on must release it first.
  if (p->sourceForm) {
    scratch = wweStreamFromBuffer(kStreamStart, kStreamLimit);
    if (scratch == nullptr) return DF_RC_NO_MEMORY;
    rcRetain(scratch);
  }
  ByteStream* binary = p->sourceForm ? scratch : p->acmodel;
  ByteStream* source = p->sourceForm ? p->acmodel : nullptr;
  const ImfccddC* constant = features != nullptr ? static_cast<const ImfccddC*>(features->data) : nullptr;
  char version[DSP_VERSION_SIZE] = "";
  int code = 0;
  // Needs the preference, no extra nets and a plain net, so "dnn/nC2" models never come here. If
  // building the shallow net or its instance fails, that is no error: the model goes to a DNN
  // writer instead. Modular tasks can also take this branch, with a null constant.
  if (p->preferShallow == 1 && svCount == 0 && net != nullptr && (owned.shallow = dnnCToCnnC(net)) != nullptr &&
      (owned.instance = cnnInit(owned.shallow)) != nullptr) {
    code = deepOutputCnn(owned.shallow, kNetLabel, kComment, source, binary, 14, p->platform.c_str(), window,
                         constant, version);
  } else if (!modular) {
    code = deepOutputDnn(p->platform.c_str(), kComment, net, svNets, svCount, net4, binary, source, constant,
                         searchValue, version);
  } else {
    if (p->hasPath[kNnpq]) {
      CntrObject* pq = nullptr;
      if (int rc = dfGetObject(e, p->key(kNnpq, "config").c_str(), &pq); rc != 0) {
        rcRelease(scratch);
        return rc;
      }
      // The type is checked before the cast. Without a path, or with a null object, front.pq stays
      // null.
      if (pq != nullptr && std::strcmp(containerName(pq), "nnpq/pqiC3") != 0) {
        rcRelease(scratch);
        return writerFailed(e, DSP_NET_INVALID_PQ);
      }
      front.pq = pq != nullptr ? static_cast<const NnpqPqiC3*>(pq->data) : nullptr;
    }
    front.outputNames = names != nullptr ? static_cast<const Names*>(names->data) : nullptr;
    front.searchWords = words.data();
    front.searchWordCount = static_cast<uint32_t>(words.size());
    // Unlike the other optional settings, this one may also be absent altogether and still counts
    // as 0.
    if (int rc = optionalInt(e, p->key(kFeature, "sub.no-mean-sub:0"), &front.noMeanSub, true); rc != 0) {
      rcRelease(scratch);
      return rc;
    }
    code = deepOutputDnnModular(p->platform.c_str(), kComment, net, svNets, svCount, net4, binary, source, &front,
                                searchValue, version);
  }
  rcRelease(scratch);
  if (code != 0) return writerFailed(e, code);
  p->acmodelVersion = version;
  return 0;
}

// Gives the version of the only conversion done so far, or the higher one when both have run; on a
// tie the search version is used. With no version yet, it succeeds with a null pointer.
int handOutVersion(ConvertEmbed* p, DataFlowSetting* record) {
  rcRelease(p->givenVersion);
  p->givenVersion = nullptr;
  const std::string& a = p->acmodelVersion;
  const std::string& s = p->searchVersion;
  std::string chosen;
  if (a.empty()) chosen = s;
  else if (s.empty()) chosen = a;
  else chosen = versionCompare(a.c_str(), s.c_str()) == 2 ? a : s;  // 2: the first is higher
  record->value.p = nullptr;
  if (chosen.empty()) return 0;
  void* text = rcAlloc(chosen.size() + 1, nullptr);
  if (text == nullptr) return DF_RC_NO_MEMORY;
  std::memcpy(text, chosen.c_str(), chosen.size() + 1);
  // The element holds this reference itself, which keeps the text alive after the record has been
  // filled.
  rcRetain(text);
  p->givenVersion = text;
  record->value.p = text;
  return 0;
}

// Splits off an optional prefix: "src:" selects source output, while "bin:" or no prefix selects
// binary. Fields are changed only after the platform was found, so a refused value leaves the
// previous target in force.
int setTarget(DataFlow* e, ConvertEmbed* p, DataFlowSetting* record) {
  const char* value = static_cast<const char*>(record->value.p);
  const std::string text = value != nullptr ? value : "";
  std::string name = text;
  bool source = false;
  if (name.rfind("src:", 0) == 0) {
    source = true;
    name.erase(0, 4);
  } else if (name.rfind("bin:", 0) == 0) {
    name.erase(0, 4);
  }
  if (dspTargetFind(name.c_str(), nullptr) != 0) {
    dfSetDetail(e, "Unsupported DSP target platform \"%s\".", text.c_str());
    return DF_RC_INVALID_ARGUMENT;
  }
  keep(&p->target, static_cast<void*>(record->value.p));
  p->platform = name;
  p->sourceForm = source;
  return 0;
}

// Handles both directions: path, target and preference ids store what the record brings, while
// stream and version ids put a result into it.
int ceSetting(DataFlow* e, const char* key, DataFlowSetting* record) {
  auto* p = privateOf<ConvertEmbed>(e);
  const int32_t id = settingId(record);
  for (int k = 0; k < kPathCount; ++k) {
    if (id != kPathIds[k]) continue;
    auto* object = hasValue(record) ? static_cast<CntrObject*>(record->value.p) : nullptr;
    // The slot must be updated before setDefaultPaths runs, because that restores a default only
    // where the object is null.
    keep(&p->pathObjects[k], object);
    if (object != nullptr) {
      p->paths[k] = keyedText(record);
      p->hasPath[k] = true;
    } else {
      p->setDefaultPaths();
    }
    return 0;
  }
  // For the remaining ids a record without a value changes nothing. The path ids are handled
  // earlier because there a missing value means going back to the default.
  if (!hasValue(record)) return 0;
  switch (id) {
    case kTarget: return setTarget(e, p, record);
    case kPreferShallow:
      if (record->value.i != 0 && record->value.i != 1) {
        dfSetDetail(e, "%s value must be 0 or 1, not %i.", key, record->value.i);
        return DF_RC_OUT_OF_RANGE;
      }
      p->preferShallow = record->value.i;
      p->hasPreferShallow = true;
      return 0;
    case kHeaderStream:
    case kSearchStream: {
      // Either id runs the whole search conversion and replaces both streams, so reading header
      // and search in turn converts twice.
      if (int rc = convertSearch(e, p); rc != 0) return rc;
      record->value.p = id == kHeaderStream ? p->header : p->search;
      return 0;
    }
    case kAcmodelStream: {
      // Each read converts again with the current settings; the pointer is put into the record
      // only on success.
      if (int rc = convertAcmodel(e, p); rc != 0) return rc;
      record->value.p = p->acmodel;
      return 0;
    }
    // Starts no conversion: the answer depends on which streams were read successfully before.
    case kSliceVersion: return handOutVersion(p, record);
    default: return DF_RC_SETTING_NOT_FOUND;
  }
}

// State changes are accepted without effect, so streams, paths and versions carry over.
int ceState(DataFlow*, int) { return 0; }

}  // namespace

// Binds the callbacks above to the type name and lists the setting ids; the list has to stay in
// step with the ids that ceSetting handles.
extern "C" WweRC i526j(void) {
  // The eleven settings and two end entries.
  return registerType({4, "convert-embed", "DSP format converter", "i526j", createZeroed<ConvertEmbed>, ceState, ceInit,
                       cePush, ceSetting},
                      {{kAcmodelName, nullptr},
                       {kContextName, nullptr},
                       {kFeatureName, nullptr},
                       {kNnpqName, nullptr},
                       {kSearchName, nullptr},
                       {kTarget, nullptr},
                       {kPreferShallow, nullptr},
                       {kHeaderStream, nullptr},
                       {kSearchStream, nullptr},
                       {kAcmodelStream, nullptr},
                       {kSliceVersion, nullptr},
                       {kEndOfList, nullptr}});
}

// Installs the front end, search and PQ parts first and stops at the first that fails, so the
// converter is registered only when all three are in place. Returns 0 on success and 1 otherwise.
extern "C" int wweExportInstall(void) {
  static const DataFlowRegistration kTable[] = {{"i526j", i526j}};
  if (wweFrontendInstall() != 0 || wweSearchInstall() != 0 || wweNnpqInstall() != 0) return 1;
  return dfAddRegistrations(kTable, 1) == 0 ? 0 : 1;
}
