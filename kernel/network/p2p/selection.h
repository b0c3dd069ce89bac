// Arithmetic of peer selection shared by the transports.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace qchain::network::p2p {

// The factor used when a given one is not in (0, 1].
inline constexpr double kDefaultBucketsFilterFactor = 0.5;

// Positions chosen among `n` peers by the bucket-with-factor rule: with q = 1/factor, groups of
// step = trunc(q) peers, one drawn from each of the trunc(n/q) groups (`draw(step)` gives a
// uniform number below step), then every second position after the groups. A factor outside
// (0, 1] (NaN included) counts as 0.5; a q larger than n makes no group, whatever its size, so no
// conversion ever leaves the integer range.
std::vector<size_t> BucketsWithFactorPositions(size_t n, double factor,
                                               const std::function<size_t(size_t)>& draw);

}  // namespace qchain::network::p2p

#include <memory>

#include "protos/network.pb.h"

namespace qchain::network::p2p {

// The replies a send with replies returns, from the `arrived` ones in arrival order, `n` peers
// having been addressed: with T = trunc(float(n) * percent), replies are taken in order, those
// whose checksum verifies are kept, and taking stops after the last one or once T are kept (at
// least one is always taken).
std::vector<std::shared_ptr<protos::QovarMessage>> CollectReplies(
    const std::vector<std::shared_ptr<protos::QovarMessage>>& arrived, size_t n, float percent);

}  // namespace qchain::network::p2p
