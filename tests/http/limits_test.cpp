// The server's bounds against a hostile client, on a live server with the bounds shrunk: requests
// of a route past its bound of running handlers are refused at once, a handler stuck for good
// costs its connection at the handler deadline, unfinished heads share one memory budget, and the
// connection bound counts connections in every state. The worker pool gives every queued task a
// worker of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "http/server.hpp"
#include "http/worker_pool.hpp"
#include "support/fake_diagnostics.hpp"
#include "support/gate.hpp"
#include "support/live_server.hpp"
#include "support/raw_client.hpp"
#include "support/status_line.hpp"

namespace qel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::readUntilClosed;
using test::statusLine;

class LimitsTest : public ::testing::Test {
 protected:
  void start(std::vector<Route> routes, ServerLimits limits) {
    live_.start(std::move(routes), limits);
  }
  void TearDown() override {
    release_->open();
    live_.stop(2000ms);
  }

  // Routes: /stuck waits for release_ (counting its entries), /ping answers at once.
  std::vector<Route> stuckAndPing(size_t maxStuck) {
    auto entered = entered_;
    auto release = release_;
    return {{"/stuck",
             [entered, release](HttpResponse& res, const HttpRequest&) {
               ++*entered;
               release->wait();
               writeJSON(res, HttpStatus::ok, {{"late", true}});
             },
             true, maxStuck},
            {"/ping", [](HttpResponse& res, const HttpRequest&) {
               writeJSON(res, HttpStatus::ok, {{"ok", true}});
             }}};
  }

  std::unique_ptr<tcp::socket> connectAndSend(const std::string& bytes, uint16_t port = 0) {
    return std::make_unique<tcp::socket>(
        test::connectAndSend(io_, port != 0 ? port : live_.port(), bytes));
  }

  std::string get(const std::string& path) {
    auto s = connectAndSend("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool closed = false;
    return readUntilClosed(*s, 5000ms, &closed);
  }

  void waitForEntered(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (entered_->load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(entered_->load(), n);
  }

  asio::io_context io_;
  test::LiveServer live_;
  std::shared_ptr<test::Gate> release_ = std::make_shared<test::Gate>();
  std::shared_ptr<std::atomic<int>> entered_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(LimitsTest, OnePastARoutesRunningBoundIsRefusedAtOnceAndOtherRoutesAreServed) {
  start(stuckAndPing(2), ServerLimits{});
  std::vector<std::unique_ptr<tcp::socket>> stuck;
  for (int i = 0; i < 2; ++i) {
    stuck.push_back(connectAndSend("GET /stuck HTTP/1.1\r\nConnection: close\r\n\r\n"));
    waitForEntered(i + 1);
  }
  const std::string busy = get("/stuck");
  EXPECT_EQ(statusLine(busy), "HTTP/1.1 503 Service Unavailable");
  // A page can read the refusal: it carries the cross-origin headers.
  EXPECT_NE(busy.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
  EXPECT_NE(busy.find("\r\n\r\nservice busy: too many /stuck requests at once, try again later\n"),
            std::string::npos)
      << busy;
  EXPECT_EQ(entered_->load(), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(statusLine(get("/ping")), "HTTP/1.1 200 OK");
  // Places come back when the handlers return: once both stuck requests are answered, the route
  // takes requests again.
  release_->open();
  for (auto& s : stuck) {
    bool closed = false;
    EXPECT_EQ(statusLine(readUntilClosed(*s, 5000ms, &closed)), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(statusLine(get("/stuck")), "HTTP/1.1 200 OK");
}

// A route without places runs its handler on a worker; one with places on the network thread that
// read the request, which then holds the connection's strand: the deadline closes both.
TEST_F(LimitsTest, AConnectionWhoseHandlerIsStuckIsClosedAtTheHandlerDeadline) {
  for (const size_t places : {0u, 2u}) {
    SCOPED_TRACE(testing::Message() << "places of /stuck: " << places);
    ServerLimits limits;
    limits.handlerTimeout = 300ms;
    *entered_ = 0;
    release_ = std::make_shared<test::Gate>();
    test::LiveServer live;
    live.start(stuckAndPing(places), limits);
    auto stuck =
        connectAndSend("GET /stuck HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n", live.port());
    waitForEntered(1);
    bool closed = false;
    const std::string got = readUntilClosed(*stuck, 5000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");  // neither the stuck request nor the one queued behind it is answered
    auto ping = connectAndSend("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n", live.port());
    EXPECT_EQ(statusLine(readUntilClosed(*ping, 5000ms, &closed)), "HTTP/1.1 200 OK");
    release_->open();
    live.stop(2000ms);
  }
}

TEST_F(LimitsTest, UnfinishedHeadsPastTheBudgetEvictTheOldestFirst) {
  ServerLimits limits;
  limits.headBudget = 256 * 1024;
  start(stuckAndPing(0), limits);
  const std::string partialHead = "GET /ping HTTP/1.1\r\nX-Pad: " + std::string(60 * 1024, 'a');
  std::vector<std::unique_ptr<tcp::socket>> heads;
  for (int i = 0; i < 8; ++i) {
    heads.push_back(connectAndSend(partialHead));
    std::this_thread::sleep_for(20ms);  // arrival order decides who is oldest
  }
  bool closed = false;
  readUntilClosed(*heads.front(), 5000ms, &closed);
  EXPECT_TRUE(closed) << "the oldest unfinished head is still held";
  // The newest and a complete request fit.
  readUntilClosed(*heads.back(), 200ms, &closed);
  EXPECT_FALSE(closed);
  EXPECT_EQ(statusLine(get("/ping")), "HTTP/1.1 200 OK");
}

TEST_F(LimitsTest, TheConnectionBoundCountsConnectionsInEveryState) {
  ServerLimits limits;
  limits.maxConnections = 8;
  start(stuckAndPing(0), limits);
  std::vector<std::unique_ptr<tcp::socket>> open;
  // Three connections inside a handler, which cannot be evicted, then idle ones past the bound.
  for (int i = 0; i < 3; ++i) {
    open.push_back(connectAndSend("GET /stuck HTTP/1.1\r\n\r\n"));
    waitForEntered(i + 1);
  }
  size_t most = 0;
  for (int i = 0; i < 12; ++i) {
    open.push_back(connectAndSend(""));
    std::this_thread::sleep_for(10ms);
    most = std::max(most, openConnections(*live_.server()));
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    most = std::max(most, openConnections(*live_.server()));
  }
  EXPECT_LE(most, 8u);
  // Nearing the bound closes the oldest idle connection at once, so a place stays free for each
  // listening socket: here one per network thread, two.
  EXPECT_GE(most, 6u);
  // A real request still gets in: an idle connection makes room for it.
  EXPECT_EQ(statusLine(get("/ping")), "HTTP/1.1 200 OK");
  EXPECT_EQ(entered_->load(), 3);
}

// A request queued for a worker whose connection closed meanwhile (its deadline passed) is not
// run; when its task is the last one to end after shutdown, the loops go with it, and nothing of
// the connection may outlive them. The server must then be gone, without a fault (the address
// sanitizer run reports a connection closed against its destroyed loop).
TEST_F(LimitsTest, AQueuedRequestWhoseConnectionClosedLetsTheServerEndCleanlyAfterShutdown) {
  ServerLimits limits;
  limits.handlerTimeout = 300ms;
  limits.maxHandlerSeats = 0;  // every routed handler goes to the workers
  limits.maxWorkerThreads = 1;
  ServingTask task =
      startServing(newServer(std::make_shared<test::FakeDiagnostics>(),
                             ServerOptions{"127.0.0.1", 0, stuckAndPing(0), limits}));
  struct StopOnExit {
    ServingTask& task;
    ~StopOnExit() {
      shutdownServer(task.server, 100ms);
      if (task.thread.joinable()) task.thread.join();
    }
  } stopOnExit{task};
  ASSERT_FALSE(task.listenResult->receive().value_or(Error::New("no bind outcome")));
  const uint16_t port = boundPort(*task.server);
  auto held = connectAndSend("GET /stuck HTTP/1.1\r\n\r\n", port);
  waitForEntered(1);
  auto queued = connectAndSend("GET /stuck HTTP/1.1\r\n\r\n", port);
  // Both connections pass their deadline: the first in its handler, the second waiting for the
  // one worker.
  bool closed = false;
  readUntilClosed(*queued, 5000ms, &closed);
  ASSERT_TRUE(closed);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (openConnections(*task.server) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(openConnections(*task.server), 0u);

  shutdownServer(task.server, 100ms);
  task.thread.join();
  std::weak_ptr<Server> server = task.server;
  task.server.reset();
  release_->open();  // the worker finishes the first task, then ends the queued one unrun
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (!server.expired() && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(server.expired());
  EXPECT_EQ(entered_->load(), 1);
}

// Tasks that wait for each other finish only when each has a worker: two tasks posted together
// must run at once, with no worker yet and with one idle (signalled for the first task, it is no
// worker for the second).
TEST(WorkerPoolTest, TasksPostedTogetherRunAtOnceWhateverWorkersAreIdle) {
  for (size_t idle : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "idle workers before: " << idle);
    auto pool = std::make_shared<WorkerPool>(4);
    if (idle == 1) {
      std::promise<void> warmedUp;
      pool->post([&warmedUp] { warmedUp.set_value(); });
      warmedUp.get_future().wait();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (pool->idleWorkers() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(pool->idleWorkers(), idle);
    struct Meeting {
      std::mutex mu;
      std::condition_variable cv;
      int arrived = 0;
      int met = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 2; ++i) {
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      pool->post([meeting, finished] {
        std::unique_lock<std::mutex> lock(meeting->mu);
        ++meeting->arrived;
        meeting->cv.notify_all();
        if (meeting->cv.wait_for(lock, 5s, [&] { return meeting->arrived == 2; })) ++meeting->met;
        finished->set_value();
      });
    }
    for (auto& d : done) ASSERT_EQ(d.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(meeting->met, 2) << "the two tasks ran one after the other";
  }
}

}  // namespace
}  // namespace qel
