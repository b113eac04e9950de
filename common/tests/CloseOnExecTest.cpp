// Sockets opened through the close-on-exec helpers are left to no command the process runs;
// the ones Asio opens itself are, which is why the daemon's sockets go through the helpers.
#include "common/CloseOnExec.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

TEST(CloseOnExec, SocketsOpenedThroughTheHelperAreNotInherited) {
  asio::io_context io;
  asio::ip::tcp::socket v4(io), v6(io);
  asio::local::stream_protocol::socket local(io);
  std::error_code error;
  openCloseOnExec(v4, asio::ip::tcp::v4(), error);
  EXPECT_FALSE(error);
  openCloseOnExec(v6, asio::ip::tcp::v6(), error);
  EXPECT_FALSE(error);
  openCloseOnExec(local, asio::local::stream_protocol(), error);
  EXPECT_FALSE(error);
  EXPECT_TRUE(v4.is_open() && v6.is_open() && local.is_open());
  EXPECT_EQ(socketsACommandInherits(), std::vector<std::string>{});

  // Asio's own open leaves the socket to every command, until it is marked.
  asio::ip::tcp::socket plain(io);
  plain.open(asio::ip::tcp::v4());
  EXPECT_EQ(socketsACommandInherits().size(), 1u);
  EXPECT_TRUE(setCloseOnExec(plain.native_handle()));
  EXPECT_EQ(socketsACommandInherits(), std::vector<std::string>{});
  EXPECT_FALSE(setCloseOnExec(-1));
}

TEST(CloseOnExec, AFailedOpenCompletesTheConnectLaterWithItsError) {
  asio::io_context io;
  // An address family the kernel does not have.
  sockaddr address{};
  address.sa_family = AF_MAX;
  const asio::generic::stream_protocol::endpoint nowhere(&address, sizeof address);
  asio::generic::stream_protocol::socket socket(io);
  std::vector<std::error_code> completions;
  asyncConnectCloseOnExec(socket, nowhere, [&](const std::error_code& error) { completions.push_back(error); });
  EXPECT_TRUE(completions.empty()) << "never from inside the call";
  io.run();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0], std::error_code(EAFNOSUPPORT, std::system_category()));
  EXPECT_FALSE(socket.is_open());
}

}  // namespace
