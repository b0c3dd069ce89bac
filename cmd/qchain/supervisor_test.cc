/*
 * Tests Supervise against fake halves that block until they are told to stop. FakeNode supplies
 * the four callbacks and writes each exit request and each end to one log. A helper thread sends a
 * real signal or ends one half, Supervise runs on the test's own thread, and the order of the log
 * is checked once it has returned. BlockStopSignals has to come before the helper thread starts,
 * because a new thread inherits the mask and an unblocked stop signal would kill the test process.
 */
#include "cmd/qchain/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/mutex.h"

namespace qchain::cmd {
namespace {

// Two halves that run until told to exit (or end by themselves when asked), recording the
// order of what happens.
class FakeNode {
 public:
  // The callbacks capture this, so the node must outlive the Supervise call that uses them.
  // Results and after_serv_end are read without the lock and must be set before the run starts.
  NodeHalves Halves() {
    NodeHalves h;
    h.engine_run = [this] {
      RunUntil(&engine_stop_, "engine ended");
      return engine_result;
    };
    h.engine_exit = [this] { Stop(&engine_stop_, "engine exit"); };
    h.serv_run = [this] {
      RunUntil(&serv_stop_, "services ended");
      if (after_serv_end) after_serv_end();
      return serv_result;
    };
    h.serv_exit = [this] { Stop(&serv_stop_, "services exit"); };
    return h;
  }
  void EndEngine() { Stop(&engine_stop_, ""); }
  void EndServices() { Stop(&serv_stop_, ""); }
  std::vector<std::string> Log() {
    utils::MutexLock l(&mu_);
    return log_;
  }
  // The first position of `what` in the log, or -1.
  int Pos(const std::string& what) {
    std::vector<std::string> log = Log();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i] == what) return static_cast<int>(i);
    }
    return -1;
  }
  std::function<void()> after_serv_end;
  Status engine_result, serv_result;

 private:
  // The flag stays set once raised, so a stop that comes before the run begins is not lost. The
  // end is logged under the same lock, which makes log positions a true order of events.
  void RunUntil(bool* stop, const char* what) {
    utils::MutexLock l(&mu_);
    while (!*stop) cv_.Wait();
    log_.push_back(what);
  }
  void Stop(bool* stop, const char* what) {
    utils::MutexLock l(&mu_);
    if (*what) log_.push_back(what);
    *stop = true;
    // Both halves wait on the one condition variable, so waking a single waiter could pick the
    // half whose flag is still false and leave the other asleep.
    cv_.SignalAll();
  }
  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  bool engine_stop_ = false, serv_stop_ = false;
  std::vector<std::string> log_;
};

TEST(SupervisorTest, EachStopSignalStopsServicesThenTheEngine) {
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signo);
    sigset_t set = BlockStopSignals();
    FakeNode node;
    // The signal may be sent before Supervise has made its descriptor; being blocked, it stays
    // pending and is read from there.
    std::thread stopper([signo] { kill(getpid(), signo); });
    EXPECT_TRUE(Supervise(node.Halves(), set).ok());
    stopper.join();
    // The engine is exited only after the services have ended.
    ASSERT_GE(node.Pos("services exit"), 0);
    ASSERT_GE(node.Pos("engine exit"), 0);
    EXPECT_LT(node.Pos("services exit"), node.Pos("services ended"));
    EXPECT_LT(node.Pos("services ended"), node.Pos("engine exit"));
    EXPECT_LT(node.Pos("engine exit"), node.Pos("engine ended"));
  }
}

TEST(SupervisorTest, EitherHalfEndingStopsTheOtherAndItsFailureIsReturned) {
  struct Case {
    const char* name;
    bool engine_first;
    const char* other_exit;  // what the supervisor must call
    const char* failure;     // what the half that ends returns; null: success
  } cases[] = {
      {"engine ends by itself", true, "services exit", nullptr},
      {"services end by themselves", false, "engine exit", nullptr},
      {"engine fails", true, "services exit", "cannot listen on the peer port"},
      {"services fail", false, "engine exit", "failed to listen: gRPC port"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sigset_t set = BlockStopSignals();
    FakeNode node;
    // Only the half that ends first gets a failure. The other returns success, so the message
    // checked below can come from nowhere else.
    if (tc.failure) (tc.engine_first ? node.engine_result : node.serv_result) =
        Status::Error(tc.failure);
    std::thread ender([&] { tc.engine_first ? node.EndEngine() : node.EndServices(); });
    Status st = Supervise(node.Halves(), set);
    ender.join();
    EXPECT_EQ(st.message(), tc.failure ? tc.failure : "");
    EXPECT_GE(node.Pos(tc.other_exit), 0);
    EXPECT_GE(node.Pos("engine ended"), 0);
    EXPECT_GE(node.Pos("services ended"), 0);
  }
}

TEST(SupervisorTest, SecondSignalDuringTheStopChangesNothing) {
  sigset_t set = BlockStopSignals();
  FakeNode node;
  // While the services are still ending, a second signal arrives.
  node.after_serv_end = [] { kill(getpid(), SIGTERM); };
  std::thread stopper([] { kill(getpid(), SIGINT); });
  EXPECT_TRUE(Supervise(node.Halves(), set).ok());
  stopper.join();
  EXPECT_LT(node.Pos("services ended"), node.Pos("engine exit"));
  EXPECT_GE(node.Pos("engine ended"), 0);
  // Drain a signal the supervisor may have left pending.
  const timespec zero{0, 0};
  // With a zero timeout sigtimedwait returns -1 as soon as nothing is pending, which ends the
  // loop. A signal left over would otherwise stop the next Supervise run in this process.
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

}  // namespace
}  // namespace qchain::cmd
