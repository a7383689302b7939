/*
 * Exercises the service's command words, its Execute control loop, the service-mode entry and the
 * install, start, stop, uninstall and status commands against an in-memory platform. A test seeds
 * the fake with services, processes and injected failures, runs one command or handler, and then
 * compares the returned error with the recorded calls, log lines, handle closes and terminated
 * processes. Execute is mostly driven by queues filled beforehand, so it can run on the test's own
 * thread, while one test puts a real server and client around it. The flag runningAsService is
 * shared by the whole process, so tests that set it must clear it again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.hpp"
#include "main.hpp"
#include "service_windows.hpp"
#include "shared.hpp"

namespace qel {
namespace {

using test::FakePlatform;
using test::FakeService;

// logMessages looks the log up under exactly this path. If the program's path changed and this one
// did not, the log would read as empty and the checks for a silent command would prove nothing.
constexpr char kLogPath[] = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log";
constexpr char kOwnImage[] = "qel-assistant-service.exe";  // the fake's own file name

// The messages of the log lines written so far, without their time stamps.
std::vector<std::string> logMessages(FakePlatform& fake) {
  // Serving threads and an abandoned stop control can still use the fake while a test reads it, so
  // its state is read under its own mutex.
  std::lock_guard<std::recursive_mutex> lock(fake.mu);
  std::vector<std::string> out;
  auto it = fake.files.find(kLogPath);
  // A log file that was never created reads as no messages, which is what the tests for silent
  // commands compare with.
  if (it == fake.files.end()) return out;
  const std::string& text = it->second.contents;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then becomes size + 1 and the
    // loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // The time stamp ends at the first "] ", and the message starts two characters later. A line
    // without that mark is kept whole, so a broken line format shows up in the comparison.
    const size_t stamp = line.find("] ");
    out.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    pos = end + 1;
  }
  return out;
}

// Returns the handle closes in the order they were recorded, so a test can check both which
// handles were closed and that the service went before its manager.
std::vector<std::string> closeCalls(FakePlatform& fake) {
  std::lock_guard<std::recursive_mutex> lock(fake.mu);
  std::vector<std::string> out;
  for (const std::string& call : fake.calls) {
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    if (call.rfind("scmClose ", 0) == 0) out.push_back(call);
  }
  return out;
}

// For calls recorded together with their arguments, such as scmChangeConfig followed by the path,
// when a test cares only whether the call was made.
bool calledWithPrefix(FakePlatform& fake, const std::string& prefix) {
  std::lock_guard<std::recursive_mutex> lock(fake.mu);
  return std::any_of(fake.calls.begin(), fake.calls.end(),
                     [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
}

// Index of the first occurrence of `call`, or calls.size() when absent.
size_t callIndex(FakePlatform& fake, const std::string& call) {
  // In a check that one call came before another, a missing first call yields calls.size(), which
  // is not less than any index, so the check fails as it should.
  std::lock_guard<std::recursive_mutex> lock(fake.mu);
  return std::find(fake.calls.begin(), fake.calls.end(), call) - fake.calls.begin();
}

// A service handle is closed before the manager it was opened from. The shorter list below is for
// commands that got no service handle, because the service was absent or could not be created.
const std::vector<std::string> kSessionClosed = {"scmClose service", "scmClose manager"};
const std::vector<std::string> kManagerOnlyClosed = {"scmClose manager"};

// A registered service in the given state. Its old, quoted path differs from the fake's own
// executable path, so an update by install is visible in the configuration.
FakeService installedService(uint32_t state) {
  FakeService s;
  s.state = state;
  s.config.binaryPathName = "\"C:\\old\\qel-assistant-service.exe\"";
  return s;
}

// ---- Command words ------------------------------------------------------------------------------

TEST(CommandWordTest, NormalizationStripsOnlyLeadingDashesAndSlashes) {
  struct Case {
    std::string arg, want;
  };
  // Stripping removes a mixed run of dashes and slashes but stops at the first other character, so
  // "-/-/install" becomes "install" while " --install" keeps its dashes behind the space. Inner
  // dashes and trailing spaces stay. Lower-casing reaches beyond ASCII, as the last two rows show.
  const Case cases[] = {
      {"--STATUS", "status"},
      {"-/-/install", "install"},
      {"install ", "install "},
      {" --install", " --install"},
      {"--in-stall/x", "in-stall/x"},
      {"-", ""},
      {"/", ""},
      {"", ""},
      {"\xC4\xB0NSTALL", "install"},  // U+0130 maps to a plain i
      {"--\xC3\x84RGER", "\xC3\xA4rger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(normalizeCommandWord(c.arg), c.want);
  }
}

enum class Ran { Nothing, Usage, Install, Start, Stop, Uninstall, Status };

// Which command a call of handleServiceCommand ran, told by what it did to an installed, running
// service.
Ran observedCommand(FakePlatform& fake) {
  // Usage and status are recognised by the stream they write to, before any recorded call is
  // looked at.
  if (!fake.stderrText.empty()) return Ran::Usage;
  if (!fake.stdoutText.empty()) return Ran::Status;
  // Install also tries to start the service, so its configuration change has to be looked for
  // before scmStartService; the other way round, an install would be reported as a start.
  if (fake.called("scmChangeConfig " + std::string("\"C:\\svc\\qel-assistant-service.exe\"")))
    return Ran::Install;
  if (fake.called("scmDeleteService")) return Ran::Uninstall;
  if (fake.called("scmControlService 1")) return Ran::Stop;
  if (fake.called("scmStartService")) return Ran::Start;
  return Ran::Nothing;
}

// Runs every word on a fresh fake with a running service, so that each command leaves a distinct
// trace for observedCommand.
TEST(CommandWordTest, WordsSelectTheirCommand) {
  struct Case {
    std::string arg;
    Ran want;
  };
  // Words match as a whole after normalization: "--helpme" is not help, "install " keeps its space
  // and fails, and "--status extra" is a single argument that is not split. A bare "-" normalizes
  // to the empty word, which selects nothing.
  const Case cases[] = {
      {"--STATUS", Ran::Status},
      {"/status", Ran::Status},
      {"-/-status", Ran::Status},
      {"status", Ran::Status},
      {"-?", Ran::Usage},
      {"/h", Ran::Usage},
      {"--help", Ran::Usage},
      {"HELP", Ran::Usage},
      {"--install", Ran::Install},
      {"\xC4\xB0NSTALL", Ran::Install},
      {"/start", Ran::Start},
      {"--stop", Ran::Stop},
      {"--uninstall", Ran::Uninstall},
      {"remove", Ran::Uninstall},
      {"-REMOVE", Ran::Uninstall},
      {"uninstall", Ran::Uninstall},
      {"--helpme", Ran::Nothing},
      {"install ", Ran::Nothing},
      {"-", Ran::Nothing},
      {"/", Ran::Nothing},
      {"", Ran::Nothing},
      {"foo", Ran::Nothing},
      {"--status extra", Ran::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("argument \"" + c.arg + "\"");
    FakePlatform fake;
    fake.services[serviceName] = installedService(kServiceRunning);
    auto [recognised, err] = handleServiceCommand(fake, c.arg);
    // An unknown word is reported through the first value alone; the error stays empty, so the
    // caller can tell "not a command" from "command failed".
    EXPECT_EQ(recognised, c.want != Ran::Nothing);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(observedCommand(fake), c.want);
    if (c.want == Ran::Usage) EXPECT_EQ(fake.stderrText, usageText);
    if (c.want == Ran::Usage || c.want == Ran::Nothing) {
      // Neither usage nor an unknown word may touch the service manager.
      EXPECT_TRUE(fake.calls.empty());
      EXPECT_TRUE(logMessages(fake).empty());  // neither usage path logs
    }
  }
}

TEST(CommandWordTest, ActionErrorIsPassedOnUnchanged) {
  FakePlatform fake;
  fake.services[serviceName] = installedService(kServiceRunning);
  // The failures map is keyed by call name, and the fake turns the number into an error with the
  // text "fake error 6". That text must arrive without a prefix from the command dispatch.
  fake.failures["scmQueryStatus"] = 6;
  auto [recognised, err] = handleServiceCommand(fake, "--status");
  EXPECT_TRUE(recognised);
  EXPECT_EQ(err.message(), "fake error 6");
}

// ---- Execute ------------------------------------------------------------------------------------

std::string describe(const ServiceStatus& s) {
  // Flattening a status into one line lets whole sequences be compared as string lists, and a
  // mismatch prints all fields, including those expected to be zero.
  return "state=" + std::to_string(s.currentState) +
         " accepts=" + std::to_string(s.controlsAccepted) + " hint=" + std::to_string(s.waitHint) +
         " type=" + std::to_string(s.serviceType) + " exit=" + std::to_string(s.win32ExitCode) +
         "/" + std::to_string(s.serviceSpecificExitCode) +
         " checkpoint=" + std::to_string(s.checkPoint) + " pid=" + std::to_string(s.processId);
}

// States are the service manager's numbers: 2 start pending, 3 stop pending, 4 running. In the
// next line accepts=5 is stop (1) plus shutdown (4); the pending states accept no controls. Hints
// are in milliseconds.
const std::string kStartPending = "state=2 accepts=0 hint=15000 type=0 exit=0/0 checkpoint=0 pid=0";
const std::string kRunning = "state=4 accepts=5 hint=0 type=0 exit=0/0 checkpoint=0 pid=0";
const std::string kStopPending = "state=3 accepts=0 hint=10000 type=0 exit=0/0 checkpoint=0 pid=0";
// Differs from kStopPending only in its hint of 0: after a failed listen there is no server to
// wait for.
const std::string kListenerFailed = "state=3 accepts=0 hint=0 type=0 exit=0/0 checkpoint=0 pid=0";

// A request carrying only a control code; the remaining fields keep their defaults.
ChangeRequest control(uint32_t cmd) {
  ChangeRequest r;
  r.cmd = cmd;
  return r;
}

// Drives Execute with a stand-in listener whose bind outcome the test chooses.
class ExecuteTest : public ::testing::Test {
 protected:
  // The task returned here has neither a thread nor a server, so Execute has only the listen
  // result to wait for. A test chooses the outcome by sending into listenResult before calling
  // run, or sends nothing to let the wait expire.
  ExecuteTest() {
    handler.startServing = [this](Platform&) {
      ++servingStarts;
      ServingTask task;
      task.listenResult = listenResult;
      return task;
    };
    // Copying the log at the moment of the call lets a test prove which lines were written before
    // the shutdown began.
    handler.shutdown = [this](const std::shared_ptr<Server>&, std::chrono::milliseconds timeout) {
      shutdowns.push_back(timeout);
      logAtShutdown = logMessages(fake);
    };
  }

  // Runs Execute over `controls`; the request queue is closed after them.
  ExecuteResult run(const std::vector<ChangeRequest>& controls) {
    // Queueing everything and closing the queue before Execute starts lets it run on this thread:
    // it works through the queued controls and then sees the end of the queue instead of blocking.
    for (const ChangeRequest& r : controls) requests.trySend(r);
    requests.close();
    ExecuteResult result = handler.Execute({"ignored", "args"}, requests, statuses);
    // The status queue must be closed before it is drained, since receive would otherwise wait
    // forever once the queued statuses are used up.
    statuses.close();
    while (std::optional<ServiceStatus> s = statuses.receive()) sent.push_back(describe(*s));
    return result;
  }

  // Declared before the handler, which is constructed with a reference to it and must be destroyed
  // first.
  FakePlatform fake;
  qelServiceHandler handler{fake};
  // Room for one outcome, so a test can post it before anyone is receiving.
  std::shared_ptr<Channel<Error>> listenResult = std::make_shared<Channel<Error>>(1);
  RequestQueue requests;
  StatusQueue statuses;
  int servingStarts = 0;
  std::vector<std::chrono::milliseconds> shutdowns;
  std::vector<std::string> logAtShutdown;
  std::vector<std::string> sent;
};

TEST_F(ExecuteTest, BoundListenerRunsUntilStop) {
  // A default-constructed Error means no error, so this reports a successful bind.
  listenResult->trySend(Error());
  ExecuteResult result = run({control(kControlStop)});
  EXPECT_FALSE(result.serviceSpecific);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(servingStarts, 1);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning, kStopPending}));
  ASSERT_EQ(shutdowns.size(), 1u);
  // The server gets 8000 ms to finish, less than the 10000 ms announced in kStopPending, so the
  // shutdown can end within the time the service manager was told to expect.
  EXPECT_EQ(shutdowns[0], std::chrono::milliseconds(8000));
  const std::vector<std::string> expectedLog = {"service mode: listening on 127.0.0.1:38247",
                                                "service mode: running",
                                                "service mode: stop requested"};
  EXPECT_EQ(logAtShutdown, expectedLog);  // the server is shut down after the stop is logged
  EXPECT_EQ(logMessages(fake), expectedLog);
}

TEST_F(ExecuteTest, ShutdownControlStopsLikeStop) {
  listenResult->trySend(Error());
  // The interrogate queued behind the shutdown must go unanswered. Had the loop gone on after the
  // shutdown, a fourth status would appear.
  ExecuteResult result = run({control(kControlShutdown), control(kControlInterrogate)});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning, kStopPending}));
  EXPECT_EQ(shutdowns.size(), 1u);
}

TEST(ExecuteListenTest, Outcomes) {
  struct Case {
    const char* name;
    std::optional<Error> outcome;  // nothing: no outcome arrives before the wait ends
    std::vector<std::string> statuses;
    uint32_t exitCode;
    std::string firstLog;
  };
  // Wrapped here and once more in the first case, so the address-in-use code lies two levels deep
  // and must be found through the chain of causes, not on the outermost error.
  const Error inUse = errorf("listen tcp 127.0.0.1:38247: bind: %w",
                             Error::System(kWsaAddrInUse, "address in use"));
  // Only the address-in-use outcome still reports running and ends with exit code 0. The others go
  // from start pending straight to kListenerFailed and return 1 without reading the stop that is
  // already queued.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    qelServiceHandler handler{fake};
    // Keeps the time-out case short. The other cases have their outcome queued in advance and do
    // not depend on the length of the wait.
    handler.listenWait = std::chrono::milliseconds(1);
    auto result = std::make_shared<Channel<Error>>(1);
    // With no outcome the channel stays open and empty, which Execute can only resolve by giving
    // up after listenWait.
    if (c.outcome) result->trySend(*c.outcome);
    handler.startServing = [result](Platform&) {
      ServingTask task;
      task.listenResult = result;
      return task;
    };
    int shutdownCount = 0;
    handler.shutdown = [&](const std::shared_ptr<Server>&, std::chrono::milliseconds) {
      ++shutdownCount;
    };
    RequestQueue requests;
    // This queue is not closed, so in the port-in-use case it is this stop that ends Execute.
    requests.trySend(control(kControlStop));
    StatusQueue statuses;
    ExecuteResult r = handler.Execute({}, requests, statuses);
    statuses.close();
    std::vector<std::string> sent;
    while (std::optional<ServiceStatus> s = statuses.receive()) sent.push_back(describe(*s));

    EXPECT_FALSE(r.serviceSpecific);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(sent, c.statuses);
    std::vector<std::string> log = logMessages(fake);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], c.firstLog);
    // Only the port-in-use path goes on to serve controls; the stop still shuts down cleanly.
    EXPECT_EQ(shutdownCount, c.exitCode == 0 ? 1 : 0);
    EXPECT_EQ(log.size(), c.exitCode == 0 ? 3u : 1u);
  }
}

TEST_F(ExecuteTest, InterrogateEchoesTheCurrentStatusAndOtherControlsAreIgnored) {
  listenResult->trySend(Error());
  // The values differ from what Execute reports by itself, for instance hint 123 and pid 99. An
  // answer rebuilt from the last sent status instead of the request's own would therefore not
  // match.
  ChangeRequest interrogate = control(kControlInterrogate);
  interrogate.currentStatus.serviceType = 0x10;
  interrogate.currentStatus.currentState = kServiceRunning;
  interrogate.currentStatus.controlsAccepted = 5;
  interrogate.currentStatus.checkPoint = 7;
  interrogate.currentStatus.waitHint = 123;
  interrogate.currentStatus.processId = 99;
  ChangeRequest paramChange = control(6);
  paramChange.eventType = 1;
  // Controls that Execute does not handle stand on both sides of the interrogate, so the test
  // shows that they neither end the loop nor produce a status or a log line.
  ExecuteResult result =
      run({control(2), interrogate, control(3), paramChange, control(0x0B), control(0xFF)});
  // The queue closed without a stop: exit 0, and the server is left alone.
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning,
                                            describe(interrogate.currentStatus)}));
  EXPECT_TRUE(shutdowns.empty());
  EXPECT_EQ(logMessages(fake),
            (std::vector<std::string>{"service mode: listening on 127.0.0.1:38247",
                                      "service mode: running"}));
}

TEST_F(ExecuteTest, ClosedQueueBeforeAnyControlAnswersZero) {
  listenResult->trySend(Error());
  // With no controls the loop ends at once. No stop pending is sent, because nobody asked for a
  // stop.
  EXPECT_EQ(run({}).exitCode, 0u);
  EXPECT_EQ(sent, (std::vector<std::string>{kStartPending, kRunning}));
}

// The serving thread is joined once its task is over and never left joinable (which would end
// the process); these hang or abort when that goes wrong.
TEST_F(ExecuteTest, ServingThreadEndsWithTheServer) {
  // Both objects are shared with the serving thread, which holds its own references instead of
  // pointing into this stack frame.
  auto stopped = std::make_shared<Channel<bool>>(1);
  auto threadDone = std::make_shared<std::atomic<bool>>(false);
  handler.startServing = [&](Platform&) {
    ServingTask task;
    task.listenResult = listenResult;
    task.thread = std::thread([result = listenResult, stopped, threadDone] {
      result->trySend(Error());
      stopped->receive();  // serves until shut down
      *threadDone = true;
    });
    return task;
  };
  // This is what lets the thread finish. If Execute joined before calling shutdown, the join would
  // wait forever.
  handler.shutdown = [stopped](const std::shared_ptr<Server>&, std::chrono::milliseconds) {
    stopped->trySend(true);
  };
  EXPECT_EQ(run({control(kControlStop)}).exitCode, 0u);
  EXPECT_TRUE(*threadDone);  // joined before Execute answered
}

TEST_F(ExecuteTest, ServingThreadStillWaitingToBindIsLeftBehind) {
  // The thread holds back its outcome, so Execute runs into this limit and answers 1.
  handler.listenWait = std::chrono::milliseconds(1);
  auto release = std::make_shared<Channel<bool>>(1);
  // This function runs inside Execute and may refer to the test's variables, but the thread it
  // creates can outlive the test and therefore captures its channels by value.
  handler.startServing = [&](Platform&) {
    ServingTask task;
    task.listenResult = listenResult;
    task.thread = std::thread([result = listenResult, release] {
      release->receive();  // binds only after Execute has given up
      result->trySend(Error());
    });
    return task;
  };
  // Joining the thread here would deadlock, since the release is sent only after Execute has
  // returned.
  EXPECT_EQ(run({control(kControlStop)}).exitCode, 1u);
  release->trySend(true);  // the detached thread ends on its own; it holds only shared state
}

// ---- Execute with the real server
// ----------------------------------------------------------------

TEST(ExecuteRealServerTest, StopLetsARequestInFlightFinish) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  FakePlatform fake;
  // The two channels fix the order of events: the request enters its handler, the stop is sent,
  // the shutdown begins, and only then is the answer written.
  auto handlerEntered = std::make_shared<Channel<bool>>(1);
  auto shutdownBegun = std::make_shared<Channel<bool>>(1);
  // Written on the thread that runs Execute and read by the test only after the running status has
  // arrived, so the receive orders the two accesses.
  std::shared_ptr<Server> server;

  qelServiceHandler handler{fake};
  handler.startServing = [&](Platform& platform) {
    ServingTask task;
    // Port 0 lets the system choose a free port, so the test does not collide with an instance on
    // the usual one; boundPort supplies the number for the client.
    task.server = newServer(
        platform,
        ServerOptions{"127.0.0.1", 0, {{"/slow", [=](HttpResponse& res, const HttpRequest&) {
                                          // Tells the test that the request is really in progress
                                          // before the stop is sent.
                                          handlerEntered->trySend(true);
                                          // Answers only once the graceful shutdown has begun.
                                          shutdownBegun->receiveFor(std::chrono::seconds(20));
                                          writeJSON(res, HttpStatus::ok, {{"done", true}});
                                        }}}});
    task.listenResult = std::make_shared<Channel<Error>>(1);
    // serveAsync receives the same channel that Execute waits on, so the outcome of the real bind
    // decides whether running is reported.
    task.thread = std::thread(serveAsync, task.server, task.listenResult);
    server = task.server;
    return task;
  };
  handler.shutdown = [shutdownBegun](const std::shared_ptr<Server>& s,
                                     std::chrono::milliseconds timeout) {
    // Has to come before shutdownServer, which waits for requests in progress. In the other order
    // the handler would sit out its own 20 seconds, longer than the 8 seconds Execute allows.
    shutdownBegun->trySend(true);
    shutdownServer(s, timeout);
  };

  RequestQueue requests;
  StatusQueue statuses;
  // Execute blocks until it is stopped, so it gets its own thread while the test plays the service
  // manager and the client.
  std::future<ExecuteResult> execute =
      std::async(std::launch::async, [&] { return handler.Execute({}, requests, statuses); });
  // These receives also synchronize: once running has arrived, the listener is bound and the port
  // can be asked for.
  ASSERT_EQ(describe(*statuses.receive()), kStartPending);
  ASSERT_EQ(describe(*statuses.receive()), kRunning);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), boundPort(*server)});
  // The client blocks until its answer arrives, so it too runs aside, leaving this thread free to
  // send the stop in the meantime.
  std::future<http::response<http::string_body>> inFlight = std::async(std::launch::async, [&] {
    // The number 11 is Beast's notation for HTTP/1.1.
    http::request<http::string_body> req(http::verb::get, "/slow", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  });
  // Without this wait the stop could arrive before the request had reached its handler, and the
  // test would no longer cover a request in flight.
  handlerEntered->receive();
  requests.trySend(control(kControlStop));

  // A bound on the wait so that a lost answer fails the test instead of hanging the suite.
  if (inFlight.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A non-fatal failure, so that the lines below still run and unblock the reader. Returning
    // here would hang, because the destructor of a future from std::async waits for its task.
    ADD_FAILURE() << "the request in flight was neither answered nor closed";
    // With an error code argument the shutdown does not throw, even if the socket is already
    // disconnected.
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);  // wakes the reader
  }
  http::response<http::string_body> res;
  // get rethrows whatever the reader threw, such as a connection closed before the answer was
  // complete.
  try {
    res = inFlight.get();
  } catch (const std::exception& e) {
    FAIL() << "reading the answer failed: " << e.what();
  }
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"done\":true}\n");
  // Waits for Execute to return. The stop pending status was queued before that, so the receive
  // below finds it without blocking.
  EXPECT_EQ(execute.get().exitCode, 0u);
  EXPECT_EQ(describe(*statuses.receive()), kStopPending);
}

// ---- Service branch of the entry ---------------------------------------------------------------

// A dispatcher that runs the service main at once with a stop already queued.
class DispatchingPlatform : public FakePlatform {
 public:
  // Calls the service main directly on the calling thread, so the result is known when the
  // dispatcher returns. The handler's statuses stay in a local queue and are not examined.
  Error runServiceDispatcher(const std::string& name, ServiceMain main) override {
    record("runServiceDispatcher " + name);
    RequestQueue requests;
    requests.trySend(control(kControlStop));
    StatusQueue statuses;
    // Read before the service main is called, so it proves that the entry code had set the flag by
    // then and not during Execute.
    sawRunningAsService = runningAsService.load();
    exitCode = main({name}, requests, statuses).exitCode;
    return {};
  }
  bool sawRunningAsService = false;
  // Empty as long as the service main has not run, which is how the standalone tests know that the
  // dispatcher was left alone.
  std::optional<uint32_t> exitCode;
};

class ServiceModeEntryTest : public ::testing::Test {
 protected:
  ServiceModeEntryTest() {
    // The outcome of the bind is queued in advance. The channel holds exactly one, enough for the
    // single Execute in a test, and every test builds a new fixture.
    auto bound = std::make_shared<Channel<Error>>(1);
    bound->trySend(Error());
    handler.startServing = [bound](Platform&) {
      ServingTask task;
      task.listenResult = bound;
      return task;
    };
    handler.shutdown = [](const std::shared_ptr<Server>&, std::chrono::milliseconds) {};
  }
  // The flag outlives the fixture, so it is cleared here to keep one test from affecting the next.
  ~ServiceModeEntryTest() override { runningAsService = false; }

  DispatchingPlatform fake;
  qelServiceHandler handler{fake};
};

TEST_F(ServiceModeEntryTest, NotStartedBySCMGoesStandalone) {
  // An empty result tells the caller to go on as a standalone program; a number would be the exit
  // code of a finished service run.
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), std::nullopt);
  EXPECT_FALSE(runningAsService);
  EXPECT_FALSE(fake.exitCode.has_value());
  EXPECT_TRUE(logMessages(fake).empty());
}

TEST_F(ServiceModeEntryTest, FailedTestIsLoggedAndTreatedAsNo) {
  // A failed check must not keep the program from starting: the error goes to the log and the
  // result is the same as for "not started by the service manager".
  fake.startedBySCM = Result<bool>(Error::System(5, "Access is denied."));
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), std::nullopt);
  EXPECT_FALSE(runningAsService);
  EXPECT_FALSE(fake.exitCode.has_value());
  EXPECT_EQ(logMessages(fake), std::vector<std::string>{"service check failed: Access is denied."});
}

TEST_F(ServiceModeEntryTest, StartedBySCMRunsTheHandlerUnderTheDispatcher) {
  fake.startedBySCM = Result<bool>(true);
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), 0);
  EXPECT_TRUE(fake.called("runServiceDispatcher QELAssistantService"));
  EXPECT_TRUE(fake.sawRunningAsService);  // set before the dispatcher runs
  EXPECT_EQ(fake.exitCode, 0u);
  std::vector<std::string> log = logMessages(fake);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "started by SCM, entering service mode");
  // The last line comes from Execute, so the handler has really run through to its stop and was
  // not merely entered.
  EXPECT_EQ(log.back(), "service mode: stop requested");
}

TEST(ServiceModeEntryFailureTest, DispatcherFailureExitsWithOne) {
  FakePlatform fake;
  fake.startedBySCM = Result<bool>(true);
  fake.failures["runServiceDispatcher"] = 1063;
  qelServiceHandler handler{fake};
  EXPECT_EQ(runServiceModeIfStarted(fake, handler), 1);
  // There is no fixture here to clear the flag. The checks above are non-fatal, so this line is
  // reached even when one of them fails.
  runningAsService = false;
  EXPECT_EQ(logMessages(fake), (std::vector<std::string>{"started by SCM, entering service mode",
                                                         "service run failed: fake error 1063"}));
}

// ---- Installation -------------------------------------------------------------------------------

TEST(ServiceEscapeArgTest, OneCommandLineArgument) {
  struct Case {
    std::string arg, want;
  };
  // An argument is wrapped in quotes when it is empty or contains a space or tab. A quote inside
  // gets a backslash, and backslashes directly before a quote are doubled: in the last row the one
  // backslash becomes two and the quote adds a third. A trailing backslash is doubled for the same
  // reason, or it would escape the closing quote.
  const Case cases[] = {
      {"C:\\svc\\qel-assistant-service.exe", "C:\\svc\\qel-assistant-service.exe"},
      {"C:\\Program Files\\QEL\\a.exe", "\"C:\\Program Files\\QEL\\a.exe\""},
      {"C:\\tab\there\\a.exe", "\"C:\\tab\there\\a.exe\""},
      {"", "\"\""},
      // Backslashes matter only before a quote, including the closing one.
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(escapeCommandLineArg(c.arg), c.want);
  }
}

constexpr char kDescription[] =
    "柯贝泽配套的本地探测服务，监听本机回环地址 127.0.0.1:38247，供网页端检测和唤起主应用。";

class ServiceInstallTest : public ::testing::Test {
 protected:
  // Indexing creates an empty entry when install has registered nothing, so that case shows up as
  // failed comparisons on the fields.
  FakeService& service() { return fake.services[serviceName]; }
  FakePlatform fake;
};

TEST_F(ServiceInstallTest, CreatesFromAPathWithSpaces) {
  // The spaces force quoting of the stored path. Without quotes, Windows could take "C:\Program"
  // as the program and the rest as arguments.
  fake.exePath = "C:\\Program Files\\QEL Assistant\\qel-assistant-service.exe";
  Error err = serviceInstall(fake);
  ASSERT_FALSE(err) << err.message();

  const FakeService& s = service();
  // In the service manager's numbers this is a service in its own process (0x10), started
  // automatically (2), with normal error handling (1).
  EXPECT_EQ(s.config.serviceType, 0x10u);
  EXPECT_EQ(s.config.startType, 2u);
  EXPECT_EQ(s.config.errorControl, 1u);
  EXPECT_EQ(s.config.binaryPathName,
            "\"C:\\Program Files\\QEL Assistant\\qel-assistant-service.exe\"");
  EXPECT_EQ(s.config.loadOrderGroup, "");
  EXPECT_TRUE(s.config.dependencies.empty());
  EXPECT_EQ(s.config.serviceStartName, "");
  EXPECT_EQ(s.config.password, "");
  EXPECT_EQ(s.config.displayName, "柯贝泽服务");
  EXPECT_EQ(s.description, kDescription);
  EXPECT_TRUE(s.delayedAutoStart);
  EXPECT_EQ(s.sidType, 0u);
  // Fatal checks, because the loop below indexes three entries.
  ASSERT_TRUE(s.failureActionsSet);
  ASSERT_EQ(s.failureActions.size(), 3u);
  // Milliseconds before the first, second and third restart: 30 seconds, 2 minutes, 1 minute.
  const uint32_t delays[] = {30000, 120000, 60000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.failureActions[i].type, 1u);
    EXPECT_EQ(s.failureActions[i].delayMs, delays[i]);
  }
  // The failure count is reset after 86400 seconds, which is one day.
  EXPECT_EQ(s.failureResetSeconds, 86400u);
  EXPECT_EQ(s.state, kServiceRunning);

  EXPECT_FALSE(calledWithPrefix(fake, "scmChangeConfig"));
  EXPECT_FALSE(calledWithPrefix(fake, "scmSetSidType"));  // SID type none is the default
  // The settings are complete before the start, so the service does not run without its restart
  // actions in place.
  EXPECT_LT(callIndex(fake, "scmSetDelayedAutoStart"), callIndex(fake, "scmSetFailureActions"));
  EXPECT_LT(callIndex(fake, "scmSetFailureActions"), callIndex(fake, "scmStartService"));
  // This line shows the plain path, whereas the line for an updated service shows the quoted form
  // that was stored.
  EXPECT_EQ(logMessages(fake),
            (std::vector<std::string>{"service QELAssistantService created, binPath=C:\\Program "
                                      "Files\\QEL Assistant\\qel-assistant-service.exe",
                                      "service QELAssistantService started"}));
  // The start's own session closes inside the install's, each service first.
  EXPECT_EQ(closeCalls(fake), (std::vector<std::string>{"scmClose service", "scmClose manager",
                                                        "scmClose service", "scmClose manager"}));
  EXPECT_TRUE(fake.openHandles.empty());
}

TEST_F(ServiceInstallTest, UpdatesAnExistingServiceAndKeepsItsAccountAndFailureActions) {
  // The preset values are chosen to differ from what install writes, so each field shows whether
  // it was overwritten or kept.
  FakeService existing = installedService(kServiceRunning);
  existing.config.loadOrderGroup = "Group";
  existing.config.dependencies = {"Tcpip"};
  existing.config.serviceStartName = ".\\svcuser";
  existing.config.password = "secret";
  existing.config.displayName = "old name";
  existing.config.startType = 3;
  existing.description = "old";
  existing.sidType = 1;
  // Set without failureActionsSet, which then stays false unless install itself writes failure
  // actions.
  existing.failureActions = {{0, 5}};
  fake.services[serviceName] = existing;

  Error err = serviceInstall(fake);
  ASSERT_FALSE(err) << err.message();

  const FakeService& s = service();
  EXPECT_TRUE(fake.called("scmChangeConfig \"C:\\svc\\qel-assistant-service.exe\""));
  EXPECT_EQ(s.config.binaryPathName, "\"C:\\svc\\qel-assistant-service.exe\"");
  EXPECT_EQ(s.config.serviceType, 0x10u);
  EXPECT_EQ(s.config.startType, 2u);
  EXPECT_EQ(s.config.errorControl, 1u);
  EXPECT_EQ(s.config.displayName, "柯贝泽服务");
  // Empty texts were passed as absent.
  EXPECT_EQ(s.config.loadOrderGroup, "Group");
  EXPECT_EQ(s.config.dependencies, std::vector<std::string>{"Tcpip"});
  EXPECT_EQ(s.config.serviceStartName, ".\\svcuser");
  EXPECT_EQ(s.config.password, "secret");
  // Unlike a create, an update has to write the SID type, because the existing service may carry
  // another value: here 1 becomes 0.
  EXPECT_EQ(s.sidType, 0u);
  EXPECT_TRUE(s.delayedAutoStart);
  EXPECT_EQ(s.description, kDescription);
  // The restart actions belong to a new registration only; whatever is configured on an existing
  // service is left as it is.
  EXPECT_FALSE(s.failureActionsSet);
  EXPECT_FALSE(fake.called("scmSetFailureActions"));
  EXPECT_FALSE(calledWithPrefix(fake, "scmCreateService"));
  // Already running: success without polling.
  EXPECT_EQ(fake.sleeps, 0);
  EXPECT_FALSE(fake.called("scmQueryStatus"));
  EXPECT_EQ(
      logMessages(fake),
      (std::vector<std::string>{
          "service QELAssistantService updated, binPath=\"C:\\svc\\qel-assistant-service.exe\"",
          "service QELAssistantService already running"}));
  EXPECT_EQ(closeCalls(fake), (std::vector<std::string>{"scmClose service", "scmClose manager",
                                                        "scmClose service", "scmClose manager"}));
}

TEST_F(ServiceInstallTest, FailedCreateFollowUpDeletesTheNewService) {
  // Both steps run after the service has been created, so a failure must take the half-configured
  // registration back.
  for (const char* followUp : {"scmSetDescription", "scmSetDelayedAutoStart"}) {
    SCOPED_TRACE(followUp);
    FakePlatform fake;
    fake.failures[followUp] = 50;
    Error err = serviceInstall(fake);
    EXPECT_EQ(err.message(), "创建服务失败: fake error 50");
    // The message gains a prefix, but the system code stays reachable through the wrapped cause.
    EXPECT_TRUE(err.hasCode(50));
    EXPECT_TRUE(fake.services[serviceName].deleted);
    // Deleting needs the open service handle, so it has to happen before the handle is closed.
    EXPECT_LT(callIndex(fake, "scmDeleteService"), callIndex(fake, "scmClose service"));
    EXPECT_FALSE(fake.called("scmSetFailureActions"));
    EXPECT_FALSE(fake.called("scmStartService"));
    EXPECT_TRUE(logMessages(fake).empty());
    EXPECT_EQ(closeCalls(fake), kSessionClosed);
  }
}

TEST_F(ServiceInstallTest, FailedCreateIsReportedWithItsCause) {
  // On Windows 1073 says that the service already exists, as when another installer registers it
  // in the meantime.
  fake.failures["scmCreateService"] = 1073;
  Error err = serviceInstall(fake);
  EXPECT_EQ(err.message(), "创建服务失败: fake error 1073");
  EXPECT_TRUE(err.hasCode(1073));
  // Nothing was created by this call, so there is nothing to roll back, and a delete could hit a
  // service that belongs to someone else.
  EXPECT_FALSE(fake.called("scmDeleteService"));
  EXPECT_EQ(closeCalls(fake), kManagerOnlyClosed);
}

TEST_F(ServiceInstallTest, FailureActionsFailureIsOnlyLogged) {
  fake.failures["scmSetFailureActions"] = 5;
  Error err = serviceInstall(fake);
  ASSERT_FALSE(err) << err.message();
  // The ignored failure is logged before the line that reports the creation, and the start still
  // follows.
  EXPECT_EQ(logMessages(fake),
            (std::vector<std::string>{
                "设置崩溃自动重启失败(忽略): fake error 5",
                "service QELAssistantService created, binPath=C:\\svc\\qel-assistant-service.exe",
                "service QELAssistantService started"}));
  EXPECT_FALSE(service().deleted);
}

TEST_F(ServiceInstallTest, FailedUpdateStopsBeforeStarting) {
  // The four configuration writes of an update. Failing each in turn shows that all of them are
  // checked and reported with the same prefix.
  for (const char* step :
       {"scmChangeConfig", "scmSetSidType", "scmSetDelayedAutoStart", "scmSetDescription"}) {
    SCOPED_TRACE(step);
    FakePlatform fake;
    fake.services[serviceName] = installedService(kServiceStopped);
    fake.failures[step] = 1072;
    Error err = serviceInstall(fake);
    EXPECT_EQ(err.message(), "更新已有服务配置失败: fake error 1072");
    EXPECT_TRUE(err.hasCode(1072));
    EXPECT_FALSE(fake.called("scmStartService"));
    // A failed create is rolled back, but a failed update must not delete a registration that
    // existed before.
    EXPECT_FALSE(fake.services[serviceName].deleted);
    EXPECT_TRUE(logMessages(fake).empty());
    EXPECT_EQ(closeCalls(fake), kSessionClosed);
  }
}

TEST_F(ServiceInstallTest, StartFailureIsTheInstallResult) {
  // The fake accepts the start but stays at start pending, so the polling runs out. Its sleeps are
  // only counted, and the ten seconds do not really pass.
  fake.stateAfterStart = kServiceStartPending;
  Error err = serviceInstall(fake);
  EXPECT_EQ(err.message(), "服务在 10s 内未进入 RUNNING 状态");
  EXPECT_FALSE(service().deleted);  // the registration stays
}

// ---- Connection failures ------------------------------------------------------------------------

TEST(ServiceCommandTest, EveryCommandReportsAFailedConnection) {
  struct Case {
    const char* name;
    // A plain function pointer has no room for default arguments, so serviceStop, which takes an
    // optional time limit, is wrapped in a lambda below.
    Error (*command)(Platform&);
  };
  const Case cases[] = {
      {"install", serviceInstall},
      {"start", serviceStart},
      {"stop", [](Platform& p) { return serviceStop(p); }},
      {"uninstall", serviceUninstall},
      {"status", serviceStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.scmAvailable = false;
    // A process that the stop and uninstall sweeps would match. It must survive, since without a
    // connection nothing is known about the service.
    fake.addProcess(77, kOwnImage);
    Error err = c.command(fake);
    EXPECT_EQ(err.message(), "连接服务管理器失败(需要管理员权限): Access is denied.");
    EXPECT_TRUE(err.hasCode(5));
    EXPECT_TRUE(closeCalls(fake).empty());
    EXPECT_TRUE(fake.terminated.empty());
    EXPECT_TRUE(fake.stdoutText.empty());
  }
}

// ---- Start --------------------------------------------------------------------------------------

// Answers "already running" wrapped by an adapter's own context.
class WrappedAlreadyRunningPlatform : public FakePlatform {
 public:
  // The service manager's code 1056 sits one level down here, so serviceStart has to search the
  // chain of causes instead of comparing the outer error.
  Error scmStartService(ScHandle) override {
    record("scmStartService");
    return errorf("StartServiceW: %w", Error::System(1056, "already running"));
  }
};

TEST(ServiceStartTest, AlreadyRunningIsSuccessWithoutPolling) {
  FakePlatform direct;
  direct.services[serviceName] = installedService(kServiceRunning);
  WrappedAlreadyRunningPlatform wrapped;
  wrapped.services[serviceName] = installedService(kServiceStopped);
  // The cast gives both list elements the same pointer type, which the braced list needs.
  for (FakePlatform* fake : {&direct, static_cast<FakePlatform*>(&wrapped)}) {
    SCOPED_TRACE(fake == &direct ? "direct" : "wrapped");
    Error err = serviceStart(*fake);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(logMessages(*fake),
              std::vector<std::string>{"service QELAssistantService already running"});
    EXPECT_FALSE(fake->called("scmQueryStatus"));
    EXPECT_EQ(fake->sleeps, 0);
    EXPECT_EQ(closeCalls(*fake), kSessionClosed);
  }
}

// Reports running from the given query on (1-based); start pending before.
class SlowStartPlatform : public FakePlatform {
 public:
  explicit SlowStartPlatform(int runningFromQuery) : runningFrom_(runningFromQuery) {}
  Result<ServiceStatus> scmQueryStatus(ScHandle) override {
    record("scmQueryStatus");
    ServiceStatus s;
    // The counter is raised before the comparison, so with 3 the first two queries answer start
    // pending and the third answers running.
    s.currentState = ++queries >= runningFrom_ ? kServiceRunning : kServiceStartPending;
    return s;
  }
  int queries = 0;

 private:
  int runningFrom_;
};

TEST(ServiceStartTest, PollsUntilRunning) {
  SlowStartPlatform fake(3);
  fake.services[serviceName] = installedService(kServiceStopped);
  Error err = serviceStart(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(fake.queries, 3);
  EXPECT_EQ(fake.sleeps, 2);  // the first query follows the start at once
  // Two sleeps of 100 ms lie between the three queries; there is none after the query that finds
  // the service running.
  EXPECT_EQ(fake.sleptMs, 200u);
  EXPECT_EQ(logMessages(fake), std::vector<std::string>{"service QELAssistantService started"});
}

TEST(ServiceStartTest, NeverRunningAfterOneHundredPolls) {
  // Would report running one query too late: the limit is 100 queries, and 100 sleeps of 100 ms
  // make up the 10 seconds named in the message.
  SlowStartPlatform fake(101);
  fake.services[serviceName] = installedService(kServiceStopped);
  Error err = serviceStart(fake);
  EXPECT_EQ(err.message(), "服务在 10s 内未进入 RUNNING 状态");
  // Running out of time is not a system error, so there is no cause to unwrap.
  EXPECT_FALSE(err.cause());
  EXPECT_EQ(fake.queries, 100);
  EXPECT_EQ(fake.sleptMs, 10000u);
  EXPECT_TRUE(logMessages(fake).empty());
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

TEST(ServiceStartTest, FailedQueriesCountAsNotRunning) {
  FakePlatform fake;
  fake.services[serviceName] = installedService(kServiceStopped);
  // Every query fails, yet the polling goes on to its limit and reports the time-out instead of
  // the query error. A single failed query therefore does not spoil a start.
  fake.failures["scmQueryStatus"] = 6;
  Error err = serviceStart(fake);
  EXPECT_EQ(err.message(), "服务在 10s 内未进入 RUNNING 状态");
  EXPECT_EQ(fake.sleeps, 100);
}

TEST(ServiceStartTest, NotInstalledAndStartFailures) {
  FakePlatform absent;
  Error err = serviceStart(absent);
  EXPECT_EQ(err.message(),
            "服务 QELAssistantService 未安装: The specified service does not exist as an installed "
            "service.");
  // Code 1060 must survive the wrapping, so a caller can still recognise a service that is not
  // installed.
  EXPECT_TRUE(err.hasCode(1060));
  EXPECT_EQ(closeCalls(absent), kManagerOnlyClosed);

  FakePlatform refused;
  refused.services[serviceName] = installedService(kServiceStopped);
  refused.failures["scmStartService"] = 1058;
  err = serviceStart(refused);
  EXPECT_EQ(err.message(), "启动服务失败: fake error 1058");
  EXPECT_TRUE(err.hasCode(1058));
  // A refused start is final, and polling for running would only waste the ten seconds.
  EXPECT_FALSE(refused.called("scmQueryStatus"));
  EXPECT_EQ(closeCalls(refused), kSessionClosed);
}

// ---- Stop ---------------------------------------------------------------------------------------

class ServiceStopTest : public ::testing::Test {
 protected:
  // The process list covers the matching rules of the sweep: the command's own process, which
  // shares the image name and must be spared, a plain match, a match in other letter case, and a
  // similar name that must not match.
  ServiceStopTest() {
    fake.addProcess(fake.pid, kOwnImage);  // this command process
    fake.addProcess(900, kOwnImage);       // the service
    fake.addProcess(901, "QEL-ASSISTANT-SERVICE.EXE");
    fake.addProcess(902, "qel-assistant.exe");
  }
  FakePlatform fake;
};

TEST_F(ServiceStopTest, StoppedServiceNeedsNothing) {
  fake.services[serviceName] = installedService(kServiceStopped);
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  // Stopping is idempotent: for a service that is already stopped, no control is sent and no line
  // is logged.
  EXPECT_FALSE(fake.called("scmControlService 1"));
  EXPECT_TRUE(logMessages(fake).empty());
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

TEST_F(ServiceStopTest, AbsentServiceNeedsNothing) {
  // Unlike a start, a stop accepts a missing service as success. The matching processes are left
  // running, whereas uninstall would terminate them.
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(logMessages(fake),
            std::vector<std::string>{"service QELAssistantService not installed, nothing to stop"});
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_EQ(closeCalls(fake), kManagerOnlyClosed);
}

TEST_F(ServiceStopTest, RunningServiceStops) {
  fake.services[serviceName] = installedService(kServiceRunning);
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(logMessages(fake), std::vector<std::string>{"service QELAssistantService stopped"});
  // The fake reaches the stopped state with the control itself, so the first query already sees it
  // and no wait is needed.
  EXPECT_EQ(fake.sleeps, 0);
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

TEST_F(ServiceStopTest, ServiceIgnoringTheControlIsSwept) {
  fake.services[serviceName] = installedService(kServiceRunning);
  // The control succeeds but the service stays at stop pending, which forces the full wait and
  // then the sweep.
  fake.stateAfterStop = kServiceStopPending;
  // A process that refuses to be terminated neither fails the stop nor leaves a log line.
  fake.unterminable.insert(901);
  Error err = serviceStop(fake);
  EXPECT_FALSE(err) << err.message();
  // A hundred polls of 100 ms, the ten seconds named in the log line.
  EXPECT_EQ(fake.sleeps, 100);
  EXPECT_EQ(fake.terminated, std::vector<uint32_t>{900});  // never itself; 901 refused silently
  // 4242 is the command's own process id in the fake, and the second number is the exit code
  // passed along.
  EXPECT_FALSE(fake.called("terminateProcess 4242 1"));
  EXPECT_FALSE(fake.called("terminateProcess 902 1"));
  EXPECT_EQ(logMessages(fake),
            (std::vector<std::string>{
                "service QELAssistantService: not stopped in 10s, kill processes",
                "terminated leftover process pid=900 (qel-assistant-service.exe)"}));
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

// A stop control that does not return until the test releases it. serviceStop abandons the
// control thread, so the platform it uses must outlive it: the test's instance is never destroyed,
// as the product's platform lives for its whole process.
template <class T>
T& neverDestroyed() {
  static auto* kept = new std::vector<void*>;  // keeps them reachable for leak checkers
  T* object = new T;
  kept->push_back(object);
  return *object;
}

class HangingControlPlatform : public FakePlatform {
 public:
  Error scmControlService(ScHandle h, uint32_t controlCode) override {
    // Blocks the control thread until the test calls release, standing in for a service that does
    // not respond to the control.
    release_.receive();
    Error err = FakePlatform::scmControlService(h, controlCode);
    // Recorded after the base call, to give the test a mark for proving that no handle was closed
    // while the control was still running.
    record("control returned");
    return err;
  }
  void scmCloseHandle(ScHandle h) override {
    // The close is recorded before the signal is sent, so a test woken by it finds the call in the
    // list.
    FakePlatform::scmCloseHandle(h);
    // Handle 1 is the manager. It is closed after the service handle, so this one signal stands
    // for both.
    if (h == 1) managerClosed_.trySend(true);
  }
  void release() { release_.trySend(true); }
  // Bounded, so that handles left open fail the test instead of hanging it.
  bool waitForManagerClosed() {
    return managerClosed_.receiveFor(std::chrono::seconds(30)).has_value();
  }

 private:
  // Capacity 1 keeps a signal that is sent before the other side waits for it.
  Channel<bool> release_{1};
  Channel<bool> managerClosed_{1};
};

TEST(ServiceStopHungControlTest, AbandonedAndItsHandlesClosedWhenItReturns) {
  HangingControlPlatform& fake = neverDestroyed<HangingControlPlatform>();
  fake.services[serviceName] = installedService(kServiceRunning);
  fake.addProcess(fake.pid, kOwnImage);
  fake.addProcess(900, kOwnImage);

  // The short limit makes serviceStop give up while the control is still blocked. The stop then
  // counts as successful, because the sweep has ended the process.
  Error err = serviceStop(fake, std::chrono::milliseconds(1));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(logMessages(fake),
            (std::vector<std::string>{
                "service QELAssistantService: stop control timed out, kill processes",
                "terminated leftover process pid=900 (qel-assistant-service.exe)"}));
  EXPECT_EQ(fake.terminated, std::vector<uint32_t>{900});
  // The control may still be using the service handle: nothing is closed yet.
  EXPECT_TRUE(closeCalls(fake).empty());

  // From here on the abandoned control thread is responsible for the handles: it returns from the
  // control and then closes the service and the manager.
  fake.release();
  ASSERT_TRUE(fake.waitForManagerClosed());
  EXPECT_LT(callIndex(fake, "control returned"), callIndex(fake, "scmClose service"));
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

// ---- Uninstall ----------------------------------------------------------------------------------

class ServiceUninstallTest : public ServiceStopTest {};

TEST_F(ServiceUninstallTest, RunningServiceIsDeletedAndSwept) {
  fake.services[serviceName] = installedService(kServiceRunning);
  Error err = serviceUninstall(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(fake.services[serviceName].deleted);
  // Uninstall sends no stop control. It deletes the registration and then ends the running copies
  // by terminating them.
  EXPECT_FALSE(fake.called("scmControlService 1"));
  // Includes 901, whose image name is in capitals, so names are compared without regard to case.
  EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{900, 901}));
  EXPECT_EQ(logMessages(fake),
            (std::vector<std::string>{
                "service QELAssistantService deleted",
                "terminated leftover process pid=900 (qel-assistant-service.exe)",
                "terminated leftover process pid=901 (qel-assistant-service.exe)"}));
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

TEST_F(ServiceUninstallTest, AbsentServiceStillSweepsStandaloneCopies) {
  // A missing registration is no error here, and the sweep still runs because copies may have been
  // started without the service manager.
  Error err = serviceUninstall(fake);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(fake.terminated, (std::vector<uint32_t>{900, 901}));
  EXPECT_FALSE(fake.called("terminateProcess 4242 1"));
  std::vector<std::string> log = logMessages(fake);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "service QELAssistantService not installed");
  EXPECT_EQ(closeCalls(fake), kManagerOnlyClosed);
}

TEST_F(ServiceUninstallTest, FailedDeleteSweepsNothing) {
  fake.services[serviceName] = installedService(kServiceRunning);
  // The service is still registered after this failure, so its process must be left running.
  fake.failures["scmDeleteService"] = 1072;
  Error err = serviceUninstall(fake);
  EXPECT_EQ(err.message(), "删除服务失败: fake error 1072");
  EXPECT_TRUE(err.hasCode(1072));
  EXPECT_TRUE(fake.terminated.empty());
  EXPECT_TRUE(logMessages(fake).empty());
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

TEST(ServiceSweepTest, WithoutAnExecutablePathNothingIsTerminated) {
  FakePlatform fake;
  fake.addProcess(900, kOwnImage);
  // The sweep takes the image name to look for from the program's own path. Without a path there
  // is no name to compare, and it must not fall back to a guess.
  fake.exePath = std::nullopt;
  killServiceProcesses(fake);
  EXPECT_TRUE(fake.terminated.empty());
}

// ---- Status -------------------------------------------------------------------------------------

TEST(ServiceStatusTest, PrintsTheStateOrNotInstalled) {
  struct Case {
    std::optional<uint32_t> state;  // nothing: not installed
    std::string out, log;
    std::vector<std::string> closes;
  };
  // Standard output carries just the bare state number or "not installed", while the log line also
  // names the service. A missing service is a valid answer, not an error.
  const Case cases[] = {
      {kServiceRunning, "state=4\n", "service QELAssistantService: state=4", kSessionClosed},
      {kServiceStopped, "state=1\n", "service QELAssistantService: state=1", kSessionClosed},
      {std::nullopt, "not installed\n", "service QELAssistantService: not installed",
       kManagerOnlyClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    FakePlatform fake;
    if (c.state) fake.services[serviceName] = installedService(*c.state);
    Error err = serviceStatus(fake);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(fake.stdoutText, c.out);
    EXPECT_TRUE(fake.stderrText.empty());
    EXPECT_EQ(logMessages(fake), std::vector<std::string>{c.log});
    EXPECT_EQ(closeCalls(fake), c.closes);
  }
}

TEST(ServiceStatusTest, QueryFailureIsAnsweredUnchanged) {
  FakePlatform fake;
  fake.services[serviceName] = installedService(kServiceRunning);
  fake.failures["scmQueryStatus"] = 6;
  Error err = serviceStatus(fake);
  // Status adds no prefix of its own, unlike the start and delete failures above.
  EXPECT_EQ(err.message(), "fake error 6");
  EXPECT_EQ(err.code(), 6u);
  // Nothing is printed on failure, so a reader of the output cannot take a missing answer for a
  // state.
  EXPECT_TRUE(fake.stdoutText.empty());
  EXPECT_TRUE(logMessages(fake).empty());
  EXPECT_EQ(closeCalls(fake), kSessionClosed);
}

}  // namespace
}  // namespace qel
