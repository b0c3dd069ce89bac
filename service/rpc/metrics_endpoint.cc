/*
 * Serves the metrics page and the process debug pages over HTTP on one port. The constructor
 * registers the handlers before the HTTP front can serve, Start binds in the caller's thread and
 * then serves on another, and Stop ends serving before it joins that thread. Requests to the debug
 * pages pass through one gate that looks at the peer address, while "/metrics" answers every peer.
 * The process pages read "/proc/self" anew on each request, so the handlers share no state of
 * their own.
 */
#include "service/rpc/metrics_endpoint.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/metrics/metrics.h"
#include "lib/utils/utils.h"

namespace qchain::rpc {

// The view is copied because inet_pton needs a terminated string. Only numeric addresses parse, so
// "localhost" and empty text give false.
bool IsLoopbackAddr(std::string_view addr) {
  std::string a(addr);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// Reads to the end of the stream instead of asking for a size, which procfs reports as 0. A file
// that cannot be opened gives an empty string.
std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not taken for control characters; they pass through
  // unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The command line as the kernel keeps it: arguments separated by NUL.
std::vector<std::string> CmdLine() {
  std::string raw = ReadProcFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    // A last argument without its NUL is still taken. With one, start lands on raw.size() and the
    // loop ends without adding an empty argument.
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// "VmRSS:  1234 kB" and the like, as numbers of bytes.
std::string MemStatsJson() {
  std::istringstream in(ReadProcFile("/proc/self/status"));
  std::string line, out;
  for (const char* key : {"VmRSS", "VmHWM", "VmSize", "Threads"}) {
    // A key that was not found leaves the stream at its end in a failed state, and seekg does
    // nothing until that is cleared.
    in.clear();
    in.seekg(0);
    while (std::getline(in, line)) {
      // The colon is part of the match, so a longer field name with the same beginning does not
      // count. A key that is absent is left out of the object.
      if (line.rfind(std::string(key) + ":", 0) != 0) continue;
      long long v = std::atoll(line.c_str() + std::string_view(key).size() + 1);
      // "VmRSS: 1234 kB" gives 1263616. "Threads" has no unit and stays a plain count.
      if (line.find("kB") != std::string::npos) v *= 1024;
      if (!out.empty()) out += ',';
      out += JsonString(key) + ':' + std::to_string(v);
      break;
    }
  }
  return "{" + out + "}";
}

void DebugOnlyLoopback(const httplib::Request& req, httplib::Response& res,
                       const std::function<void()>& serve) {
  if (!IsLoopbackAddr(req.remote_addr)) {
    res.status = 403;
    res.set_content("forbidden\n", "text/plain; charset=utf-8");
    return;
  }
  // Runs before this function returns, which is why the handlers may capture req and res by
  // reference.
  serve();
}

void Routes(httplib::Server& s) {
  s.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::TextFormat(metrics::DefaultRegistry()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/debug/vars", [](const httplib::Request& req, httplib::Response& res) {
    DebugOnlyLoopback(req, res, [&] {
      std::string args;
      for (const std::string& a : CmdLine()) args += (args.empty() ? "" : ",") + JsonString(a);
      res.set_content("{\"cmdline\":[" + args + "],\"pid\":" + std::to_string(getpid()) +
                          ",\"memstats\":" + MemStatsJson() + "}\n",
                      "application/json; charset=utf-8");
    });
  });
  s.Get("/debug/pprof/", [](const httplib::Request& req, httplib::Response& res) {
    DebugOnlyLoopback(req, res, [&] {
      res.set_content(
          "<html><body>/debug/pprof/<br>\n<a href=\"cmdline\">cmdline</a><br>\n"
          "profile, symbol and trace are not available in this build<br>\n</body></html>\n",
          "text/html; charset=utf-8");
    });
  });
  s.Get("/debug/pprof/cmdline", [](const httplib::Request& req, httplib::Response& res) {
    DebugOnlyLoopback(req, res, [&] {
      std::string out;
      // The separator is built as a one-character string because the literal "\0" would convert to
      // an empty one.
      for (const std::string& a : CmdLine()) out += (out.empty() ? "" : std::string(1, '\0')) + a;
      res.set_content(out, "text/plain; charset=utf-8");
    });
  });
  // Pages the build has no data for still exist, and say so, to loopback peers only.
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace",
                           "/debug/requests", "/debug/events"}) {
    s.Get(path, [](const httplib::Request& req, httplib::Response& res) {
      DebugOnlyLoopback(req, res, [&] {
        res.status = 501;
        res.set_content("not available in this build\n", "text/plain; charset=utf-8");
      });
    });
  }
}

}  // namespace

// One client can hold 16 of the 256 connections, so it takes 16 clients at their cap to fill the
// front.
HttpFrontOptions MetricsFrontOptions() {
  HttpFrontOptions o;
  o.name = "metrics";
  o.max_body_bytes = 64 << 10;  // every page is a GET
  o.max_head_bytes = 32 << 10;
  o.max_conns_per_client = 16;
  o.max_conns = 256;
  o.workers = 4;
  o.max_buffered_bytes = 32 << 20;
  return o;
}

MetricsEndpoint::MetricsEndpoint()
    : routes_(std::make_shared<RoutedServer>()),
      http_(std::make_unique<HttpFront>(routes_, MetricsFrontOptions())) {
  Routes(*routes_);
}

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

Status MetricsEndpoint::Start(int port) {
  if (port < 0 || port > 65535) {
    return Status::Error(kErrMetricsListen, "invalid port " + std::to_string(port));
  }
  Result<int> got = http_->Bind("0.0.0.0", port);
  if (!got.ok()) {
    return Status::Error(kErrMetricsListen, "metrics port 0.0.0.0:" + std::to_string(port) + ": " +
                                                utils::ListenFailureCause("0.0.0.0", port));
  }
  // With port 0 this is the port the system chose, not the argument.
  port_ = *got;
  // Started only after Bind succeeded, so a listen failure reaches the caller of Start. The thread
  // uses this object until Stop has joined it.
  thread_ = workpool::Thread("metrics-http", [this] { http_->Serve(); });
  return Status::OK();
}

void MetricsEndpoint::Stop() {
  // Must come before Join, which waits for Serve to return. Stop can run several times in one
  // shutdown: from the owner's Run and Exit, and from the destructor.
  http_->Stop();
  thread_.Join();
}

}  // namespace qchain::rpc
