// For tests: a TCP relay between two hosts that can corrupt the bytes it forwards.
#pragma once

#include <atomic>
#include <thread>

#include "bcs/network/p2pv2/host/conn.h"

namespace qchain::p2pv2::host {

// Forwards one connection's bytes both ways; when `tamper_up` (`tamper_down`) is set, flips one
// bit of the next chunk towards the listener (the dialler).
class Proxy {
 public:
  explicit Proxy(Multiaddr target) : target_(std::move(target)) {
    listener_ = std::move(TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"))).value();
    accept_ = std::thread([this] {
      auto in = listener_->Accept();
      if (!in.ok()) return;
      auto out = DialTcp(target_, DeadlineAfter(std::chrono::seconds(5)));
      if (!out.ok()) return;
      in_ = std::move(*in);
      out_ = std::move(*out);
      up_ = std::thread([this] { Pump(*in_, *out_, true); });
      Pump(*out_, *in_, false);
      up_.join();
    });
  }
  ~Proxy() {
    listener_->Close();
    if (in_) in_->Close();
    if (out_) out_->Close();
    accept_.join();
  }
  Multiaddr addr() const { return listener_->LocalAddr(); }
  std::atomic<bool> tamper_up{false}, tamper_down{false};

 private:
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
  Multiaddr target_;
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<Conn> in_, out_;
  std::thread accept_, up_;
};

}  // namespace qchain::p2pv2::host
