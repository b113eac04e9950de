// The ambient-light manager against a Python light service on a Unix socket in the test's
// directory (tests/peer/light_service.py), on the real loop with the real 5 s reconnect delay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ambient-light/AmbientLightManager.h"
#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "tests/peer/PeerSockets.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

TEST(AmbientLight, PublishesChangesDropsPartialReadingsAndReconnects) {
  TempDir dir;
  const std::string socketPath = dir.file("light");
  LogCapture log;
  // Absent for the first attempt; the second connection repeats the last published value.
  const std::string command = "/usr/bin/python3 " + sourceDir() + "/tests/peer/light_service.py " + socketPath +
                              " --delay 1 200,100,100,150,100,999+ 100,7 > " + dir.file("service.log") + " 2>&1 &";
  // The trailing & makes the shell return at once, so a zero status shows only that the shell ran,
  // not that the service is listening.
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto broker = std::make_shared<LockedRecordingBroker>();
  std::unique_ptr<AmbientLightManager> manager;
  // Created and later destroyed on the loop thread, so neither the constructor nor the destructor
  // runs alongside a completion.
  runOnLoop([&] { manager = std::make_unique<AmbientLightManager>(broker, socketPath); });
  // Two reconnect delays of 5 s lie on the way, one after the failed first attempt and one after
  // the partial reading; 20 s leaves room for both.
  ASSERT_TRUE(broker->waitForCount(EventId::AMBIENT_LIGHT, 4, std::chrono::seconds(20)))
      << broker->count(EventId::AMBIENT_LIGHT) << "\n" << log.text();
  std::vector<uint32_t> values;
  for (const auto* event : broker->all<EventId::AMBIENT_LIGHT>()) {
    values.push_back(event->get<0>());
    EXPECT_EQ(event->source, ComponentId::TEST);
  }
  // The leading 200 equals the initial last published value, the second 100 repeats the first, 999
  // arrives incomplete, and the 100 that opens the second connection repeats the last one
  // published. That leaves 100, 150, 100 and 7.
  EXPECT_EQ(values, (std::vector<uint32_t>{100, 150, 100, 7}));
  EXPECT_TRUE(log.contains("AmbientLightManager failed to connect to IPC socket " + socketPath));
  EXPECT_EQ(log.count("AmbientLightManager IPC connected"), 2u);
  runOnLoop([&] { manager.reset(); });
}

TEST(AmbientLight, NoCommandInheritsTheServicesSocket) {
  TempDir dir;
  LogCapture log;
  // Listening before the manager exists, so its first connect succeeds without a reconnect delay.
  LoopbackListener service = LoopbackListener::unixPath(dir.file("light"));
  auto broker = std::make_shared<LockedRecordingBroker>();
  std::unique_ptr<AmbientLightManager> manager;
  runOnLoop([&] { manager = std::make_unique<AmbientLightManager>(broker, dir.file("light")); });
  // Kept in scope over the check below: if this end closed, the manager would close its socket too
  // and the check would have nothing to find.
  PeerConnection connection = service.accept();
  ASSERT_TRUE(connection.valid());
  EXPECT_EQ(socketsACommandInherits(), std::vector<std::string>{});
  runOnLoop([&] { manager.reset(); });
}

}  // namespace
