// Test peer host for tuning clients: the runtime with a layout file loaded, behind the TCP tuning
// listener on loopback. Prints "port <n>" once it listens, pumps one block every 16 ms and ends
// when its standard input closes. Packets are reassembled from the received chunks (a chunk may
// hold part of a packet or several packets) and each reply is sent back as it comes.
//
// usage: dsp_tuning_host [--module-library] [--client-pumps] <layout file> <pass phrase>
//   --module-library   the instance knows the module library's classes, not the test classes
//   --client-pumps     no pumps of its own: the client pumps with tuning packets, block by block
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/TCPServer.h"
#include "dsp-runtime/TuningPacket.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace {

using namespace velmora::dsp;

constexpr uint32_t PACKET_BUFFER_WORDS = 4105;

struct Reassembler {
  Reassembler(CDspLib* lib, TCPServer* server) : lib(lib), server(server) {}
  CDspLib* lib;
  TCPServer* server;
  std::vector<uint8_t> pending;
  std::vector<uint32_t> packet = std::vector<uint32_t>(PACKET_BUFFER_WORDS);

  static void onData(void* user, int) {
    auto& self = *static_cast<Reassembler*>(user);
    const std::vector<uint8_t>& message = self.server->PopBinaryMessage();
    self.pending.insert(self.pending.end(), message.begin(), message.end());
    self.runWholePackets();
  }
  static void onDisconnect(void* user) { static_cast<Reassembler*>(user)->pending.clear(); }

  void runWholePackets() {
    while (pending.size() >= 4) {
      uint32_t header = 0;
      std::memcpy(&header, pending.data(), 4);
      const uint32_t words = packetLength(header);
      if (words < 2 || words > PACKET_BUFFER_WORDS) {
        std::fprintf(stderr, "tuning host: dropping a packet of length %u\n", words);
        pending.clear();
        return;
      }
      if (pending.size() < size_t(words) * 4) return;
      std::memcpy(packet.data(), pending.data(), size_t(words) * 4);
      pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(words) * 4);
      if (lib->SendCommand(packet.data(), PACKET_BUFFER_WORDS) != 0) continue;
      const uint32_t replyWords = packetLength(packet[0]);
      server->SendBinaryMessage(packet.data(), size_t(replyWords) * 4);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool moduleLibrary = false, clientPumps = false, badOption = false;
  int first = 1;
  for (; first < argc && std::string_view(argv[first]).starts_with("--"); ++first) {
    const std::string_view option = argv[first];
    moduleLibrary |= option == "--module-library";
    clientPumps |= option == "--client-pumps";
    badOption |= option != "--module-library" && option != "--client-pumps";
  }
  if (badOption || argc - first != 2) {
    std::fprintf(stderr, "usage: %s [--module-library] [--client-pumps] <layout file> <pass phrase>\n", argv[0]);
    return 2;
  }
  const char* layoutPath = argv[first];
  if (moduleLibrary) {
    modules::InstallModuleClassTable();
  } else {
    testing::InstallTestClassTable();
  }
  CDspLibSettings settings;
  settings.layoutPassPhrase = argv[first + 1];
  const std::unique_ptr<CDspLib> lib(NewCDspLib(settings));
  if (lib->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000) != 0 ||
      lib->LoadDLBFile(layoutPath, nullptr) != 0) {
    std::fprintf(stderr, "tuning host: cannot load %s\n", layoutPath);
    return 1;
  }
  uint32_t in[4] = {}, out[4] = {};
  lib->PinProps(&in[0], &in[1], &in[2], &in[3], &out[0], &out[1], &out[2], &out[3]);
  lib->SetIOAddresses(in[3], out[3], 0);

  TCPServer server;
  Reassembler reassembler(lib.get(), &server);
  server.SetDataCallback(&reassembler, Reassembler::onData);
  server.SetDisconnectCallback(&reassembler, Reassembler::onDisconnect);
  if (server.StartBinaryListener(0) != 0) return 1;
  std::printf("port %u\n", unsigned(server.BinaryListenerPort()));
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread dsp([&] {
    std::vector<int32_t> input(size_t(in[0]) * in[1], 1000);
    std::vector<int32_t> output(size_t(out[0]) * out[1]);
    while (!done && !clientPumps) {
      lib->PumpAudio(input.data(), output.data(), uint32_t(input.size()), uint32_t(output.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  done = true;
  dsp.join();
  server.StopListeners();
  return 0;
}
