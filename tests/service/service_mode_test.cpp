// Service mode: Execute around a stand-in listener and around the real server, and the entry's
// service branch.
#include "service/service_mode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoints/endpoints.hpp"
#include "app/names.hpp"
#include "log.hpp"
#include "support/fake_platform.hpp"
#include "support/gate.hpp"
#include "support/live_server.hpp"
#include "support/raw_client.hpp"

namespace qel {
namespace {

using test::FakePlatform;

// ---- Execute ------------------------------------------------------------------------------------

std::string describe(const ServiceStatus& s) {
  // Turns every compared field into one line of text, so a failed comparison shows the whole
  // status at once. The constants below repeat this exact layout; a field added or moved here must
  // be changed in them too.
  return "state=" + std::to_string(s.currentState) +
         " accepts=" + std::to_string(s.controlsAccepted) + " hint=" + std::to_string(s.waitHint) +
         " type=" + std::to_string(s.serviceType) + " exit=" + std::to_string(s.win32ExitCode) +
         "/" + std::to_string(s.serviceSpecificExitCode) +
         " checkpoint=" + std::to_string(s.checkPoint) + " pid=" + std::to_string(s.processId);
}

// Type, checkpoint and process id are 0 in all four constants because Execute leaves them unset.
// The exit code also stays 0, even when listening fails: that result travels in `ExecuteResult`,
// not in a status.
const std::string kStartPending = "state=2 accepts=0 hint=15000 type=0 exit=0/0 checkpoint=0 pid=0";
const std::string kRunning = "state=4 accepts=5 hint=0 type=0 exit=0/0 checkpoint=0 pid=0";
const std::string kStopPending = "state=3 accepts=0 hint=10000 type=0 exit=0/0 checkpoint=0 pid=0";
// Same state as `kStopPending` but with a wait hint of 0 instead of 10000 ms: after a failed
// listen there is no server to shut down, so no time is asked for.
const std::string kListenerFailed = "state=3 accepts=0 hint=0 type=0 exit=0/0 checkpoint=0 pid=0";

ChangeRequest control(uint32_t cmd) {
  ChangeRequest r;
  r.cmd = cmd;
  return r;
}

// Runs Execute on a thread of its own and answers once it has reported START_PENDING and then
// RUNNING (a different report fails the calling test).
std::future<ExecuteResult> executeUntilRunning(qelServiceHandler& handler, RequestQueue& requests,
                                               StatusQueue& statuses) {
  // The lambda holds references, so the handler and both queues must outlive the returned future.
  // A future from `std::async` also waits for its task when destroyed, so Execute must be able to
  // end before the test leaves its scope.
  std::future<ExecuteResult> execute =
      std::async(std::launch::async, [&] { return handler.Execute({}, requests, statuses); });
  // Each `receive` blocks until the next report arrives. Taking the first two here means the next
  // status a caller reads is the one for the stop. `ASSERT_` macros cannot be used in a function
  // that returns a value, so callers check `HasFailure()` instead.
  EXPECT_EQ(describe(*statuses.receive()), kStartPending);
  EXPECT_EQ(describe(*statuses.receive()), kRunning);
  return execute;
}

// Drives Execute with a stand-in listener whose bind outcome the test chooses.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() {
    // The task gets no server and no thread, only the shared outcome channel. A test decides what
    // the bind did by sending to `listenResult` before it calls `run`; sending nothing lets the
    // wait time out.
    handler.startServing = [this](const AppPlatform&, ServingRole) {
      ++servingStarts;
      ServingTask task;
      task.listenResult = listenResult;
      return task;
    };
    // Copies the log at the moment of shutdown, so a test can prove which lines were written
    // before the server was stopped and not merely by the end.
    handler.shutdown = [this](const std::shared_ptr<Server>&, std::chrono::milliseconds timeout) {
      shutdowns.push_back(timeout);
      logAtShutdown = fake.logMessages();
    };
  }

  // Runs Execute over `controls`; the request queue is closed after them.
  ExecuteResult run(const std::vector<ChangeRequest>& controls) {
    // All controls are queued and the queue closed before Execute starts, so it runs on the test's
    // own thread without hanging: it reads what is queued and then finds the queue closed, even if
    // no stop was among the controls. Both queues end up closed, so a test can call this once.
    for (const ChangeRequest& r : controls) requests.trySend(r);
    requests.close();
    ExecuteResult result = handler.Execute({"ignored", "args"}, requests, statuses);
    // Closing lets the loop below end: it drains the queued statuses and then receives an empty
    // optional instead of blocking.
    statuses.close();
    while (std::optional<ServiceStatus> s = statuses.receive()) sent.push_back(describe(*s));
    return result;
  }

  FakePlatform fake;
  qelServiceHandler handler{fake};
  // Room for one outcome lets a test store it before Execute begins to wait. A default `Error`
  // means the bind succeeded.
  std::shared_ptr<Channel<Error>> listenResult = std::make_shared<Channel<Error>>(1);
  RequestQueue requests;
  StatusQueue statuses;
  int servingStarts = 0;
  std::vector<std::chrono::milliseconds> shutdowns;
  std::vector<std::string> logAtShutdown;
  std::vector<std::string> sent;
};

TEST_F(ExecuteTest, BoundListenerRunsUntilStop) {
  listenResult->trySend(Error());
  ExecuteResult result = run({control(kControlStop)});
  EXPECT_FALSE(result.serviceSpecific);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(servingStarts, 1);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning, kStopPending}));
  ASSERT_EQ(shutdowns.size(), 1u);
  // The graceful part of the stop leaves room for the server's unwinding and the last reports
  // within the 8 s the whole stop may take.
  EXPECT_EQ(shutdowns[0], std::chrono::milliseconds(6000));
  const std::vector<std::string> expectedLog = {"service mode: listening on 127.0.0.1:38247",
                                                "service mode: running",
                                                "service mode: stop requested"};
  EXPECT_EQ(logAtShutdown, expectedLog);  // the server is shut down after the stop is logged
  EXPECT_EQ(fake.logMessages(), expectedLog);
}

// A folder others can change is reported once the service runs, and the service still serves.
TEST_F(ExecuteTest, AnExecutableFolderOthersCanChangeIsWarnedAboutAndServed) {
  // The grant goes to an ordinary account, so the folder counts as open to others. The finding
  // must change neither the exit code nor the reported statuses.
  fake.fileSecurities["C:\\svc"] =
      FileSecurity{"S-1-5-18", false, {{"S-1-5-21-1-2-3-1001", 0x1301BF}}};
  listenResult->trySend(Error());
  ExecuteResult result = run({control(kControlStop)});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning, kStopPending}));
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service mode: listening on 127.0.0.1:38247", "service mode: running",
                "service mode: C:\\svc can be changed by S-1-5-21-1-2-3-1001, not only by SYSTEM, "
                "Administrators or TrustedInstaller",
                "service mode: stop requested"}));
  // The first event reports that the service is listening, so the warning is the second. Its id is
  // written as the number 5 and not by its constant, so renumbering the constant would fail here.
  ASSERT_EQ(fake.events.size(), 2u);
  EXPECT_EQ(fake.events[1],
            (FakePlatform::Event{
                serviceName, EventKind::kWarning, 5, {"C:\\svc", "S-1-5-21-1-2-3-1001"}}));
}

TEST_F(ExecuteTest, ShutdownControlStopsLikeStop) {
  listenResult->trySend(Error());
  // The interrogate queued behind the shutdown gets no answer: after a stop or shutdown Execute
  // reads no further controls, so only three statuses are sent.
  ExecuteResult result = run({control(kControlShutdown), control(kControlInterrogate)});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning, kStopPending}));
  EXPECT_EQ(shutdowns.size(), 1u);
}

TEST_F(ExecuteTest, ServingAndATakenPortAreReportedToTheEventLog) {
  using Event = FakePlatform::Event;
  listenResult->trySend(Error());
  run({control(kControlStop)});
  EXPECT_EQ(fake.events,
            (std::vector<Event>{
                {serviceName, EventKind::kInformation, 1, {"127.0.0.1:38247", "service"}}}));

  // The second half needs a clean event list and another bind outcome, so it builds its own
  // platform and handler under the same names. The queue is closed in advance, which ends the wait
  // for the port after the first report.
  FakePlatform taken;
  qelServiceHandler handler{taken};
  handler.startServing = [](const AppPlatform&, ServingRole) {
    ServingTask task;
    task.listenResult = std::make_shared<Channel<Error>>(1);
    // The system code sits inside a wrapping error, so the port counts as taken only if the code
    // is looked up through the wrap.
    task.listenResult->trySend(errorf("bind: %w", Error::System(kWsaAddrInUse, "in use")));
    return task;
  };
  RequestQueue requests;
  StatusQueue statuses;
  requests.close();
  (void)handler.Execute({}, requests, statuses);
  EXPECT_EQ(taken.events,
            (std::vector<Event>{{serviceName, EventKind::kWarning, 2, {"127.0.0.1:38247"}}}));
}

TEST(ExecuteListenTest, Outcomes) {
  struct Case {
    const char* name;
    std::optional<Error> outcome;  // nothing: no outcome arrives before the wait ends
    std::vector<std::string> statuses;
    uint32_t exitCode;
    std::string firstLog;
  };
  // Wrapped once here and a second time in the first case, so the taken port must be recognised by
  // its code and not by the message text. The access-denied case has the same message shape but
  // another code and must end as a failure.
  const Error inUse = errorf("listen tcp 127.0.0.1:38247: bind: %w",
                             Error::System(kWsaAddrInUse, "address in use"));
  const Case cases[] = {
      {"port in use, wrapped twice",
       errorf("serve: %w", inUse),
       {kStartPending, kRunning, kStopPending},
       0,
       "service mode: port 127.0.0.1:38247 in use, another instance is serving"},
      {"access denied",
       errorf("listen tcp 127.0.0.1:38247: bind: %w", Error::System(10013, "forbidden")),
       {kStartPending, kListenerFailed},
       1,
       "service mode: listen 127.0.0.1:38247 failed: listen tcp 127.0.0.1:38247: bind: forbidden"},
      {"error without a system code",
       Error::New("no socket"),
       {kStartPending, kListenerFailed},
       1,
       "service mode: listen 127.0.0.1:38247 failed: no socket"},
      {"time-out",
       std::nullopt,
       {kStartPending, kListenerFailed},
       1,
       "service mode: listen 127.0.0.1:38247 failed: timeout waiting for listener on "
       "127.0.0.1:38247"},
  };
  // A taken port is not a failure: the service still reports RUNNING and answers 0 after the stop.
  // The other outcomes go from START_PENDING straight to the end with exit code 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    qelServiceHandler handler{fake};
    // Only the time-out case waits this long; in the others the outcome is already queued when
    // Execute looks for it.
    handler.listenWait = std::chrono::milliseconds(1);
    auto result = std::make_shared<Channel<Error>>(1);
    if (c.outcome) result->trySend(*c.outcome);
    handler.startServing = [result](const AppPlatform&, ServingRole) {
      ServingTask task;
      task.listenResult = result;
      return task;
    };
    int shutdownCount = 0;
    handler.shutdown = [&](const std::shared_ptr<Server>&, std::chrono::milliseconds) {
      ++shutdownCount;
    };
    RequestQueue requests;
    // Queued for each case, but only the port-in-use case reads it. The failing cases return
    // before they get to the controls.
    requests.trySend(control(kControlStop));
    StatusQueue statuses;
    ExecuteResult r = handler.Execute({}, requests, statuses);
    statuses.close();
    std::vector<std::string> sent;
    while (std::optional<ServiceStatus> s = statuses.receive()) sent.push_back(describe(*s));

    EXPECT_FALSE(r.serviceSpecific);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(sent, c.statuses);
    std::vector<std::string> log = fake.logMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], c.firstLog);
    // Only the port-in-use path goes on to serve controls; the stop still shuts down cleanly.
    EXPECT_EQ(shutdownCount, c.exitCode == 0 ? 1 : 0);
    // Three lines for a taken port (in use, running, stop requested), but a single line when
    // listening failed.
    EXPECT_EQ(log.size(), c.exitCode == 0 ? 3u : 1u);
  }
}

TEST_F(ExecuteTest, InterrogateEchoesTheCurrentStatusAndOtherControlsAreIgnored) {
  listenResult->trySend(Error());
  // These values differ from what Execute reports on its own, for example checkpoint 7 and process
  // id 99. Finding them in the answer proves that the status that came with the request was sent
  // back unchanged.
  ChangeRequest interrogate = control(kControlInterrogate);
  interrogate.currentStatus.serviceType = 0x10;
  interrogate.currentStatus.currentState = kServiceRunning;
  interrogate.currentStatus.controlsAccepted = 5;
  interrogate.currentStatus.checkPoint = 7;
  interrogate.currentStatus.waitHint = 123;
  interrogate.currentStatus.processId = 99;
  ChangeRequest paramChange = control(6);
  paramChange.eventType = 1;
  // The other controls surround the interrogate, so one wrongly treated as a stop would cut off
  // its answer or add a status. Six controls must lead to a single extra report and no log line.
  ExecuteResult result =
      run({control(2), interrogate, control(3), paramChange, control(0x0B), control(0xFF)});
  // The queue closed without a stop: exit 0, and the server is left alone.
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning,
                                            describe(interrogate.currentStatus)}));
  EXPECT_TRUE(shutdowns.empty());
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{"service mode: listening on 127.0.0.1:38247",
                                      "service mode: running"}));
}

TEST_F(ExecuteTest, ClosedQueueBeforeAnyControlAnswersZero) {
  listenResult->trySend(Error());
  EXPECT_EQ(run({}).exitCode, 0u);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning}));
}

// The serving thread is joined once its task is over and never left joinable (which would end
// the process); these hang or abort when that goes wrong.
TEST_F(ExecuteTest, ServingThreadEndsWithTheServer) {
  // The thread holds its own shared pointers, so these objects stay alive as long as it runs. The
  // flag is atomic because the thread writes it and the test reads it.
  auto stopped = std::make_shared<Channel<bool>>(1);
  auto threadDone = std::make_shared<std::atomic<bool>>(false);
  handler.startServing = [&](const AppPlatform&, ServingRole) {
    ServingTask task;
    task.listenResult = listenResult;
    task.thread = std::thread([result = listenResult, stopped, threadDone] {
      result->trySend(Error());
      stopped->receive();  // serves until shut down
      *threadDone = true;
    });
    return task;
  };
  // This is the only thing that wakes the serving thread, so Execute must call the shutdown before
  // it joins. The other order would wait forever.
  handler.shutdown = [stopped](const std::shared_ptr<Server>&, std::chrono::milliseconds) {
    stopped->trySend(true);
  };
  EXPECT_EQ(run({control(kControlStop)}).exitCode, 0u);
  EXPECT_TRUE(*threadDone);  // joined before Execute answered
}

// Here joining would deadlock: the thread waits for `release`, which the test sends only after
// `run` has returned. Execute must give up after 1 ms, detach the thread and answer 1.
TEST_F(ExecuteTest, ServingThreadStillWaitingToBindIsLeftBehind) {
  handler.listenWait = std::chrono::milliseconds(1);
  auto release = std::make_shared<Channel<bool>>(1);
  handler.startServing = [&](const AppPlatform&, ServingRole) {
    ServingTask task;
    task.listenResult = listenResult;
    // The captures are copies of shared pointers because the thread may still run after the
    // fixture is gone. A capture of `this` would leave it with a dangling pointer.
    task.thread = std::thread([result = listenResult, release] {
      release->receive();  // binds only after Execute has given up
      result->trySend(Error());
    });
    return task;
  };
  EXPECT_EQ(run({control(kControlStop)}).exitCode, 1u);
  release->trySend(true);  // the detached thread ends on its own; it holds only shared state
}

// ---- Execute with the real server
// ----------------------------------------------------------------

TEST(ExecuteRealServerTest, StopLetsARequestInFlightFinish) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  FakePlatform fake;
  // The two channels fix the order of events. The handler reports that it has the request, the
  // test then queues the stop, the shutdown hook reports that it has begun, and only then does the
  // handler write its answer.
  auto handlerEntered = std::make_shared<Channel<bool>>(1);
  auto shutdownBegun = std::make_shared<Channel<bool>>(1);
  std::shared_ptr<Server> server;

  test::LiveServer live;
  qelServiceHandler handler{fake};
  handler.startServing = [&](const AppPlatform&, ServingRole) {
    live.start({{"/slow", [=](HttpResponse& res, const HttpRequest&) {
                   handlerEntered->trySend(true);
                   // Answers only once the graceful shutdown has begun.
                   shutdownBegun->receiveFor(std::chrono::seconds(20));
                   writeJSON(res, HttpStatus::ok, {{"done", true}});
                 }}});
    // Written on Execute's thread and read by the test only after the RUNNING report has come
    // through the status queue, so the two accesses cannot overlap.
    server = live.server();
    return live.servingTask();
  };
  handler.shutdown = [shutdownBegun](const std::shared_ptr<Server>& s,
                                     std::chrono::milliseconds timeout) {
    // Must come before `shutdownServer`, which waits for the open request. In the other order the
    // handler would not be told to answer until the graceful wait was over.
    shutdownBegun->trySend(true);
    shutdownServer(s, timeout);
  };

  RequestQueue requests;
  StatusQueue statuses;
  std::future<ExecuteResult> execute = executeUntilRunning(handler, requests, statuses);
  ASSERT_FALSE(HasFailure());

  asio::io_context io;
  asio::ip::tcp::socket socket = test::connectLoopback(io, boundPort(*server));
  // The client reads on a thread of its own because the answer arrives only after the stop, which
  // this thread still has to send.
  std::future<http::response<http::string_body>> inFlight = std::async(std::launch::async, [&] {
    http::request<http::string_body> req(http::verb::get, "/slow", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  });
  // Without this wait the stop could arrive before the request reached its handler, and the test
  // would no longer cover a request in flight.
  handlerEntered->receive();
  requests.trySend(control(kControlStop));

  // A bound on the wait so that a lost answer fails the test instead of hanging the suite.
  if (inFlight.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the request in flight was neither answered nor closed";
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);  // wakes the reader
  }
  http::response<http::string_body> res;
  try {
    // `get` rethrows what the read threw on the client thread, for example when the connection was
    // closed without an answer. The catch turns that into a test failure with its cause.
    res = inFlight.get();
  } catch (const std::exception& e) {
    FAIL() << "reading the answer failed: " << e.what();
  }
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"done\":true}\n");
  // Waiting for Execute's result first means the stop status has been sent by the time the next
  // line reads it.
  EXPECT_EQ(execute.get().exitCode, 0u);
  EXPECT_EQ(describe(*statuses.receive()), kStopPending);
}

TEST(ExecuteRealServerTest, StopEndsWithinTheStopBudgetWhileAHandlerIsStuck) {
  namespace asio = boost::asio;
  FakePlatform fake;
  auto handlerEntered = std::make_shared<Channel<bool>>(1);
  // The gate stays closed until the stop has been measured, so the handler cannot finish within
  // the graceful wait and the shutdown has to end without it.
  auto release = std::make_shared<test::Gate>();
  std::shared_ptr<Server> server;

  test::LiveServer live;
  qelServiceHandler handler{fake};  // the product's waits
  handler.startServing = [&](const AppPlatform&, ServingRole) {
    live.start({{"/stuck", [=](HttpResponse&, const HttpRequest&) {
                   handlerEntered->trySend(true);
                   release->wait();  // far past the stop budget
                 }}});
    server = live.server();
    return live.servingTask();
  };

  RequestQueue requests;
  StatusQueue statuses;
  std::future<ExecuteResult> execute = executeUntilRunning(handler, requests, statuses);
  ASSERT_FALSE(HasFailure());

  asio::io_context io;
  // Sends the request without reading, since no answer is expected while the handler is stuck. The
  // socket stays open in this scope, so the request is not dropped from the client's side.
  asio::ip::tcp::socket socket = test::connectAndSend(
      io, boundPort(*server), "GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  handlerEntered->receive();

  const auto stopSent = std::chrono::steady_clock::now();
  requests.trySend(control(kControlStop));
  // The 30 s limit is far above the stop budget. It only turns a hang into a failure; the real
  // limit is checked against `kStopBudget` below.
  const bool returned = execute.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto stopTook = std::chrono::steady_clock::now() - stopSent;
  // Has to come before the assertion: a failed `ASSERT_TRUE` leaves the test at once, and the
  // handler's thread would then still be blocked on the gate.
  release->open();  // lets the stuck handler's thread end
  ASSERT_TRUE(returned) << "Execute did not return after the stop";
  EXPECT_EQ(execute.get().exitCode, 0u);
  EXPECT_EQ(describe(*statuses.receive()), kStopPending);
  // Execute's return is what the dispatcher turns into the stopped status at once.
  EXPECT_LT(stopTook, kStopBudget);
  // Together the two checks give a window: the stop must use the whole graceful wait and yet end
  // inside the budget. A stop that cut the request off early would pass the upper check but fail
  // this one.
  EXPECT_GE(stopTook, kShutdownWait);  // the stuck request had its full graceful wait
}

// ---- The port held by another process ----

TEST(ExecuteBindRetryTest, ThePortIsTakenOverOnceTheOtherProcessLetsItGo) {
  FakePlatform fake;
  qelServiceHandler handler{fake};
  handler.bindRetry = std::chrono::milliseconds(1);
  const Error inUse = errorf("bind: %w", Error::System(kWsaAddrInUse, "address in use"));
  // Incremented on Execute's thread and compared on the test's thread, hence atomic.
  std::atomic<int> starts{0};
  Channel<bool> serving(1);
  handler.startServing = [&](const AppPlatform&, ServingRole) {
    ServingTask task;
    // Each try gets a new channel with its own outcome. Tries 1 to 3 report the port as taken, and
    // try 4 binds and signals `serving`.
    task.listenResult = std::make_shared<Channel<Error>>(1);
    // Held by another process for the first three tries.
    if (++starts <= 3) {
      task.listenResult->trySend(inUse);
    } else {
      task.listenResult->trySend(Error());
      serving.trySend(true);
    }
    return task;
  };
  int shutdowns = 0;
  handler.shutdown = [&](const std::shared_ptr<Server>&, std::chrono::milliseconds) {
    ++shutdowns;
  };
  RequestQueue requests;
  StatusQueue statuses;
  std::future<ExecuteResult> execute =
      std::async(std::launch::async, [&] { return handler.Execute({}, requests, statuses); });
  // The stop may be queued only after the successful try. Sent earlier, it would end the wait for
  // the port and the fourth try might never happen.
  ASSERT_TRUE(serving.receiveFor(std::chrono::seconds(10)));
  requests.trySend(control(kControlStop));
  ASSERT_EQ(execute.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(execute.get().exitCode, 0u);
  EXPECT_EQ(starts, 4);  // no more tries once it serves
  // Four tasks were started but one shutdown is expected, since the tries that failed to bind left
  // nothing to stop. In the log below, running comes before listening because the service reports
  // RUNNING while it still waits for the port.
  EXPECT_EQ(shutdowns, 1);
  // One line when it starts waiting, one when it serves.
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "service mode: port 127.0.0.1:38247 in use, another instance is serving",
                "service mode: running", "service mode: listening on 127.0.0.1:38247",
                "service mode: stop requested"}));
}

TEST(ExecuteBindRetryTest, AStopWhileWaitingForThePortEndsAtOnce) {
  FakePlatform fake;
  qelServiceHandler handler{fake};  // the product's retry interval
  // The channel holds one outcome, which the first try takes. With the stop already queued,
  // `starts` staying at 1 shows that the wait ended on the control and not on another try. Execute
  // runs on the test's thread here, so a plain `int` is enough.
  auto inUse = std::make_shared<Channel<Error>>(1);
  inUse->trySend(errorf("bind: %w", Error::System(kWsaAddrInUse, "address in use")));
  int starts = 0;
  handler.startServing = [&](const AppPlatform&, ServingRole) {
    ++starts;
    ServingTask task;
    task.listenResult = inUse;
    return task;
  };
  handler.shutdown = [](const std::shared_ptr<Server>&, std::chrono::milliseconds) {};
  RequestQueue requests;
  requests.trySend(control(kControlStop));
  StatusQueue statuses;
  EXPECT_EQ(handler.Execute({}, requests, statuses).exitCode, 0u);
  EXPECT_EQ(starts, 1);
  // A closed queue ends the wait as well.
  RequestQueue closed;
  closed.close();
  // The first Execute consumed the earlier outcome, so it is sent again. Otherwise the second call
  // would wait for a bind result and end as a time-out with exit code 1.
  inUse->trySend(errorf("bind: %w", Error::System(kWsaAddrInUse, "address in use")));
  EXPECT_EQ(handler.Execute({}, closed, statuses).exitCode, 0u);
}

// ---- A log file held open holds nothing else ----

// Log appends wait on a gate until the test opens it, as a file another process holds would.
class HeldLogPlatform : public FakePlatform {
 public:
  // Blocks the calling thread for the log file only; appends to other paths go straight through.
  // `entered` tells the test that a write is now stuck. It is signalled before the wait, since
  // afterwards nobody could learn of it while the gate is closed.
  Error appendToFile(const std::string& path, const std::string& bytes) override {
    if (path == kLogPath) {
      entered.trySend(true);
      held.wait();
    }
    return FakePlatform::appendToFile(path, bytes);
  }
  Channel<bool> entered{1};
  test::Gate held;
};

TEST(ExecuteLogTest, APingAndAStopCompleteWhileALogWriteIsHeld) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  HeldLogPlatform fake;
  fake.sessions = std::vector<SessionInfo>{{1, kWTSActive}};
  // From here on lines are handed to a writer thread. If logging still wrote on the caller's
  // thread, the `logf` below would block this test at the closed gate.
  startLogWriter(fake);
  logf(fake, "a line the writer is stuck on");
  // Ensures the writer is stuck before the service starts, so the ping and the stop really run
  // while the log is held.
  ASSERT_TRUE(fake.entered.receiveFor(std::chrono::seconds(10)));

  std::shared_ptr<Server> server;
  qelServiceHandler handler{fake};  // the product's waits
  handler.startServing = [&](const AppPlatform& platform, ServingRole role) {
    // The server has the product's routes but asks for port 0, so the system picks a free one. The
    // client below gets the number from `boundPort`.
    ServingTask task = startServing(
        newServer(std::make_shared<LoggedDiagnostics>(platform.log, platform.host),
                  ServerOptions{"127.0.0.1", 0, productRoutes(platform, role), ServerLimits{}}));
    server = task.server;
    return task;
  };
  RequestQueue requests;
  StatusQueue statuses;
  std::future<ExecuteResult> execute = executeUntilRunning(handler, requests, statuses);
  ASSERT_FALSE(HasFailure());

  // The service logs for this ping (the caller of a host socket is not in the fake's table).
  std::future<unsigned> ping = std::async(std::launch::async, [&] {
    asio::io_context io;
    asio::ip::tcp::socket socket = test::connectAndSend(
        io, boundPort(*server), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res.result_int();
  });
  // The outcome is only stored here and asserted after the gate is open and the writer stopped. An
  // assertion at this point could leave the test with the writer still blocked.
  const bool answered = ping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

  const auto stopSent = std::chrono::steady_clock::now();
  requests.trySend(control(kControlStop));
  const bool returned = execute.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto stopTook = std::chrono::steady_clock::now() - stopSent;
  // The gate must open before the writer is stopped, because the writer cannot finish its queue
  // while the first line is held. Stopping it before the messages are read means the queued lines
  // have been written by then.
  fake.held.open();
  stopLogWriter(std::chrono::seconds(10));
  ASSERT_TRUE(answered) << "the ping waited for the log";
  EXPECT_EQ(ping.get(), 200u);
  ASSERT_TRUE(returned) << "the stop waited for the log";
  EXPECT_LT(stopTook, kStopBudget);
  // Once the file is free, every line reached it, in order.
  const std::vector<std::string> messages = fake.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "a line the writer is stuck on");
  EXPECT_EQ(messages.back(), "service mode: stop requested");
}

// ---- Service branch of the entry ---------------------------------------------------------------

// A dispatcher that runs the service main at once with a stop already queued.
class DispatchingPlatform : public FakePlatform {
 public:
  Error runServiceDispatcher(const std::string& name, ServiceMain main,
                             ServiceSetupFailed) override {
    record("runServiceDispatcher " + name);
    RequestQueue requests;
    // Queued before the service main runs, so the handler serves, finds the stop and returns
    // without a second thread.
    requests.trySend(control(kControlStop));
    StatusQueue statuses;
    // Keeps the service's own exit code apart from the dispatcher's result, which is success here
    // whatever the service answered. An empty `exitCode` means the dispatcher was not run.
    exitCode = main({name}, requests, statuses).exitCode;
    return {};
  }
  std::optional<uint32_t> exitCode;
};

class ServiceModeEntryTest : public ::testing::Test {
 protected:
  ServiceModeEntryTest() {
    // One successful bind is stored in advance, enough for the single start that each test makes
    // at most. `servedRole` stays empty if no server was started, which is how the tests recognise
    // the standalone path.
    auto bound = std::make_shared<Channel<Error>>(1);
    bound->trySend(Error());
    handler.startServing = [bound, this](const AppPlatform&, ServingRole role) {
      servedRole = role;
      ServingTask task;
      task.listenResult = bound;
      return task;
    };
    handler.shutdown = [](const std::shared_ptr<Server>&, std::chrono::milliseconds) {};
  }

  DispatchingPlatform fake;
  qelServiceHandler handler{fake};
  std::optional<ServingRole> servedRole;  // the role the service's server was started in
};

TEST_F(ServiceModeEntryTest, NotStartedBySCMGoesStandalone) {
  // An empty result tells the caller to go on as a standalone program, while a number is the exit
  // code of a finished service run. The plain no leaves no trace in the log.
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), std::nullopt);
  EXPECT_FALSE(servedRole.has_value());
  EXPECT_FALSE(fake.exitCode.has_value());
  EXPECT_TRUE(fake.logMessages().empty());
}

TEST_F(ServiceModeEntryTest, FailedTestIsLoggedAndTreatedAsNo) {
  // Both ways of asking must fail to get an error at all. It is logged with both causes in the
  // order they were tried, and the program then carries on as if it had not been started as a
  // service.
  fake.fail("parentIsServiceManager", 5);
  fake.fail("serviceProcessId", 1722);
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), std::nullopt);
  EXPECT_FALSE(servedRole.has_value());
  EXPECT_FALSE(fake.exitCode.has_value());
  EXPECT_EQ(fake.logMessages(),
            std::vector<std::string>{"service check failed: parent process: system error text 5; "
                                     "service manager: system error text 1722"});
}

TEST_F(ServiceModeEntryTest, ParentNotInspectableButTheSCMRunsThisProcessEntersServiceMode) {
  fake.fail("parentIsServiceManager", 5);
  // The fake reports its own process id as that of the running service, so the second question
  // answers yes although the parent could not be inspected. The failed first question then leaves
  // no log line, so the first entry is the usual one.
  fake.servicePids["QELAssistantService"] = fake.pid;
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), 0);
  EXPECT_EQ(servedRole, ServingRole::kService);
  EXPECT_EQ(fake.exitCode, 0u);
  std::vector<std::string> log = fake.logMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "started by SCM, entering service mode");
}

TEST_F(ServiceModeEntryTest, StartedBySCMRunsTheHandlerUnderTheDispatcher) {
  fake.parentIsSCM = true;
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), 0);
  EXPECT_TRUE(fake.called("runServiceDispatcher QELAssistantService"));
  EXPECT_EQ(servedRole, ServingRole::kService);  // the service opens it in the user session
  EXPECT_EQ(fake.exitCode, 0u);
  std::vector<std::string> log = fake.logMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "started by SCM, entering service mode");
  EXPECT_EQ(log.back(), "service mode: stop requested");
}

TEST(StartedBySCMTest, ParentFirstThenTheSCMsProcessId) {
  constexpr uint32_t kSelf = 4242;  // the fake's own process id
  struct Case {
    const char* name;
    std::optional<uint32_t> parentFails;  // the parent cannot be inspected: this code
    bool parentIsSCM;
    std::optional<uint32_t> servicePid;  // absent: not installed (1060)
    std::optional<uint32_t> scmFails;
    bool asksTheSCM;
    std::optional<bool> want;  // absent: the test fails
  };
  // A clear answer about the parent is final: in the second row the service's process id matches,
  // yet the result is no and the manager is not asked. If the parent cannot be inspected, only an
  // equal process id counts as yes, so 77, 0 and a service that is not installed all give no.
  const Case cases[] = {
      {"parent is the SCM", std::nullopt, true, std::nullopt, std::nullopt, false, true},
      {"parent is another program", std::nullopt, false, kSelf, std::nullopt, false, false},
      {"parent denied, SCM runs this process", 5, false, kSelf, std::nullopt, true, true},
      {"parent gone, SCM runs this process", 87, false, kSelf, std::nullopt, true, true},
      {"parent denied, SCM runs another process", 5, false, 77, std::nullopt, true, false},
      {"parent denied, service not running", 5, false, 0, std::nullopt, true, false},
      {"parent denied, service not installed", 5, false, std::nullopt, std::nullopt, true, false},
      {"parent denied, SCM denied", 5, false, kSelf, 5, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    if (c.parentFails) fake.fail("parentIsServiceManager", *c.parentFails);
    fake.parentIsSCM = c.parentIsSCM;
    if (c.servicePid) fake.servicePids["QELAssistantService"] = *c.servicePid;
    if (c.scmFails) fake.fail("serviceProcessId", *c.scmFails);
    // The fake is passed twice because it plays both roles, the one asked about the parent process
    // and the one asked about the service.
    Result<bool> started = startedByServiceManager(fake, fake);
    EXPECT_EQ(fake.called("serviceProcessId QELAssistantService"), c.asksTheSCM);
    if (c.want) {
      ASSERT_TRUE(started.ok()) << started.error.message();
      EXPECT_EQ(started.value, *c.want);
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error.message(),
                "parent process: system error text 5; service manager: system error text 5");
      EXPECT_TRUE(started.error.hasCode(5));
    }
  }
}

TEST(ServiceModeEntryFailureTest, FailedControlHandlerRegistrationIsLogged) {
  FakePlatform fake;
  fake.parentIsSCM = true;
  fake.fail("registerServiceCtrlHandler", 1063);
  qelServiceHandler handler{fake};
  // The entry still returns 0 because the dispatcher itself did not fail; the registration error
  // shows up only in the log. Compare the dispatcher failure at the end, which returns 1.
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), 0);
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{
                "started by SCM, entering service mode",
                "service mode: registering the control handler failed: system error text 1063"}));
}

TEST(ControlHandlerTest, HandledControlsAreAcceptedAndOthersAreNotImplemented) {
  struct Case {
    uint32_t control;
    uint32_t want;
  };
  // 0 accepts a control and 120 refuses it as not implemented. The accepted ones are those Execute
  // acts on: stop and shutdown end the service, and interrogate is answered with the current
  // status. A control that Execute learns to handle must be accepted here too.
  const Case cases[] = {
      {1, 0},      // stop
      {5, 0},      // shutdown
      {4, 0},      // interrogate
      {2, 120},    // pause
      {3, 120},    // continue
      {6, 120},    // parameter change
      {15, 120},   // pre-shutdown
      {16, 120},   // time change
      {128, 120},  // user-defined, lowest
      {255, 120},  // user-defined, highest
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controlHandlerAnswer(c.control), c.want) << "control " << c.control;
  }
}

TEST(ServiceModeEntryFailureTest, DispatcherFailureExitsWithOne) {
  FakePlatform fake;
  fake.parentIsSCM = true;
  fake.fail("runServiceDispatcher", 1063);
  qelServiceHandler handler{fake};
  // If the dispatcher cannot run, no service main was started and there is no service exit code to
  // pass on. The entry answers 1 and not an empty result, so the program does not fall back to
  // standalone mode.
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), 1);
  EXPECT_EQ(fake.logMessages(),
            (std::vector<std::string>{"started by SCM, entering service mode",
                                      "service run failed: system error text 1063"}));
}

}  // namespace
}  // namespace qel
