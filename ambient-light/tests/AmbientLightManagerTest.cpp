// The ambient-light manager against a Python light service on a Unix socket in the test's
// directory, on the real loop with the real 5 s reconnect delay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ambient-light/AmbientLightManager.h"
#include "common/testing/LockedRecordingBroker.h"
#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

// Listens after a delay, then serves one connection per argument: the readings (a trailing
// "+" adds half a reading) written in one go, then the connection is closed.
constexpr const char* kLightService = R"(
import socket, struct, sys, time
path, delay = sys.argv[1], float(sys.argv[2])
time.sleep(delay)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(4)
server.settimeout(30)
for connection in sys.argv[3:]:
    client, _ = server.accept()
    data = b""
    for item in connection.split(","):
        data += struct.pack("<I", int(item.rstrip("+")))[: 2 if item.endswith("+") else 4]
    client.sendall(data)
    time.sleep(0.3)
    client.close()
)";

TEST(AmbientLight, PublishesChangesDropsPartialReadingsAndReconnects) {
  TempDir dir;
  dir.write("light.py", kLightService);
  const std::string socketPath = dir.file("light");
  LogCapture log;
  // Absent for the first attempt; the second connection repeats the last published value.
  const std::string command = "/usr/bin/python3 " + dir.file("light.py") + " " + socketPath +
                              " 1 200,100,100,150,100,999+ 100,7 > " + dir.file("service.log") + " 2>&1 &";
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto broker = std::make_shared<LockedRecordingBroker>();
  std::unique_ptr<AmbientLightManager> manager;
  runOnLoop([&] { manager = std::make_unique<AmbientLightManager>(broker, socketPath); });
  ASSERT_TRUE(broker->waitForCount(EventId::AMBIENT_LIGHT, 4, std::chrono::seconds(20)))
      << broker->count(EventId::AMBIENT_LIGHT) << "\n" << log.text();
  std::vector<uint32_t> values;
  for (const auto* event : broker->all<EventId::AMBIENT_LIGHT>()) {
    values.push_back(event->get<0>());
    EXPECT_EQ(event->source, ComponentId::TEST);
  }
  EXPECT_EQ(values, (std::vector<uint32_t>{100, 150, 100, 7}));
  EXPECT_TRUE(log.contains("AmbientLightManager failed to connect to IPC socket " + socketPath));
  EXPECT_EQ(log.count("AmbientLightManager IPC connected"), 2u);
  runOnLoop([&] { manager.reset(); });
}

}  // namespace
