#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndReportsEmptyThenDisconnected) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::ok);
  EXPECT_EQ(tx.try_send(2), SendResult::ok);
  EXPECT_EQ(tx.try_send(3), SendResult::full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  Sender<int> copy = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);  // one sender is left
  EXPECT_TRUE(copy.send(4));
  copy.reset();
  EXPECT_EQ(rx.try_recv(), 4);  // queued values come before the disconnection
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

TEST(Channel, ReceiveWaitsUntilDeadlineOrValue) {
  auto [tx, rx] = make_channel<int>(unbounded);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + 30ms).error(), RecvError::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s), 7);
  t.join();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s).error(), RecvError::disconnected);
}

TEST(Channel, ClosingTheReceiverWakesABlockedSender) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<int> result{-1};
  std::thread t([&, tx = std::move(tx)]() mutable { result = tx.send(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1);  // still waiting for room
  rx.close();
  t.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(Channel, SendAfterReceiverDroppedFails) {
  auto [tx, rx] = make_channel<int>(4);
  { Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(tx.try_send(1), SendResult::closed);
}
