#include "vsdk/VsdkRun.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/Log.h"
#include "common/ThreadSetup.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk/VsdkRunConfig.h"
#include "wakeword/adapt/elements/wwe_engine.h"

namespace velmora::vsdk {

namespace {

constexpr int kError = afe::kAfeError, kInfo = afe::kAfeInfo, kDebug = afe::kAfeDebug;
constexpr const char* kWakewordRequirementKey = "task-type-and-version-list";
constexpr const char* kWakewordRequirement = "phrasespot ~0.5.0 || 1.0.0;";
constexpr const char* kCommandTaskType = "phrasespot-vad";
constexpr int kAudioStreamSize = 48000;
constexpr int kCommandDelayMs = 250;
constexpr int kCommandLeadingSilenceMs = 500;
constexpr int kMaxSessions = 3;
constexpr auto kRestartPause = std::chrono::seconds(1);

// All of the engine's element types (the post-qualification filters, the DSP converter and the
// adaptation layer's among them) are made known once, before the first session: a session
// registers the types added so far when it is created, and a model holding one it does not
// know fails to load. The voice path only spots; it never enrolls or adapts, and maps phrases
// to kinds as before.
void registerElementTypes() {
  static const bool registered = [] {
    if (wweEngineInstall() == 0) return true;
    LOGE("vsdk: the wake-word element types could not be registered");
    return false;
  }();
  (void)registered;
}

// A session loaded from the model file and checked for a wake-word task; its sticky code is
// the first failure of the three calls.
WweRC loadWakewordSession(const std::string& path, WweSession* session) {
  registerElementTypes();
  WweRC rc = wweNew(session, WWE_VERSION);
  if (rc == WWE_RC_OK) rc = wweLoad(*session, wweStreamFromFileName(path.c_str(), "r"));
  if (rc == WWE_RC_OK) rc = wweRequire(*session, kWakewordRequirementKey, kWakewordRequirement);
  return rc;
}

// The text after "master" or "aux %d" in the operating-point log line, by key.
const char* operatingPointLabel(const char* key) {
  const std::string k = key;
  if (k == "1.0.operating-point") return "WWE_SLOT_1 WWE_SLOT_0 WWE_OPERATING_POINT";
  if (k == "0.operating-point") return "WWE_SLOT_0 WWE_OPERATING_POINT";
  return "WWE_OPERATING_POINT";
}

// The source stream of the chosen input; null (and the reason logged) when its front end
// cannot be set up.
ByteStream* openSource(VsdkLite& context, const quillwren::InputChoice& choice) {
  const VsdkConfig& config = context.config();
  switch (choice.source) {
    case quillwren::InputSource::File:
      return wweStreamFromFileName(config.audio_device.c_str(), "r");
    case quillwren::InputSource::Plain:
      return afe::streamFromALSA(&context);
    case quillwren::InputSource::Bolom:
    case quillwren::InputSource::Vod:
    case quillwren::InputSource::Dummy:
      break;
  }
  struct FrontEnd {
    bool (*setup)(VsdkLite*);
    const char* failure;
  };
  const FrontEnd frontEnd = choice.source == quillwren::InputSource::Bolom ? FrontEnd{afe::setupBolomAfe, "Bolom"}
                            : choice.source == quillwren::InputSource::Vod ? FrontEnd{afe::setupVodAfe, "VOD"}
                                                                           : FrontEnd{afe::setupDummyAfe, "dummy AFE"};
  // The provider lives as long as the context; a later run reuses the open front end.
  if (!context.provider() && !frontEnd.setup(&context)) {
    afe::afeLog(&context, kError, "Could not create alsa %s stream", frontEnd.failure);
    return nullptr;
  }
  return afe::streamFromProvider(&context);
}

void logStreamFeatures(VsdkLite& context) {
  const FrontEndStatus& f = context.frontEnd();
  afe::afeLog(&context, kDebug, "stream features:\n  hpf %d\n  vad %d\n  envelope %d\n  doa %d\n  wind %d\n  mic selection %d",
      f.hpfSupported ? 1 : 0, f.vadSupported ? 1 : 0, f.envelopeValid ? 1 : 0, f.directionValid ? 1 : 0,
      f.windValid ? 1 : 0, f.micSelectionValid ? 1 : 0);
}

// Everything one run holds; closed and released on every way out.
struct RunResources {
  WweSession sessions[kMaxSessions] = {nullptr, nullptr, nullptr};
  ByteStream* input = nullptr;
  ~RunResources() {
    if (input) {
      wweStreamClose(input);
      wweRelease(input);
    }
    for (WweSession& s : sessions)
      if (s) wweRelease(s);
  }
};

}  // namespace

std::unique_ptr<VsdkLite> createVsdkContext(const VsdkConfig& config) {
  auto context = std::make_unique<VsdkLite>(config);
  for (VsdkReasonStart kind : {HEY_VELMORA, OK_VELMORA}) {
    context->EnableWakeword(kind, true);
    context->SendWakeword(kind, true);
  }
  const WakewordModel& commands = config.wakeword_config.local_commands;
  if (commands.wakeword_file_path.empty()) return context;
  WweSession session = nullptr;
  registerElementTypes();
  wweNew(&session, WWE_VERSION);
  // The first failure sticks to the session and every later call returns it.
  wweLoad(session, wweStreamFromFileName(commands.wakeword_file_path.c_str(), "r"));
  wweRequire(session, "task-type", kCommandTaskType);
  wweSetInt(session, "auto-flush", 0);
  wweSetInt(session, "delay", kCommandDelayMs);
  wweSetInt(session, "leading-silence", kCommandLeadingSilenceMs);
  wweSetInt(session, "operating-point", commands.wakeword_operating_point);
  const WweRC rc = wweRC(session);
  if (rc != WWE_RC_OK) {
    context->attachLocalCommandDetector(nullptr, rc, session ? wweErrorDetail(session) : "");
  } else {
    // The context installs the "^silence" and "^result" handlers on its own session reference.
    context->attachLocalCommandDetector(session);
  }
  if (session) wweRelease(session);
  return context;
}

int Run(VsdkLite& context, const std::atomic<bool>* shutdown) {
  afe::afeLog(&context, kInfo, "%s ()", "Run");
  const VsdkConfig& config = context.config();
  const WakewordConfig models = context.wakewordConfig();
  RunResources run;
  auto fail = [&](WweRC code) {
    afe::afeLog(&context, kError, "Engine failed - %d : %s %s", static_cast<int>(code), wweRCMessage(code),
        run.sessions[0] ? wweErrorDetail(run.sessions[0]) : "");
    afe::afeLog(&context, kInfo, "%s [%d]", "Run", 1);
    return 1;
  };
  if (context.hasMasterSession()) {
    afe::afeLog(&context, kError, "Engine session #0 already initialized!");
    context.releaseWakewordSessions();
    return fail(WWE_RC_FAILED);
  }

  afe::afeLog(&context, kInfo, "Engine %s %s", "WakeEngine", WWE_VERSION);
  const std::string& modelPath = models.main_wakeword.wakeword_file_path;
  if (WweRC rc = loadWakewordSession(modelPath, &run.sessions[0]); rc != WWE_RC_OK) {
    afe::afeLog(&context, kError, "Engine #0 failure: %d %s", static_cast<int>(rc), wweRCMessage(rc));
    return fail(rc);
  }
  const bool multimodel = !models.multimodel_wakeword.wakeword_file_path.empty();
  const int engines = std::clamp(config.num_wakeword_engines, 1, kMaxSessions - (multimodel ? 1 : 0));
  const int sessionCount = engines + (multimodel ? 1 : 0);

  struct stat device {};
  const bool deviceIsFile = !config.audio_device.empty() && ::stat(config.audio_device.c_str(), &device) == 0;
  const quillwren::InputChoice choice = quillwren::chooseInputStream(config, deviceIsFile);
  afe::afeLog(&context, kDebug, "%s", choice.logText);
  if (ByteStream* source = openSource(context, choice)) {
    logStreamFeatures(context);
    run.input = static_cast<ByteStream*>(wweRetain(afe::streamFromMultiChannel(
        source, run.sessions, choice.channels, sessionCount, choice.asrChannel, &context.historyRing())));
  }

  const char* key = operatingPointKey(modelPath);
  const int operatingPoint = models.main_wakeword.wakeword_operating_point;
  WweRC lastAuxiliaryRc = WWE_RC_OK;
  if (!run.input) {
    afe::afeLog(&context, kError, "Failed to create input stream");
  } else {
    WweSession master = run.sessions[0];
    wweSetStream(master, "->audio-pcm", run.input);
    context.attachWakewordSession(0, master);
    wweSetInt(master, "audio-stream-size", kAudioStreamSize);
    const WweRC rc = wweSetInt(master, key, operatingPoint);
    afe::afeLog(&context, kDebug, "master wweSetInt %s to %d = %d", operatingPointLabel(key), operatingPoint, static_cast<int>(rc));
    afe::afeLog(&context, kInfo, "master engine session %p", static_cast<void*>(master));

    for (int i = 1; i < engines; ++i) {
      WweSession& aux = run.sessions[i];
      loadWakewordSession(modelPath, &aux);
      wweSetInt(aux, "auto-flush", 0);
      context.attachWakewordSession(i, aux);
      lastAuxiliaryRc = wweSetInt(aux, key, operatingPoint);
      afe::afeLog(&context, kDebug, "aux %d wweSetInt %s to %d = %d", i, operatingPointLabel(key), operatingPoint,
          static_cast<int>(lastAuxiliaryRc));
      if (lastAuxiliaryRc == WWE_RC_OK) afe::afeLog(&context, kInfo, "auxiliary engine session %d %p", i, static_cast<void*>(aux));
    }

    if (multimodel) {
      const int index = sessionCount - 1;
      WweSession& extra = run.sessions[index];
      WweRC rc = loadWakewordSession(models.multimodel_wakeword.wakeword_file_path, &extra);
      if (rc == WWE_RC_OK) rc = wweSetInt(extra, "auto-flush", 0);
      if (rc == WWE_RC_OK) {
        context.attachWakewordSession(index, extra);
        rc = wweSetInt(extra, "operating-point", models.multimodel_wakeword.wakeword_operating_point);
      }
      if (rc != WWE_RC_OK) {
        afe::afeLog(&context, kError, "multimodel engine session %d failed, removing", index);
        WakewordConfig without = context.wakewordConfig();
        without.multimodel_wakeword.wakeword_file_path.clear();
        context.UpdateWakewords(without);
        context.releaseWakewordSessions();
        return fail(rc);
      }
      afe::afeLog(&context, kInfo, "multimodel engine session %d %p", index, static_cast<void*>(extra));
    } else if (lastAuxiliaryRc != WWE_RC_OK) {
      context.releaseWakewordSessions();
      return fail(lastAuxiliaryRc);
    }
  }

  afe::afeLog(&context, kDebug, "engine init done");
  WweRC rc = WWE_RC_OK;
  if (shutdown && shutdown->load()) {
    context.releaseWakewordSessions();
  } else if (run.input) {
    wweClearRC(run.sessions[0]);
    rc = static_cast<WweRC>(context.runEngine());
  } else {
    // Without input the engine has nothing to run on; the thread tries again a second later.
    context.releaseWakewordSessions();
    rc = WWE_RC_NOT_OPEN;
  }
  if (rc != WWE_RC_OK && rc != WWE_RC_END_OF_INPUT)
    afe::afeLog(&context, kError, "engine failed: %d - %s", static_cast<int>(rc), wweErrorDetail(run.sessions[0]));
  afe::afeLog(&context, kInfo, "%s [%d]", "Run", 0);
  return 0;
}

void runVsdkThread(VsdkLite& context, const std::atomic<bool>& shutdown) {
  quillwren::prepareThreadForCrashHandling();
  pthread_setname_np(pthread_self(), "vsdk");
  LOGI("VsdkManager::start created vsdk thread %lx", static_cast<unsigned long>(pthread_self()));
  while (!shutdown.load()) {
    const int result = Run(context, &shutdown);
    LOGI("VsdkManager vsdk thread stopped result %d", result);
    if (result != 0) LOGE("vSDK stopped unexpectedly with error %d. Restarting.", result);
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(kRestartPause);
  }
}

}  // namespace velmora::vsdk
