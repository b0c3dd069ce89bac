// Processes of the end-to-end benchmarks: node programs spawned and stopped, their CPU and
// memory read from /proc, and the client process that posts prepared transfers over gRPC or the
// HTTP/JSON gateway, timing each submission.
#pragma once

#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/pb/qchain.grpc.pb.h"

extern char** environ;

namespace qchain::bench {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline void WriteRecords(const std::string& path, const std::vector<std::string>& recs) {
  std::ofstream f(path, std::ios::binary);
  for (const std::string& r : recs) {
    const uint32_t n = static_cast<uint32_t>(r.size());
    f.write(reinterpret_cast<const char*>(&n), sizeof n);
    f.write(r.data(), n);
  }
}

inline std::vector<std::string> ReadRecords(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::string> out;
  uint32_t n = 0;
  while (f.read(reinterpret_cast<char*>(&n), sizeof n)) {
    std::string r(n, '\0');
    if (!f.read(r.data(), n)) break;
    out.push_back(std::move(r));
  }
  return out;
}

inline double CpuSeconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The first failed post of the process on its stderr, so that a run that fails says why.
inline void ReportFailure(const grpc::Status& status, const pb::CommonReply& reply) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  std::fprintf(stderr, "a post failed: status %d \"%s\", reply error %d\n",
               static_cast<int>(status.error_code()), status.error_message().c_str(),
               static_cast<int>(reply.header().error()));
}

inline std::atomic<int64_t>& PoolFullRetries() {
  static std::atomic<int64_t> n{0};
  return n;
}

// A post the node refused because its pool holds as many unconfirmed transactions as it takes:
// a client sends it again once the next block has made room, as a real one would.
inline bool PoolFull(const std::string& error_message) {
  // Either of the pool's two texts: "Mempool is full", "The tx mempool is full".
  return error_message.find("empool is full") != std::string::npos;
}

// The pause before a post the pool refused is sent again.
inline constexpr std::chrono::milliseconds kResendPause{20};

// Called on each answer: true if it was a full pool's, so that it is to be sent again after
// the pause (counted for the run's report).
inline bool CountResend(const std::string& error_message) {
  if (!PoolFull(error_message)) return false;
  ++PoolFullRetries();
  return true;
}

// The same, waiting out the pause on the calling thread.
inline bool WaitToResend(const std::string& error_message) {
  if (!CountResend(error_message)) return false;
  std::this_thread::sleep_for(kResendPause);
  return true;
}

// Posts the PostTx requests recs[i] for i = next++ over each of `channels`, keeping up to
// `window` of them in flight on each, all from the calling thread; each one's submission time
// and outcome go to sent[i] and ok[i]. The requests go out as the bytes they were prepared as,
// so the client does not parse and encode each one again; the node gets the same bytes as from
// the method's own stub. A post the pool refused is sent again on its connection after the
// pause, still counted in flight there; as a client that waits out the pause, the connection
// sends nothing new until the posts it had refused are sent again, one pause each.
inline void PostWindowed(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                         const std::vector<std::string>& recs, std::atomic<size_t>& next,
                         int window, std::vector<int64_t>& sent, std::vector<char>& ok) {
  static const std::string kMethod = "/pb.Qchain/PostTx";
  // A call's answer, or (`pause` set) the end of the pause before a post is sent again.
  struct Call {
    size_t i = 0;
    size_t conn = 0;
    std::unique_ptr<grpc::Alarm> pause;
    grpc::ClientContext ctx;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  };
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (const auto& ch : channels) stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  grpc::CompletionQueue cq;
  std::vector<int> busy(channels.size(), 0);
  std::vector<std::deque<size_t>> refused(channels.size());  // to send again, in turn
  int in_flight = 0;
  // A post sent again keeps its first submission time.
  auto send = [&](size_t conn, size_t i, bool again) {
    // recs outlives every call, so its bytes are lent to the call, not copied.
    grpc::Slice slice(recs[i].data(), recs[i].size(), grpc::Slice::STATIC_SLICE);
    const grpc::ByteBuffer req(&slice, 1);
    auto* c = new Call;
    c->i = i;
    c->conn = conn;
    c->ctx.set_wait_for_ready(true);  // a connection being made is waited for, not failed
    if (!again) sent[i] = NowNs();
    c->reader = stubs[conn]->PrepareUnaryCall(&c->ctx, kMethod, req, &cq);
    c->reader->StartCall();
    c->reader->Finish(&c->reply, &c->status, c);
  };
  bool more = true;
  auto pause = [&](size_t conn) {
    auto* wait = new Call;
    wait->conn = conn;
    wait->pause = std::make_unique<grpc::Alarm>();
    wait->pause->Set(&cq, std::chrono::system_clock::now() + kResendPause, wait);
  };
  auto fill = [&](size_t conn) {
    while (more && refused[conn].empty() && busy[conn] < window) {
      const size_t i = next++;
      if (i >= recs.size()) {
        more = false;
        break;
      }
      ++busy[conn];
      ++in_flight;
      send(conn, i, false);
    }
  };
  for (size_t conn = 0; conn < channels.size(); ++conn) fill(conn);
  void* tag = nullptr;
  bool got = false;
  pb::CommonReply reply;
  while (in_flight > 0 && cq.Next(&tag, &got)) {
    std::unique_ptr<Call> c(static_cast<Call*>(tag));
    std::deque<size_t>& again = refused[c->conn];
    if (c->pause) {
      send(c->conn, again.front(), true);
      again.pop_front();
      if (!again.empty()) {
        pause(c->conn);
      } else {
        fill(c->conn);
      }
      continue;
    }
    if (got && CountResend(c->status.error_message())) {
      again.push_back(c->i);
      if (again.size() == 1) pause(c->conn);
      continue;
    }
    --busy[c->conn];
    --in_flight;
    reply.Clear();
    const bool parsed =
        got && c->status.ok() &&
        grpc::SerializationTraits<pb::CommonReply>::Deserialize(&c->reply, &reply).ok();
    ok[c->i] = parsed && reply.header().error() == pb::SUCCESS;
    if (!ok[c->i]) ReportFailure(c->status, reply);
    fill(c->conn);
  }
}

// The client process: `<bench> --client <grpc|gw> <port> <conns> <in> <out> [window]` posts
// the length-prefixed requests of <in> (PostTx requests, or gateway bodies with "gw") over
// <conns> connections and writes each one's submission time and outcome to <out>, then its CPU.
// Over gRPC each connection keeps up to `window` posts in flight, all driven by one thread (an
// asynchronous client); with a window of 1 (the default) and over the gateway each connection
// has a thread of its own that posts one at a time.
inline int PostClientMain(int argc, char** argv) {
  if (argc != 7 && argc != 8) return 2;
  // As in the node: the system's Abseil would check the order of every lock gRPC takes for
  // deadlocks, in a graph under one global lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const bool gw = std::strcmp(argv[2], "gw") == 0;
  const int port = std::atoi(argv[3]);
  const int threads = std::atoi(argv[4]);
  const int window = argc == 8 ? std::max(1, std::atoi(argv[7])) : 1;
  const std::vector<std::string> recs = ReadRecords(argv[5]);
  std::vector<int64_t> sent(recs.size(), 0);
  std::vector<char> ok(recs.size(), 0);
  std::atomic<size_t> next{0};
  const std::string target = "127.0.0.1:" + std::to_string(port);
  // A channel per connection: one HTTP/2 connection each, as separate clients would have.
  auto connect = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  };
  std::vector<std::thread> workers;
  if (!gw && window > 1) {
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (int t = 0; t < threads; ++t) channels.push_back(connect());
    PostWindowed(channels, recs, next, window, sent, ok);
  }
  for (int t = 0; t < threads && (gw || window == 1); ++t) {
    workers.emplace_back([&] {
      std::unique_ptr<pb::Qchain::Stub> stub;
      std::unique_ptr<httplib::Client> http;
      if (gw) {
        http = std::make_unique<httplib::Client>("127.0.0.1", port);
        http->set_keep_alive(true);
        http->set_tcp_nodelay(true);
      } else {
        stub = pb::Qchain::NewStub(connect());
      }
      pb::TxStatus req;
      for (size_t i = next++; i < recs.size(); i = next++) {
        sent[i] = NowNs();
        if (gw) {
          auto res = http->Post("/v1/post_tx", recs[i], "application/json");
          while (res && WaitToResend(res->body)) {
            res = http->Post("/v1/post_tx", recs[i], "application/json");
          }
          ok[i] = res && res->status == 200 && res->body.find("\"error\"") == std::string::npos;
          if (!ok[i]) {
            ReportFailure(grpc::Status(grpc::StatusCode::UNKNOWN,
                                       res ? std::to_string(res->status) + " " + res->body
                                           : httplib::to_string(res.error())),
                          pb::CommonReply());
          }
        } else {
          if (!req.ParseFromString(recs[i])) continue;
          pb::CommonReply reply;
          grpc::Status status;
          do {
            reply.Clear();
            grpc::ClientContext ctx;
            ctx.set_wait_for_ready(true);
            status = stub->PostTx(&ctx, req, &reply);
          } while (WaitToResend(status.error_message()));
          ok[i] = status.ok() && reply.header().error() == pb::SUCCESS;
          if (!ok[i]) ReportFailure(status, reply);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  if (PoolFullRetries() > 0) {
    std::fprintf(stderr, "%lld posts sent again after the pool was full\n",
                 static_cast<long long>(PoolFullRetries().load()));
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::ofstream out(argv[6]);
  for (size_t i = 0; i < recs.size(); ++i) out << i << ' ' << sent[i] << ' ' << int(ok[i]) << '\n';
  out << "cpu " << CpuSeconds(u) << '\n';
  return 0;
}

inline std::string SelfDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
                   const std::string& cwd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The child keeps only its standard streams: a node that outlived its run would otherwise
  // hold what this process inherited, e.g. the benchmark lock taken by flock around it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Seconds of CPU (user and system) of a /proc stat file: a process's or a thread's.
inline double StatCpu(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    if (sp == std::string::npos) sp = s.size();
    fields.push_back(s.substr(at, sp - at));
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds of CPU the process has used (user and system), from /proc/<pid>/stat.
inline double ProcCpu(pid_t pid) { return StatCpu("/proc/" + std::to_string(pid) + "/stat"); }

// Seconds of CPU its live threads whose names begin with `name` have used.
inline double ThreadsCpu(pid_t pid, const std::string& name) {
  double cpu = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string c;
    if (std::getline(comm, c) && c.starts_with(name)) cpu += StatCpu(t.path() / "stat");
  }
  return cpu;
}

// A "VmRSS:"/"VmHWM:"/"Threads:" figure of /proc/<pid>/status (bytes for memory).
inline int64_t ProcStatus(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) {
      const int64_t v = std::atoll(line.c_str() + n);
      return line.find("kB") != std::string::npos ? v * 1024 : v;
    }
  }
  return 0;
}

}  // namespace qchain::bench
