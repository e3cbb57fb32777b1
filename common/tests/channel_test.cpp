/*
 * Tests the channel pair from make_channel. They check first-in, first-out order within a capacity
 * bound, that the receiver is told when all senders are gone, deadline receives on a ManualClock,
 * and that send fails once the receiver is closed or destroyed.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndReportsEmptyThenDisconnected) {
  // Capacity 2: the third try_send finds the queue full rather than blocking.
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::ok);
  EXPECT_EQ(tx.try_send(2), SendResult::ok);
  EXPECT_EQ(tx.try_send(3), SendResult::full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  Sender<int> copy = tx;
  tx.reset();
  // A disconnection is only reported once every copy of the sender is gone.
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);  // one sender is left
  EXPECT_TRUE(copy.send(4));
  copy.reset();
  EXPECT_EQ(rx.try_recv(), 4);  // queued values come before the disconnection
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

TEST(Channel, ReceiveWaitsUntilDeadlineOrValue) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(unbounded);
  const auto t0 = clock.steady_now();
  // Receiving against the manual clock lets the test decide exactly when the 30 ms deadline
  // passes.
  auto timed_out = std::async(std::launch::async, [&, &rx = rx] { return rx.recv_until(t0 + 30ms, clock); });
  // Waits until the receiver is blocked on the clock with that deadline; advancing earlier could
  // happen before the receive starts waiting.
  ASSERT_TRUE(clock.await_waiting(1, t0 + 30ms));
  clock.advance(30ms);
  EXPECT_EQ(timed_out.get().error(), RecvError::timeout);

  // A value sent while the receiver waits wakes it.
  auto received = std::async(std::launch::async, [&, &rx = rx] { return rx.recv_until(t0 + 1h, clock); });
  ASSERT_TRUE(clock.await_waiting(1, t0 + 1h));
  // The thread takes the last sender, so once it ends the channel has no senders left, which the
  // final receive below reports.
  std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(received.get(), 7);
  t.join();
  EXPECT_EQ(rx.recv_until(t0 + 1h, clock).error(), RecvError::disconnected);
}

TEST(Channel, ClosingTheReceiverWakesABlockedSender) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The capacity-1 queue is already full, so this send blocks until room appears or the receiver
  // goes away.
  auto sent = std::async(std::launch::async, [&clock, tx = std::move(tx)]() mutable { return tx.send(2, clock); });
  ASSERT_TRUE(clock.await_waiting());  // waiting for room
  rx.close();
  EXPECT_FALSE(sent.get());
}

TEST(Channel, SendAfterReceiverDroppedFails) {
  auto [tx, rx] = make_channel<int>(4);
  { Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(tx.try_send(1), SendResult::closed);
}
