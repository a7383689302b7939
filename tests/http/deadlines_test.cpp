#include "http/deadlines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/run_until.hpp"

namespace qel {
namespace {

using Clock = LoopDeadlines::Clock;
using std::chrono::milliseconds;

struct Report {
  std::string name;
  Clock::time_point due;
  Clock::time_point when;
};

// A connection's stand-in: records when its deadline was reported.
class Watched : public LoopDeadlines::Entry, public std::enable_shared_from_this<Watched> {
 public:
  Watched(std::string name, std::vector<Report>& reports)
      : name_(std::move(name)), reports_(reports) {}
  Clock::time_point due;
  bool goingAway = false;  // claim() then answers null, as for an owner being destroyed

 private:
  std::shared_ptr<void> claim() override { return goingAway ? nullptr : shared_from_this(); }
  void deadlinePassed() override { reports_.push_back({name_, due, Clock::now()}); }

  std::string name_;
  std::vector<Report>& reports_;
};

class DeadlinesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Watched> watch(const std::string& name, milliseconds timeout,
                                 milliseconds dueIn = milliseconds(-1)) {
    auto w = std::make_shared<Watched>(name, reports_);
    w->due = Clock::now() + (dueIn.count() >= 0 ? dueIn : timeout);
    deadlines_.watch(*w, timeout, w->due);
    watched_.push_back(w);
    return w;
  }
  void runUntilReported(size_t count, milliseconds limit = milliseconds(3000)) {
    test::runUntil(
        io_, [&] { return reports_.size() >= count; }, limit);
  }
  std::vector<std::string> reportedNames() const {
    std::vector<std::string> names;
    for (const Report& r : reports_) names.push_back(r.name);
    return names;
  }

  boost::asio::io_context io_;
  LoopDeadlines deadlines_{io_};
  std::vector<Report> reports_;
  std::vector<std::shared_ptr<Watched>> watched_;
};

// Each list grows at its end; the sweep must still report every deadline in time order, across
// lists, for an entry linked behind one due later, and when more time-outs than lists share one.
TEST_F(DeadlinesTest, PassedDeadlinesAreReportedInOrderAndNotBefore) {
  struct Link {
    const char* name;
    int timeoutMs;
    int dueInMs;
  };
  const struct {
    const char* name;
    std::vector<Link> links;
    std::vector<std::string> expected;
  } cases[] = {
      {"a shorter time-out linked later comes first",
       {{"long1", 300, 300}, {"short", 40, 40}, {"long2", 300, 310}},
       {"short", "long1", "long2"}},
      {"linked behind an entry due later",
       {{"later", 100, 120}, {"earlier", 100, 60}},
       {"earlier", "later"}},
      {"more time-outs than lists",
       {{"t8", 8, 160},
        {"t7", 7, 140},
        {"t6", 6, 120},
        {"t5", 5, 100},
        {"t4", 4, 80},
        {"t3", 3, 60},
        {"t2", 2, 40},
        {"t1", 1, 20}},
       {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    for (const Link& l : c.links) watch(l.name, milliseconds(l.timeoutMs), milliseconds(l.dueInMs));
    runUntilReported(c.links.size());
    EXPECT_EQ(reportedNames(), c.expected);
    for (const Report& r : reports_) EXPECT_GE(r.when, r.due) << r.name << " reported early";
  }
}

TEST_F(DeadlinesTest, UnwatchedEntriesAreNotReportedAndMovedOnesOnlyAtTheirNewDeadline) {
  auto gone = watch("gone", milliseconds(30));
  auto moved = watch("moved", milliseconds(30));
  auto claimedNot = watch("going away", milliseconds(30));
  claimedNot->goingAway = true;
  deadlines_.unwatch(*gone);
  moved->due = Clock::now() + milliseconds(150);
  deadlines_.watch(*moved, milliseconds(150), moved->due);
  watch("marker", milliseconds(250));

  runUntilReported(2);
  EXPECT_EQ(reportedNames(), (std::vector<std::string>{"moved", "marker"}));
  EXPECT_GE(reports_.front().when, moved->due);
  // An entry the sweep took out can be unwatched again, as its owner's destructor does.
  deadlines_.unwatch(*claimedNot);
  deadlines_.unwatch(*gone);
}

// A wait armed for a far deadline must not keep a loop that is shutting down from running out of
// work, and nothing arms it again.
TEST_F(DeadlinesTest, StopLetsTheLoopRunOutOfWork) {
  watch("far", milliseconds(60000));
  deadlines_.stop();
  watch("after stop", milliseconds(1));
  io_.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io_.stopped()) << "the loop still had work";
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace qel
