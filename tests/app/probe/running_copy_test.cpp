#include "app/probe/running_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"

namespace qel {
namespace {

using test::FakePlatform;

// Every case runs twice: with the session's one-request list, and where the system does not
// answer it (the process snapshot and each match's session instead). Either way the watch must
// answer what a fresh look at the list answers, reading the list only when its copy is gone.
class RunningCopyTest : public ::testing::TestWithParam<bool> {
 protected:
  RunningCopyTest() { platform_.sessionListOffered = GetParam(); }

  // Starts a process in a session at a creation tick.
  void start(uint32_t pid, const std::string& image, uint32_t session, int64_t tick) {
    platform_.addProcess(pid, image);
    platform_.processSessions[pid] = session;
    platform_.processStarts[pid] = tick;
  }
  void end(uint32_t pid) {
    auto& list = platform_.processes;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == pid; }),
        list.end());
  }

  // Lists read by the way this platform offers (the failed one-request attempts left out).
  int lists() const { return GetParam() ? platform_.sessionListsRead : platform_.snapshotsTaken; }
  // What a fresh look at the list answers now; it is not counted.
  bool freshAnswer(SessionScope scope) {
    const int snapshots = platform_.snapshotsTaken, sessionLists = platform_.sessionListsRead;
    const bool running = !listMainAppIds(platform_, scope).empty();
    platform_.snapshotsTaken = snapshots;
    platform_.sessionListsRead = sessionLists;
    return running;
  }
  // The watch's answer, checked against a fresh look taken at the same moment.
  bool ask(RunningCopyWatch& watch, SessionScope scope) {
    const bool fresh = freshAnswer(scope);
    const bool answer = watch.isRunning(platform_, scope);
    EXPECT_EQ(answer, fresh);
    return answer;
  }

  FakePlatform platform_;
  RunningCopyWatch watch_;
};

INSTANTIATE_TEST_SUITE_P(ListWays, RunningCopyTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "SessionList" : "SnapshotFallback";
});

TEST_P(RunningCopyTest, ARunningCopyIsConfirmedByItselfAfterOneList) {
  start(4, "System", 0, 1);
  start(700, "qel-assistant.exe", 1, 50);
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 1);
  const int readsAfterList = platform_.processesRead;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 1);
  EXPECT_EQ(platform_.processesRead, readsAfterList + 5);  // one read of the copy per ask
}

TEST_P(RunningCopyTest, TheRememberedCopyEndedSoTheListIsReadAndFindsNone) {
  start(700, "qel-assistant.exe", 1, 50);
  EXPECT_TRUE(ask(watch_, 1u));
  end(700);
  EXPECT_FALSE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 2);
  // Not running is never remembered: each ask reads the list, and sees a copy started since.
  EXPECT_FALSE(ask(watch_, 1u));
  start(701, "QEL-ASSISTANT.EXE", 1, 60);
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 4);
}

// The id of the remembered copy now names a later process: another program, the same program in
// another session, or a new copy of it (a later creation time).
struct Reuse {
  const char* name;
  const char* image;
  uint32_t session;
  bool running;  // what the list answers for session 1 afterwards
};

TEST_P(RunningCopyTest, AnIdGivenToAnotherProcessIsNotTakenForTheCopy) {
  const Reuse cases[] = {
      {"another image", "notepad.exe", 1, false},
      {"a renamed copy", "qel-assistant.exe.bak", 1, false},
      {"another session", "qel-assistant.exe", 2, false},
      {"a new copy in the same session", "qel-assistant.exe", 1, true},
  };
  for (const Reuse& reuse : cases) {
    SCOPED_TRACE(reuse.name);
    platform_.processes.clear();
    RunningCopyWatch watch;
    start(700, "qel-assistant.exe", 1, 50);
    ASSERT_TRUE(ask(watch, 1u));
    const int listsBefore = lists();
    end(700);
    start(700, reuse.image, reuse.session, 90);
    EXPECT_EQ(ask(watch, 1u), reuse.running);
    EXPECT_EQ(lists(), listsBefore + 1);
  }
}

TEST_P(RunningCopyTest, ASecondCopyStillRunsWhenTheFirstEnds) {
  start(700, "qel-assistant.exe", 1, 50);
  start(800, "Qel-Assistant.exe", 1, 70);
  EXPECT_TRUE(ask(watch_, 1u));
  end(700);
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 2);
  // The second copy is the one remembered now.
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 2);
  end(800);
  EXPECT_FALSE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 3);
}

TEST_P(RunningCopyTest, TwoSessionsEachConfirmTheirOwnCopy) {
  start(700, "qel-assistant.exe", 1, 50);
  start(900, "qel-assistant.exe", 2, 80);
  RunningCopyWatch session1, session2, session3;
  EXPECT_TRUE(ask(session1, 1u));
  EXPECT_TRUE(ask(session2, 2u));
  EXPECT_FALSE(ask(session3, 3u));
  EXPECT_EQ(lists(), 3);
  EXPECT_TRUE(ask(session1, 1u));
  EXPECT_TRUE(ask(session2, 2u));
  EXPECT_EQ(lists(), 3);
  // One session's copy ending leaves the other session's answer alone.
  end(900);
  EXPECT_TRUE(ask(session1, 1u));
  EXPECT_FALSE(ask(session2, 2u));
  EXPECT_EQ(lists(), 4);
}

// Any session's copies always come from the snapshot, offered session list or not.
TEST_P(RunningCopyTest, AnySessionCountsEveryCopyOfTheMachine) {
  start(700, "qel-assistant.exe", 3, 50);
  EXPECT_TRUE(ask(watch_, std::nullopt));
  EXPECT_TRUE(ask(watch_, std::nullopt));
  EXPECT_EQ(platform_.snapshotsTaken, 1);
  end(700);
  EXPECT_FALSE(ask(watch_, std::nullopt));
  EXPECT_EQ(platform_.snapshotsTaken, 2);
  EXPECT_EQ(platform_.sessionListsRead, 0);
}

TEST_P(RunningCopyTest, AListedCopyThatCannotBeReadCountsButIsNotRemembered) {
  start(700, "qel-assistant.exe", 1, 50);
  platform_.fail("runningProcess", 5, 2);
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 2);
  EXPECT_TRUE(ask(watch_, 1u));  // read now, and remembered
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 3);
  // The remembered copy cannot be read any more: the list answers again.
  platform_.fail("runningProcess", 5, 1);
  EXPECT_TRUE(ask(watch_, 1u));
  EXPECT_EQ(lists(), 4);
}

// The snapshot stays behind a session list that fails: same answers, one snapshot per list.
TEST(RunningCopy, ASessionListThatFailsFallsBackToTheSnapshot) {
  FakePlatform platform;
  platform.sessionListOffered = true;
  platform.fail("sessionProcesses", 1722);
  platform.addProcess(700, "qel-assistant.exe");
  platform.processSessions[700] = 1;
  platform.addProcess(701, "qel-assistant.exe");
  platform.processSessions[701] = 2;
  EXPECT_EQ(listMainAppIds(platform, 2u), std::vector<uint32_t>{701});
  EXPECT_EQ(listMainAppIds(platform, std::nullopt), (std::vector<uint32_t>{700, 701}));
  EXPECT_EQ(platform.snapshotsTaken, 2);
  RunningCopyWatch watch;
  EXPECT_TRUE(watch.isRunning(platform, 1u));
  EXPECT_FALSE(watch.isRunning(platform, 3u));
  EXPECT_EQ(platform.snapshotsTaken, 4);
}

}  // namespace
}  // namespace qel
