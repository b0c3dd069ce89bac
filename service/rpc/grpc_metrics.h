// Counters and timings of the unary calls the gRPC server handles, exported as
// "grpc_server_started_total", "grpc_server_handled_total", "grpc_server_msg_received_total",
// "grpc_server_msg_sent_total" and the histogram "grpc_server_handling_seconds".
//
// Series are labelled grpc_type, grpc_service, grpc_method (and grpc_code on handled). One
// process-wide instance; Register adds the families to metrics::DefaultRegistry() once.
#pragma once

#include <grpcpp/support/status_code_enum.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/utils/mutex.h"

namespace qchain::rpc {

// Splits "/pkg.Service/Method" into its service and method; a name without that shape gives
// "unknown" for both.
void SplitMethodName(std::string_view full, std::string* service, std::string* method);

// The name a status code carries in the grpc_code label ("OK", "NotFound", ...).
const char* CodeName(grpc::StatusCode code);

class GrpcServerMetrics {
 public:
  static GrpcServerMetrics& Default();

  // Adds the five families to the process's registry; later calls do nothing.
  void Register();

  // Creates every series of a method at zero: started, received, sent, handled under each
  // code and, when `histogram` is set, the duration. `type` is "unary", "server_stream", ...
  void InitMethod(std::string_view type, std::string_view full_method);

  // The unary series of one method, found once: a family's lookup takes its lock and builds
  // the labels, five times a call. The sent and handled series are made at their first count,
  // as a lookup would make them.
  struct UnarySeries {
    prometheus::Labels labels;
    prometheus::Counter* started = nullptr;
    prometheus::Counter* received = nullptr;
    prometheus::Histogram* handling = nullptr;
    std::atomic<prometheus::Counter*> sent{nullptr};
    std::atomic<prometheus::Counter*> handled[17] = {};  // by code; codes beyond as UNKNOWN
  };

  // One unary call from its start to its end.
  class Call {
   public:
    Call(GrpcServerMetrics* m, std::string_view full_method);
    // Counts the reply and the code, and observes the duration since construction.
    void Done(grpc::StatusCode code, bool sent_reply);

   private:
    UnarySeries* series_;
    GrpcServerMetrics* m_;
    std::chrono::steady_clock::time_point start_;
  };

 private:
  GrpcServerMetrics();

  // The unary series of `full_method`, made at the first call. They stay: nothing removes a
  // series from these families.
  UnarySeries& Unary(std::string_view full_method) EXCLUDES(unary_mu_);

  std::shared_ptr<prometheus::Family<prometheus::Counter>> started_, handled_, received_, sent_;
  std::shared_ptr<prometheus::Family<prometheus::Histogram>> handling_;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  utils::SharedMutex unary_mu_;
  std::unordered_map<std::string, std::unique_ptr<UnarySeries>, TextHash, std::equal_to<>>
      unary_ GUARDED_BY(unary_mu_);
};

}  // namespace qchain::rpc
