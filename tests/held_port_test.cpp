// The held ports the tests hand to the code under test: what the engine tests rely on of them.
#include "tests/support/held_port.h"

#include <gtest/gtest.h>

#include "tests/support/loopback_client.h"
#include "tests/support/loopback_server.h"

namespace qv {
namespace {

// Whether a socket asking for address reuse, as servers do, can bind `port`.
bool server_can_bind(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return test::bind_loopback(fd.get(), port);
}

TEST(HeldPort, ARefusingPortIsRefusedAndNoServerCanTakeIt) {
  test::RefusingPort refusing;
  EXPECT_EQ(refusing.url(), "http://127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_FALSE(test::connect_loopback(refusing.port()));
  EXPECT_FALSE(server_can_bind(refusing.port()));
}

// A server may listen on a reserved port, stop and listen on it again; in between connecting is
// refused, and while one listens no second server takes the port.
TEST(HeldPort, AReservedPortServesItsOwnServerAndStaysHeldBetweenItsRuns) {
  test::ReservedPort own;
  EXPECT_EQ(own.url(), "http://" + own.host());
  EXPECT_FALSE(test::connect_loopback(own.port()));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    test::LoopbackServer server("127.0.0.1", static_cast<uint16_t>(own.port()));
    ASSERT_TRUE(server.listening());
    EXPECT_TRUE(test::connect_loopback(own.port()));
    EXPECT_FALSE(server_can_bind(own.port()));
    server.stop();
    EXPECT_FALSE(test::connect_loopback(own.port()));
  }
}

}  // namespace
}  // namespace qv
