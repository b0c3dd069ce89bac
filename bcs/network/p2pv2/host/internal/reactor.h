// The host's readers: a fixed number of epoll loops, each on a thread of its own, that read every
// upgraded connection and flush what its writers queued. A connection belongs to one loop, so
// its watcher is called from one thread at a time.
//
//   Reactor r("p2p-io", 2);
//   auto reg = r.Add(fd, watcher);   // level-triggered reads from then on
//   r.Remove(*reg);           // before the descriptor closes
//
// Thread model: Add and Remove from any thread; Stop (and destruction) from the owner's thread,
// never from a watcher. A watcher is called through a weak pointer: once it is gone, or removed,
// it is not called again (a call already started may still finish).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/host/errors.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::p2pv2::host {

class Reactor {
 public:
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // The socket is readable (or ended). True when more can be read without a new event (the
    // watcher stopped at its share of the loop's time, or holds decoded bytes): it is called
    // again after the loop's other ready connections.
    virtual bool OnReadable() = 0;
    // The socket takes writes again.
    virtual void OnWritable() = 0;
  };

  struct Registration {
    int fd = -1;
    int epoll_fd = -1;
    uint64_t token = 0;
    size_t loop = 0;
  };

  Reactor(std::string name, size_t loops);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Watches `fd` for reads on the next loop in turn. The registration's epoll descriptor and
  // token let the socket ask for write events itself (EPOLL_CTL_MOD with the same token);
  // `ready` gets them before the first event can come.
  Result<Registration> Add(int fd, std::weak_ptr<Watcher> w,
                           const std::function<void(const Registration&)>& ready);
  void Remove(const Registration& r);
  // Ends and joins the loops; later Adds fail. Idempotent.
  void Stop();
  size_t loops() const { return loops_.size(); }

 private:
  struct Loop {
    int epfd = -1;
    int wake = -1;  // eventfd: Stop
    utils::Mutex mu;
    std::map<uint64_t, std::weak_ptr<Watcher>> watchers GUARDED_BY(mu);
    workpool::Thread thread;
  };
  void Run(Loop& l);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<uint64_t> next_token_{1};
  std::atomic<size_t> next_loop_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace qchain::p2pv2::host
