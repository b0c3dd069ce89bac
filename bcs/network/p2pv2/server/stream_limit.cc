/*
 * Counts remote addresses per IP and refuses a new address once its IP has used up its share.
 * streams_ holds the number of streams on each admitted address, and ip2cnt_ the number of those
 * addresses per IP; both change under one lock so that they agree. Each successful AddStream needs
 * one DelStream with the same address text.
 */
#include "bcs/network/p2pv2/server/stream_limit.h"

#include <utility>

namespace qchain::p2pv2 {

// Anything below 1 becomes 1. limit_ and log_ are set outside the mutex, so this must run before
// other threads use the object.
void StreamLimit::Init(int64_t ip_limit, std::shared_ptr<logs::Logger> log) {
  limit_ = ip_limit > 0 ? ip_limit : 1;
  log_ = std::move(log);
  utils::MutexLock l(&mutex_);
  streams_.clear();
  ip2cnt_.clear();
}

std::string StreamLimit::IPOf(const std::string& addr) const {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = addr.find('/', start);
    parts.push_back(addr.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5) {
    if (log_) log_->Warn("parseAddrStr failed, invalid addr ", "addr: ", "");
    return "";
  }
  return parts[2];
}

bool StreamLimit::AddStream(const std::string& addr, const std::string& peer_id) {
  std::string ip = IPOf(addr);
  utils::MutexLock l(&mutex_);
  auto it = streams_.find(addr);
  // Looked up before the share is checked, so another stream on a known address gets in even when
  // its IP is full.
  if (it != streams_.end()) {
    if (log_) {
      log_->Trace("StreamLimit AddStream already exists", "addrStr", addr, "peerID", peer_id);
    }
    ++it->second.streams;
    return true;
  }
  if (ip.empty()) {
    if (log_) {
      log_->Warn("StreamLimit AddStream failed, stream is invalid ", "addrStr ", addr, "peerID ",
                 peer_id);
    }
    return false;
  }
  int64_t& count = ip2cnt_[ip];
  if (count >= limit_) {
    if (count == 0) ip2cnt_.erase(ip);
    if (log_) log_->Warn("StreamLimit AddStream failed, streams has been full ", "ip ", ip);
    return false;
  }
  ++count;
  streams_.emplace(addr, Entry{peer_id, 1});
  return true;
}

void StreamLimit::DelStream(const std::string& addr) {
  std::string ip = IPOf(addr);
  if (ip.empty()) {
    if (log_) log_->Warn("StreamLimit DelStream failed, stream is invalid ", "addrStr ", addr);
    return;
  }
  utils::MutexLock l(&mutex_);
  auto it = streams_.find(addr);
  if (it == streams_.end()) return;
  // Going from 2 streams to 1 keeps the address and its place in the share; only the last one goes
  // on to free them.
  if (--it->second.streams > 0) return;
  streams_.erase(it);
  auto c = ip2cnt_.find(ip);
  // Dropping the entry at zero keeps the map from growing with IPs that have left.
  if (c != ip2cnt_.end() && --c->second <= 0) ip2cnt_.erase(c);
}

std::vector<std::string> StreamLimit::GetStreams() const {
  utils::MutexLock l(&mutex_);
  std::vector<std::string> out;
  for (const auto& [addr, e] : streams_) out.push_back(addr + "/p2p/" + e.peer_id);
  return out;
}

int64_t StreamLimit::Count(const std::string& ip) const {
  utils::MutexLock l(&mutex_);
  auto it = ip2cnt_.find(ip);
  return it == ip2cnt_.end() ? 0 : it->second;
}

}  // namespace qchain::p2pv2
