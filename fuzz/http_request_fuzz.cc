// The gateway's and the metrics page's request framing: any bytes, fed whole and split at a
// point the input picks, end the same way (the caps refuse at the same point) and never frame
// more than they hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/rpc/http_front.h"

namespace {

using qchain::rpc::http_front_internal::RequestFramer;

constexpr size_t kHead = 256;
constexpr size_t kBody = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = data[0] % (size - 1) + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestFramer whole(kHead, kBody);
  RequestFramer::State a = whole.Feed(in);
  RequestFramer parts(kHead, kBody);
  RequestFramer::State b = parts.Feed(in.substr(0, std::min(split, in.size())));
  if (b == RequestFramer::State::kMore) b = parts.Feed(in);
  if (a != b) std::abort();
  if (a == RequestFramer::State::kDone) {
    if (whole.length() > in.size() || whole.length() != parts.length()) std::abort();
  }
  if (a == RequestFramer::State::kBad && whole.status() != parts.status()) std::abort();
  return 0;
}
