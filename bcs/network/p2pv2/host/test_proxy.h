// For tests: a TCP relay between two hosts that can corrupt the bytes it forwards.
#pragma once

#include <atomic>
#include <memory>

#include "bcs/network/p2pv2/host/conn.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::p2pv2::host {

// Forwards one connection's bytes both ways; when `tamper_up` (`tamper_down`) is set, flips one
// bit of the next chunk towards the listener (the dialler). Its threads end with it.
class Proxy {
 public:
  explicit Proxy(Multiaddr target) : target_(std::move(target)) {
    listener_ = std::move(TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"))).value();
    relay_ = workpool::Thread("test-proxy", [this] { Run(); });
  }
  ~Proxy() {
    listener_->Close();
    {
      utils::MutexLock l(&mu_);
      stopping_ = true;
      if (in_) in_->Close();
      if (out_) out_->Close();
    }
    relay_.Join();
  }
  Multiaddr addr() const { return listener_->LocalAddr(); }
  std::atomic<bool> tamper_up{false}, tamper_down{false};

 private:
  void Run() {
    auto in = listener_->Accept();
    if (!in.ok()) return;
    auto out = DialTcp(target_, DeadlineAfter(std::chrono::seconds(5)));
    if (!out.ok()) return;
    Conn *from_dialler = nullptr, *to_listener = nullptr;
    {
      utils::MutexLock l(&mu_);
      if (stopping_) return;
      in_ = std::move(*in);
      out_ = std::move(*out);
      from_dialler = in_.get();
      to_listener = out_.get();
    }
    // Both connections live until this thread is joined.
    workpool::Thread up("test-proxy-up", [=, this] { Pump(*from_dialler, *to_listener, true); });
    Pump(*to_listener, *from_dialler, false);
    up.Join();
  }

  void Pump(Conn& from, Conn& to, bool upstream) {
    char buf[4096];
    for (;;) {
      auto n = from.Read(buf, sizeof buf, kNoDeadline);
      if (!n.ok()) break;
      if ((upstream ? tamper_up : tamper_down).exchange(false)) buf[*n - 1] ^= 0x01;
      if (!to.Write(std::string_view(buf, *n), kNoDeadline).ok()) break;
    }
    from.Close();
    to.Close();
  }

  const Multiaddr target_;
  std::unique_ptr<TcpListener> listener_;
  utils::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Conn> in_ GUARDED_BY(mu_), out_ GUARDED_BY(mu_);
  workpool::Thread relay_;
};

}  // namespace qchain::p2pv2::host
