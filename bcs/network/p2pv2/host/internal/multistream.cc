/*
 * Runs both ends of the negotiation over a pair of read and write callbacks, so the same code
 * serves a bare connection and a muxed stream. Msg frames a line and ReadMsg takes one back;
 * ExpectHeader must consume the peer's greeting before an answer or a proposal is read.
 * SelectOneOf proposes and Negotiate answers. ReadMsg asks for no byte past its own message, so
 * whatever follows the agreement stays in the channel for the chosen protocol.
 */
#include "bcs/network/p2pv2/host/internal/multistream.h"

namespace qchain::p2pv2::host::multistream {

namespace {

// The prefix counts the newline too: "na" goes out as the byte 3, then "na\n".
std::string Msg(std::string_view line) {
  std::string out;
  PutUvarint(&out, line.size() + 1);
  out += line;
  out += '\n';
  return out;
}

Result<std::string> ReadMsg(const Channel& ch) {
  uint64_t len = 0;
  // The length is read byte by byte because the channel cannot take bytes back. The bytes 0x80
  // 0x08 give 0 + (8 << 7) = 1024, the largest length accepted; a third byte with its high bit set
  // is refused.
  for (int i = 0;; ++i) {
    if (i == 3) return Status::Error(kErrProtocol, "multistream length too long");
    char c = 0;
    QC_ASSIGN_OR_RETURN(size_t got, ch.read(&c, 1));
    (void)got;
    len |= uint64_t{static_cast<uint8_t>(c) & 0x7Fu} << (7 * i);
    if ((static_cast<uint8_t>(c) & 0x80) == 0) break;
  }
  if (len == 0 || len > kMaxMessage) return Status::Error(kErrProtocol, "bad multistream message");
  std::string out(static_cast<size_t>(len), '\0');
  size_t have = 0;
  while (have < out.size()) {
    QC_ASSIGN_OR_RETURN(size_t got, ch.read(out.data() + have, out.size() - have));
    have += got;
  }
  if (out.back() != '\n') return Status::Error(kErrProtocol, "multistream message without newline");
  out.pop_back();
  return out;
}

Status ExpectHeader(const Channel& ch) {
  QC_ASSIGN_OR_RETURN(std::string h, ReadMsg(ch));
  if (h != kProtocol) return Status::Error(kErrProtocol, "unexpected multistream header " + h);
  return Status::OK();
}

}  // namespace

// The channel holds a reference, so the connection must outlive it; the one deadline covers the
// whole negotiation.
Channel Over(Conn& c, Deadline deadline) {
  return {[&c, deadline](char* b, size_t n) { return c.Read(b, n, deadline); },
          [&c, deadline](std::string_view d) { return c.Write(d, deadline); }};
}

Channel Over(Stream& s) {
  return {[&s](char* b, size_t n) { return s.Read(b, n); },
          [&s](std::string_view d) { return s.Write(d); }};
}

Result<std::string> SelectOneOf(const Channel& ch, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return Status::Error(kErrProtocolNotSupported, "no protocol proposed");
  bool header_read = false;
  for (size_t i = 0; i < protocols.size(); ++i) {
    std::string out = i == 0 ? Msg(kProtocol) : std::string();
    out += Msg(protocols[i]);
    QC_RETURN_IF_ERROR(ch.write(out));
    if (!header_read) {
      QC_RETURN_IF_ERROR(ExpectHeader(ch));
      header_read = true;
    }
    QC_ASSIGN_OR_RETURN(std::string answer, ReadMsg(ch));
    if (answer == protocols[i]) return answer;
    // Only "na" moves on to the next proposal; an answer that is neither that nor the echo ends
    // the negotiation.
    if (answer != "na")
      return Status::Error(kErrProtocol, "unexpected multistream answer " + answer);
  }
  std::string all;
  for (const auto& p : protocols) all += (all.empty() ? "" : ", ") + p;
  return Status::Error(kErrProtocolNotSupported, all);
}

Result<std::string> Negotiate(const Channel& ch,
                              const std::function<bool(const std::string&)>& supported,
                              const std::function<std::vector<std::string>()>& list) {
  QC_RETURN_IF_ERROR(ch.write(Msg(kProtocol)));
  QC_RETURN_IF_ERROR(ExpectHeader(ch));
  // A peer that proposes without end is cut off after a fair number of tries.
  for (int tries = 0; tries < 64; ++tries) {
    QC_ASSIGN_OR_RETURN(std::string p, ReadMsg(ch));
    if (supported(p)) {
      QC_RETURN_IF_ERROR(ch.write(Msg(p)));
      return p;
    }
    // `supported` is asked first, so a protocol really named "ls" would win. The reply nests
    // messages: for the one name "a" the body is 3 bytes plus a closing newline, so the outer
    // length is 4. A listing uses up a try as well.
    if (p == "ls") {
      std::string body;
      for (const auto& name : list()) body += Msg(name);
      body += "\n";
      std::string out;
      PutUvarint(&out, body.size());
      out += body;
      QC_RETURN_IF_ERROR(ch.write(out));
      continue;
    }
    QC_RETURN_IF_ERROR(ch.write(Msg("na")));
  }
  return Status::Error(kErrProtocol, "too many multistream proposals");
}

}  // namespace qchain::p2pv2::host::multistream
