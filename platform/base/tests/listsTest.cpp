/*
 * Checks the list operations on one thread, then what they do while another thread holds the lock.
 * A refused operation must report it and leave the list as it was. The lock's owner can still call
 * the operations.
 */
#include "platform/base/lists.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/base/event.h"

using namespace velmo::base;

TEST(LockedList, AddFindRemove) {
  LockedList<int> list;
  EXPECT_EQ(list.add(10), 0u);
  EXPECT_EQ(list.add(20), 1u);
  // The list goes from 10, 20 to 5, 10, 20, so 20 is then found at index 2.
  EXPECT_TRUE(list.insert(0, 5));
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(list.indexOf(20), 2u);
  EXPECT_EQ(list.get(0), 5);
  EXPECT_TRUE(list.remove(10));
  EXPECT_FALSE(list.remove(10));
  EXPECT_EQ(list.removeAt(1), 20);
  EXPECT_FALSE(list.removeAt(1).has_value());
  EXPECT_FALSE(list.get(7).has_value());
  EXPECT_TRUE(list.clear());
  EXPECT_EQ(list.count(), 0u);
}

TEST(LockedList, HoldsMoveOnlyItems) {
  // Works because a template's members are compiled only when used: get() copies and would not
  // compile for this type.
  LockedList<std::unique_ptr<int>> list;
  list.add(std::make_unique<int>(4));
  auto taken = list.removeAt(0);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(**taken, 4);
}

TEST(LockedList, LockedByAnotherThreadRefusesInTime) {
  FakeClock fake;
  ScopedClock use(fake);
  LockedList<int> list;
  Event locked, release;
  std::thread holder([&] {
    list.lock();
    locked.set();
    release.wait(infinite);
    list.unlock();
  });
  ASSERT_TRUE(locked.wait(10000));
  auto add = std::async(std::launch::async, [&] { return list.add(1).has_value(); });
  ASSERT_TRUE(fake.awaitWaiters(1));
  // add() was called without a time-out, so exactly the default must pass.
  fake.advance(defaultListLockTimeout);
  EXPECT_FALSE(add.get());
  release.set();
  holder.join();
  EXPECT_EQ(list.count(), 0u);
}

TEST(LockedList, OwnerOfTheLockMayCallOperations) {
  LockedList<int> list;
  auto h = list.hold(0);
  ASSERT_TRUE(h);
  list.add(1);
  list.items().push_back(2);
  // A time-out of 0 is enough, as the owner re-enters without waiting.
  EXPECT_EQ(list.count(0), 2u);
}
