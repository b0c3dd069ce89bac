// Per-IP admission of streams: each remote IP may have at most `limit` distinct remote
// addresses (IP and port) with admitted streams. More streams over one address (one connection)
// are admitted without counting, and the address is uncounted when its last stream leaves.
//
// An address text is the full remote multiaddress, "/ip4/10.0.0.5/tcp/47101"; its IP is the third
// of exactly five "/"-separated parts, so relayed and websocket addresses are refused.
// Safe from any thread; admission and removal are each one step under the mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2 {

class StreamLimit {
 public:
  // `ip_limit` is network.yaml streamIPLimitSize: above 0 it is the share per IP, else 1.
  void Init(int64_t ip_limit, std::shared_ptr<logs::Logger> log) EXCLUDES(mutex_);
  // Admits one more stream of `addr` from the peer (base58 id, for logs and GetStreams).
  bool AddStream(const std::string& addr, const std::string& peer_id) EXCLUDES(mutex_);
  // One stream of `addr` left; the address is uncounted with its last stream.
  void DelStream(const std::string& addr) EXCLUDES(mutex_);
  // "<address>/p2p/<peer id>" per admitted address.
  std::vector<std::string> GetStreams() const EXCLUDES(mutex_);

  int64_t limit() const { return limit_; }
  int64_t Count(const std::string& ip) const EXCLUDES(mutex_);

  // The IP part of an address text; empty (and a Warn) for anything but five parts.
  std::string IPOf(const std::string& addr) const;

 private:
  struct Entry {
    std::string peer_id;
    int64_t streams = 0;
  };
  int64_t limit_ = 1;
  std::shared_ptr<logs::Logger> log_;
  mutable utils::Mutex mutex_;
  std::map<std::string, Entry> streams_ GUARDED_BY(mutex_);
  std::map<std::string, int64_t> ip2cnt_ GUARDED_BY(mutex_);
};

}  // namespace qchain::p2pv2
