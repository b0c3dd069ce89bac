#include "kernel/network/p2p/selection.h"

namespace qchain::network::p2p {

std::vector<size_t> BucketsWithFactorPositions(size_t n, double factor,
                                               const std::function<size_t(size_t)>& draw) {
  std::vector<size_t> out;
  if (n == 0) return out;
  double f = factor;
  if (!(f > 0 && f <= 1)) f = kDefaultBucketsFilterFactor;
  double q = 1.0 / f;  // >= 1, possibly +inf for a subnormal factor
  size_t groups = 0;
  size_t step = 1;
  if (q <= static_cast<double>(n)) {
    step = static_cast<size_t>(q);  // 1 <= q <= n: in range
    groups = static_cast<size_t>(static_cast<double>(n) / q);
    // Rounding of n/q may not push the groups past the peers.
    while (groups > 0 && groups * step > n) --groups;
  }
  out.reserve(groups + (n - groups * step + 1) / 2);
  for (size_t g = 0; g < groups; ++g) {
    size_t r = step > 1 ? draw(step) : 0;
    if (r >= step) r = step - 1;
    out.push_back(g * step + r);
  }
  for (size_t pos = groups * step; pos < n; pos += 2) out.push_back(pos);
  return out;
}

}  // namespace qchain::network::p2p

#include "kernel/network/p2p/message.h"

namespace qchain::network::p2p {

std::vector<std::shared_ptr<protos::QovarMessage>> CollectReplies(
    const std::vector<std::shared_ptr<protos::QovarMessage>>& arrived, size_t n, float percent) {
  std::vector<std::shared_ptr<protos::QovarMessage>> kept;
  float t = static_cast<float>(n) * percent;
  // A share outside [0, 1] or NaN cannot come from Apply; treat it as taking everything.
  size_t threshold = (t >= 0 && t <= static_cast<float>(n)) ? static_cast<size_t>(t) : n;
  for (size_t taken = 0; taken < arrived.size();) {
    const auto& r = arrived[taken++];
    if (r != nullptr && VerifyChecksum(*r)) kept.push_back(r);
    if (kept.size() >= threshold) break;
  }
  return kept;
}

}  // namespace qchain::network::p2p
