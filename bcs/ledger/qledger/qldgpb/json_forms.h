// JSON forms of the quorum certificate, the aggregate signature and the HD information, as
// the consensus storage of a block and the legacy transaction-id encoding write them.
//
// Keys are the declared field names in declaration order; zero values, empty lists and
// absent records are left out (a present but empty record is {}); bytes are standard Base64
// with padding; integers and enumerations are unquoted numbers; strings are escaped as the
// canonical JSON writer does ("<", ">", "&" as \u003c, \u003e, \u0026).
#pragma once

#include <string>
#include <string_view>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/json/json.h"
#include "lib/utils/status.h"
#include "protos/errors.h"

namespace qldgpb {

using qchain::kErrQuorumCertJson;

// Each writes one JSON object into `w`, for embedding in a larger document.
void WriteJson(qchain::json::Writer& w, const SignInfo& s);
void WriteJson(qchain::json::Writer& w, const QCSignInfos& s);
void WriteJson(qchain::json::Writer& w, const QuorumCert& qc);
void WriteJson(qchain::json::Writer& w, const QovarSignature& s);
void WriteJson(qchain::json::Writer& w, const HDInfo& h);

// The compact JSON text of one record.
std::string ToJson(const QuorumCert& qc);
std::string ToJson(const QovarSignature& s);
std::string ToJson(const HDInfo& h);

// Reads the JSON form back as a standard JSON decoder fills the record: member names in any
// letter case, unknown members ignored, null as zero, the last of repeated members wins.
// Members of the wrong kind, bad Base64 or numbers out of range are kErrQuorumCertJson.
qchain::Result<QuorumCert> QuorumCertFromJson(std::string_view text);

}  // namespace qldgpb
