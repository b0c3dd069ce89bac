/*
 * Runs epoll threads that hand socket events to watchers. Add picks a loop, files the watcher in
 * that loop's map under a fresh token and gives epoll the same token; Run gets the token back with
 * each event and looks the watcher up, so late events of a removed registration find nothing. Stop
 * sets a flag shared by the loops, then wakes them through their eventfds and joins them.
 */
#include "bcs/network/p2pv2/host/internal/reactor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qchain::p2pv2::host {

namespace {
// Token of a loop's own wake-up descriptor.
constexpr uint64_t kWakeToken = 0;
}  // namespace

Reactor::Reactor(std::string name, size_t loops) {
  loops = std::max<size_t>(loops, 1);
  for (size_t i = 0; i < loops; ++i) {
    auto l = std::make_unique<Loop>();
    l->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A loop whose epoll descriptor failed stays in loops_: its Run returns at the first
    // epoll_wait error, and Add answers kErrIO when its turn comes.
    if (l->epfd >= 0 && l->wake >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeToken;
      (void)::epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->wake, &ev);
    }
    loops_.push_back(std::move(l));
  }
  for (auto& l : loops_) {
    Loop* lp = l.get();
    l->thread = workpool::Thread(name, [this, lp] { Run(*lp); });
  }
}

Reactor::~Reactor() {
  // The threads must be joined before the descriptors they wait on are closed.
  Stop();
  for (auto& l : loops_) {
    if (l->epfd >= 0) ::close(l->epfd);
    if (l->wake >= 0) ::close(l->wake);
  }
}

void Reactor::Stop() {
  // Set before the wake-up writes, so that a woken loop sees the flag and returns.
  if (stopped_.exchange(true)) return;
  for (auto& l : loops_) {
    uint64_t one = 1;
    if (l->wake >= 0) (void)!::write(l->wake, &one, sizeof one);
  }
  for (auto& l : loops_) l->thread.Join();
}

Result<Reactor::Registration> Reactor::Add(
    int fd, std::weak_ptr<Watcher> w, const std::function<void(const Registration&)>& ready) {
  if (stopped_.load()) return Status(kErrClosed);
  size_t i = next_loop_.fetch_add(1) % loops_.size();
  Loop& l = *loops_[i];
  if (l.epfd < 0) return Status::Error(kErrIO, "epoll unavailable");
  // Tokens count up from 1, so none equals kWakeToken, and a descriptor number used again gets a
  // new token.
  Registration r{fd, l.epfd, next_token_.fetch_add(1), i};
  {
    utils::MutexLock g(&l.mu);
    l.watchers.emplace(r.token, std::move(w));
  }
  if (ready) ready(r);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = r.token;
  if (::epoll_ctl(l.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Built before the lock is taken, while errno is still that of epoll_ctl.
    Status st = Status::Error(kErrIO, std::string("epoll_ctl: ") + std::strerror(errno));
    utils::MutexLock g(&l.mu);
    l.watchers.erase(r.token);
    return st;
  }
  return r;
}

void Reactor::Remove(const Registration& r) {
  if (r.loop >= loops_.size()) return;
  Loop& l = *loops_[r.loop];
  (void)::epoll_ctl(l.epfd, EPOLL_CTL_DEL, r.fd, nullptr);
  utils::MutexLock g(&l.mu);
  l.watchers.erase(r.token);
}

void Reactor::Run(Loop& l) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  // Watchers with more to read than their share: called again after the ready ones.
  std::vector<std::weak_ptr<Watcher>> again, next;
  std::vector<const Watcher*> queued;  // of `next`, so that a watcher is in it once
  auto keep = [&](const std::shared_ptr<Watcher>& w) {
    if (std::find(queued.begin(), queued.end(), w.get()) != queued.end()) return;
    queued.push_back(w.get());
    next.push_back(w);
  };
  for (;;) {
    // With watchers left in `again` the wait only polls; otherwise it sleeps. After EINTR n is -1
    // and the event pass is skipped.
    int n = ::epoll_wait(l.epfd, events, kBatch, again.empty() ? -1 : 0);
    if (n < 0 && errno != EINTR) return;
    if (stopped_.load()) return;
    for (int i = 0; i < n; ++i) {
      // A copy: epoll_event is packed, its token not aligned for a reference.
      const uint64_t token = events[i].data.u64;
      if (token == kWakeToken) continue;
      std::shared_ptr<Watcher> w;
      {
        // Held for the lookup only: the watcher runs unlocked, so it can call Remove, and the
        // shared pointer keeps it alive meanwhile.
        utils::MutexLock g(&l.mu);
        auto it = l.watchers.find(token);
        if (it != l.watchers.end()) w = it->second.lock();
      }
      if (w == nullptr) continue;
      if ((events[i].events & EPOLLOUT) != 0) w->OnWritable();
      if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
          w->OnReadable()) {
        keep(w);
      }
    }
    // A watcher may be called in both passes of a round; keep() still queues it once.
    for (auto& weak : again) {
      std::shared_ptr<Watcher> w = weak.lock();
      if (w != nullptr && w->OnReadable()) keep(w);
    }
    again.swap(next);
    next.clear();
    queued.clear();
  }
}

}  // namespace qchain::p2pv2::host
