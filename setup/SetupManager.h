#pragma once
// The first-time setup state: a short text the phone app chooses, kept in the setting
// "setup_state" and published as SETUP_STATUS. The device reports how its own software
// update went and adopts the state the phone answers with; "finished" ends the flow.
// The state is read from the settings for every decision, never cached.

#include <cstdint>
#include <memory>
#include <string>

#include "common/IEventBroker.h"
#include "common/RequestCompletion.h"

namespace velmora::quillwren {
namespace storage {
class StorageClient;
}

class SetupManager final : public IEventObserver {
 public:
  // Publishes the stored state (the empty text when there is none) once, for the components
  // that start before the phone says anything.
  SetupManager(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::StorageClient> settings);
  ~SetupManager() override;

  void onEvent(const Event* event) override;
  // Asks the phone for the next state, reporting the update outcome; not once finished.
  void checkSetupState(const std::string& updateOutcome);
  void onSetupStateReply(const CallResult& payload);

 private:
  std::string storedState() const;
  void adoptState(const std::string& state);
  void publishState(const std::string& state);
  void onSetupEvent(const std::string& payload);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<storage::StorageClient> m_settings;
  RequestCompletion m_requests;
  uint32_t m_requestCounter = 0;
  bool m_updateAvailable = false;
};

}  // namespace velmora::quillwren
