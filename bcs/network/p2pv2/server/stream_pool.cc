/*
 * Keeps one current stream per peer, keyed by base58 id, and opens one when a send finds none
 * usable. Get looks in the cache, then opens under a lock of that peer, and NewStream and
 * AddStream apply the limits before the receiver starts. A stream that is replaced, evicted or
 * deleted goes through Retire, which spares it while an exchange still uses it.
 */
#include "bcs/network/p2pv2/server/stream_pool.h"

#include <utility>

#include "bcs/network/p2pv2/host/errors.h"
#include "bcs/network/p2pv2/server/errors.h"
#include "kernel/network/context/context.h"

namespace qchain::p2pv2 {

StreamPool::StreamPool(StreamOwner* owner, PoolHooks hooks, const network::NetConf& conf,
                       std::shared_ptr<logs::Logger> log)
    : owner_(owner),
      hooks_(std::move(hooks)),
      log_(std::move(log)),
      max_stream_limit_(conf.max_stream_limits),
      timeout_(std::chrono::seconds(conf.timeout > 0 ? conf.timeout : 30)),
      streams_(conf.max_stream_limits,
               [this](const std::string&, const std::shared_ptr<Stream>& s) {
                 // At capacity 0 the entry evicted is the one being added: the caller holds
                 // it, so it is reset when that exchange is done.
                 Retire(s);
               }) {
  limit_.Init(conf.stream_ip_limit_size, log_);
}

// The order matters: while the stream is in use Retire returns false and the counted mark stays,
// so a later call can still free the address. Uncount is true once, so repeated calls free it only
// once.
void StreamPool::Retire(const std::shared_ptr<Stream>& s) {
  if (s->Retire() && s->Uncount()) limit_.DelStream(s->AddrText());
}

// The map holds weak pointers, so a lock lives only as long as a caller keeps the returned
// pointer. Callers arriving meanwhile get the same mutex.
std::shared_ptr<utils::Mutex> StreamPool::PeerLock(const std::string& peer) {
  utils::MutexLock l(&locks_mu_);
  auto& slot = open_locks_[peer];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<utils::Mutex>();
    slot = m;
  }
  // Past 1024 entries the expired ones are swept out. The entry just served survives because m
  // still holds it.
  if (open_locks_.size() > 1024) {
    for (auto it = open_locks_.begin(); it != open_locks_.end();) {
      it = it->second.expired() ? open_locks_.erase(it) : std::next(it);
    }
  }
  return m;
}

// The stream returned is already acquired, so the caller must Release it when its exchange is
// done.
Result<std::shared_ptr<Stream>> StreamPool::Get(const qcontext::QContext& ctx,
                                                const host::PeerID& peer) {
  const std::string key = peer.ToBase58();
  auto lookup = [&]() -> std::shared_ptr<Stream> {
    auto s = streams_.Get(key);
    if (!s) return nullptr;
    // Validity is tested again after Acquire because the stream may have been reset in between.
    if ((*s)->Valid() && (*s)->Acquire()) {
      if ((*s)->Valid()) return *s;
      (*s)->Release();
    }
    if ((*s)->Valid()) return nullptr;  // retired just now: a new one is opened
    DelStream(*s);
    ctx.GetLog()->Warn("stream not valid, create new stream", "peerId", key);
    return nullptr;
  };
  if (auto s = lookup()) return s;
  auto lock = PeerLock(key);
  utils::MutexLock l(lock.get());
  // Another caller may have opened the stream while this one waited for the lock; without this
  // second look each would open its own.
  if (auto s = lookup()) return s;
  auto hs = hooks_.open(peer, host::DeadlineAfter(timeout_));
  if (!hs.ok()) {
    if (hs.status().Is(host::kErrDialSelf)) {
      ctx.GetLog()->Info("new net stream error", "peerId", key, "error", hs.status().message());
    } else {
      ctx.GetLog()->Warn("new net stream error", "peerId", key, "error", hs.status().message());
    }
    return kErrNewStream;
  }
  QC_ASSIGN_OR_RETURN(std::shared_ptr<Stream> s, NewStream(ctx, *std::move(hs), true));
  // Started only once the stream is in the pool, so that an end of reading right away finds the
  // entry to remove.
  hooks_.start_receiver(s);
  return s;
}

Result<std::shared_ptr<Stream>> StreamPool::NewStream(const qcontext::QContext& ctx,
                                                      std::shared_ptr<host::Stream> hs,
                                                      bool acquire) {
  auto s = std::make_shared<Stream>(owner_, std::move(hs), owner_->NetContext()->P2PConf(), log_);
  if (acquire) (void)s->Acquire();  // before the pool could retire it
  if (Status st = AddStream(ctx, s); !st.ok()) {
    s->Reset();
    hooks_.remove_peer(s->PeerID());
    ctx.GetLog()->Warn("New stream is deleted", "error", st.message());
    return kErrNewStream;
  }
  return s;
}

Status StreamPool::AddStream(const qcontext::QContext& ctx, const std::shared_ptr<Stream>& s) {
  const std::string& addr = s->AddrText();
  const std::string& key = s->PeerBase58();
  // A pool exactly at its limit still passes: the cache has the same capacity, so the new stream
  // pushes out another entry.
  bool over = static_cast<int64_t>(streams_.Len()) > static_cast<int64_t>(max_stream_limit_);
  if (over || !limit_.AddStream(addr, key)) {
    ctx.GetLog()->Warn("add stream limit error", "peerID", key, "multiAddr", addr, "error",
                       "over limit");
    return kErrStreamPoolFull;
  }
  // Marked before the cache can hand the stream to others, since a Retire that found no mark would
  // leave the address counted.
  s->MarkCounted();
  std::shared_ptr<Stream> old;
  {
    utils::MutexLock l(&cache_mu_);
    if (auto cur = streams_.Get(key); cur && *cur != s) old = *cur;
    streams_.Add(key, s);
  }
  if (old) {
    ctx.GetLog()->Warn("replace stream", "peerID", key, "multiAddr", addr);
    // Done outside cache_mu_, since ending a stream may wait for a write in progress.
    Retire(old);
  }
  return Status::OK();
}

void StreamPool::DelStream(const std::shared_ptr<Stream>& s) {
  {
    utils::MutexLock l(&cache_mu_);
    // Compares the stream itself, not just the peer, so the late end of a replaced stream does not
    // remove its successor. Retire follows in either case.
    if (auto cur = streams_.Get(s->PeerBase58()); cur && *cur == s) streams_.Del(s->PeerBase58());
  }
  Retire(s);
}

bool StreamPool::Holds(const std::shared_ptr<Stream>& s) {
  auto cur = streams_.Get(s->PeerBase58());
  return cur && *cur == s;
}

}  // namespace qchain::p2pv2
