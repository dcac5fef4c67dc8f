/*
 * Tests the process poller against the processes that really run on the machine. A poll compares
 * the number of processes with the last one and fires one event for a rise or a fall, however many
 * processes lie behind it. The first test lets the timer drive the polls through the loop; the
 * second calls PollProcesses directly, so it decides when each comparison happens.
 */
#include "client_control/RunningProcs.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/forms/form.h"
#include "platform/loop/loop.h"

namespace {

using namespace velmo;
using client_control::TRunningProcs;

// Counts events, not processes: twenty new processes in one poll add 1.
struct Counts {
  int created = 0;
  int terminated = 0;
};

class Poller : public ::testing::Test {
protected:
  Poller() {
    form.create();
    procs.OnCreatedProcess = [this](TRunningProcs&) { ++counts.created; };
    procs.OnTerminatedProcess = [this](TRunningProcs&) { ++counts.terminated; };
  }
  ~Poller() override { form.destroy(); }
  // Declared before procs, which is built on it, so that it is destroyed after it.
  forms::Form form{"ActiveForm"};
  TRunningProcs procs{form};
  Counts counts;
};

TEST_F(Poller, StartsIdleAndTicksOnlyWhileEnabled) {
  EXPECT_EQ(procs.processCount(), 0);
  EXPECT_FALSE(procs.pollTimer().enabled());
  EXPECT_EQ(procs.pollTimer().interval(), 100u);
  form.show();
  auto& loop = loop::Loop::forThisThread();
  // Longer than two intervals of 100 ms, so a timer that ran by mistake would have ticked.
  loop.runFor(250);
  EXPECT_EQ(counts.created, 0);

  procs.pollTimer().setEnabled(true);
  // The first tick finds the processes that run: the count rises from 0.
  EXPECT_TRUE(loop.runUntil([&] { return counts.created > 0; }, 3000));
  EXPECT_GT(procs.processCount(), 0);
  EXPECT_EQ(counts.terminated, 0);
  procs.pollTimer().setEnabled(false);
}

TEST_F(Poller, CountsRiseAndFallWithProcessesAndKeepAtMost100) {
  procs.PollProcesses();
  ASSERT_EQ(counts.created, 1);
  const int32_t before = procs.processCount();
  // Other programs start and end meanwhile; twenty of ours outweigh them.
  const bool full = before == TRunningProcs::kMaxEntries;
  // With a limit of 100, room holds up to 79 entries, as 79 + 20 = 99 still fits. From 80 to 99
  // neither flag holds and the checks on the counts are left out.
  const bool room = before < TRunningProcs::kMaxEntries - 20;

  std::vector<process::ChildProcess> children;
  for (int i = 0; i < 20; ++i) {
    auto child = process::ChildProcess::spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  procs.PollProcesses();
  if (full) {
    // Beyond 100 entries nothing is seen to change.
    EXPECT_EQ(procs.processCount(), TRunningProcs::kMaxEntries);
    EXPECT_EQ(counts.created, 1);
  } else if (room) {
    EXPECT_GT(procs.processCount(), before);
    EXPECT_EQ(counts.created, 2);
  }
  // No poll happens between these ends, so the fall shows as a single event.
  for (auto& child : children) child.terminate(1000);
  procs.PollProcesses();
  if (full) {
    EXPECT_EQ(counts.terminated, 0);
  }
  if (room) {
    EXPECT_EQ(counts.terminated, 1);
  }
  // Slots after the last entry are cleared.
  for (int i = procs.processCount(); i < TRunningProcs::kMaxEntries; ++i) {
    EXPECT_EQ(procs.processes()[std::size_t(i)].pid, 0);
    EXPECT_TRUE(procs.processes()[std::size_t(i)].exeName.empty());
  }
}

}  // namespace
