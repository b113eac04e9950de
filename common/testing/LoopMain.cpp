// gtest main for test binaries whose code runs on the daemon's event loop: the loop is
// started once per process, as in the daemon.
#include <gtest/gtest.h>

#include "common/MainEventLoop.h"

namespace {
class EventLoopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { velmora::quillwren::MainEventLoop::instance().startAsio(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new EventLoopEnvironment);
  return RUN_ALL_TESTS();
}
