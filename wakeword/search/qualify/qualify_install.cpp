/*
 * Holds the steps the qualification filters share around their verdict, and registers them. At
 * init, "spotfilter-nnpq" resolves its names key here; on each push it settles the waiting result
 * here, whether the spot passes or not. Registration brings up the search and nnPQ layers before a
 * filter type is added.
 */
#include <mutex>

#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/search/qualify/qualify_internal.h"
#include "wakeword/search/qualify/wwe_qualify.h"

namespace wwqualify {

// `*names` points into the object's data, so it stays valid only while `*holder` retains that
// object. On failure `*names` is NULL and the holder is unchanged.
int namesBehindKey(DataFlow* e, const std::string& key, CntrObject** holder, const Names** names) {
  *names = nullptr;
  CntrObject* object = nullptr;
  if (dfGetObject(e, key.c_str(), &object) != 0 || object == nullptr) {
    dfClearRC(e);
    dfSetDetail(e, "Element %s is NULL.", key.c_str());
    return DF_RC_CONFIG_MISSING;
  }
  const char* type = object->def != nullptr ? object->def->name : "";
  if (std::string(type) != "nn/descript3" || object->data == nullptr) {
    dfSetDetail(e, "Expecting configuration type \"%s\" for \"%s\", found \"%s\" instead.", "nn/descript3",
                key.c_str(), type);
    return DF_RC_INCONSISTENT;
  }
  wwe::element::keep(holder, object);
  *names = static_cast<const Names*>(object->data);
  return 0;
}

int pqFailure(DataFlow* e, int code) {
  dfSetDetail(e, "nnPQ: %s", nnPQErrorText(code));
  dfSetRC(e, DF_RC_FAILED);
  return DF_RC_FAILED;
}

void settle(DataFlowPort& in, DataFlowPort& out, DataFlowDecoderResult* r, bool pass) {
  // A rejected result is consumed too, so it does not keep waiting on the input.
  in.done = 1;
  if (!pass || out.data == nullptr || out.available == 0) return;
  r->decoderFlags = static_cast<uint8_t>(r->decoderFlags & ~1u);
  static_cast<void**>(out.data)[0] = r;
  out.done = 1;
}

WweRC registerQualifyType(const wwe::element::TypeSpec& spec, std::initializer_list<DataFlowSettingEntry> settings) {
  if (wweSearchInstall() != 0 || wweNnpqInstall() != 0) return static_cast<WweRC>(DF_RC_REGISTRATION_FAILED);
  return wwe::element::registerType(spec, settings);
}

}  // namespace wwqualify

extern "C" int wweQualifyInstall(void) {
  static std::once_flag once;
  static int result = 0;
  // The outcome is kept, so a failed installation is not retried: later calls return the same 1.
  std::call_once(once, [] {
    static const DataFlowRegistration kTable[] = {{"n549w", n549w}, {"k545i", k545i}};
    result = wweSearchInstall() == 0 && wweNnpqInstall() == 0 &&
                     dfAddRegistrations(kTable, sizeof kTable / sizeof kTable[0]) == 0
                 ? 0
                 : 1;
  });
  return result;
}
