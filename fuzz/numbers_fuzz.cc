// The number rules of verification: decimal amounts of contract requests, the digit bound that
// refuses them unparsed, big-endian output amounts, the gas limit of the fee output and the gas
// that declared resource limits cost. None may crash or overflow; each agrees with a plain
// reference computed here in wide arithmetic.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/fee/gas.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "lib/bigint/bigint.h"

using namespace qchain;

namespace {

void CheckTransfer(FuzzedDataProvider& in) {
  google::protobuf::RepeatedPtrField<protos::InvokeRequest> reqs;
  auto* r = reqs.Add();
  r->set_contract_name("c");
  std::string text = in.ConsumeRandomLengthString(200);
  r->set_amount(text);
  const size_t max_digits = in.ConsumeIntegralInRange<size_t>(0, 80);
  auto got = txgen::ParseContractTransferRequest(reqs, max_digits);
  auto parsed = bigint::BigInt::ParseDecimal(text);
  if (text.empty()) {
    if (!got.ok() || !got->amount.IsZero() || !got->contract_name.empty()) std::abort();
    return;
  }
  if (!parsed) {
    if (got.ok()) std::abort();  // no decimal integer is accepted
    return;
  }
  const std::string canonical = parsed->ToDecimal();
  const size_t digits = canonical.size() - (canonical[0] == '-' ? 1 : 0);
  if (!got.ok()) {
    // Refused only for its length, and only when it is too long.
    if (!got.status().Is(txgen::kErrAmountTooLong) || digits <= max_digits) std::abort();
    return;
  }
  if (digits > max_digits) std::abort();
  if (got->amount != *parsed || got->amount_text != canonical) std::abort();
}

void CheckOutputs(FuzzedDataProvider& in) {
  qldgpb::Transaction tx;
  bigint::BigInt sum;
  const int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n; ++i) {
    auto* o = tx.add_tx_outputs();
    o->set_to_addr(in.ConsumeBool() ? "$" : "a");
    o->set_amount(in.ConsumeRandomLengthString(24));
    sum += bigint::BigInt::FromBytes(o->amount());
  }
  // The bound never refuses a sum the outputs can make.
  if (sum.ToDecimal().size() > txgen::MaxOutputSumDigits(tx.tx_outputs())) std::abort();
  // The fee output's gas limit: the low 64 bits of its amount, signed, when above zero.
  auto limit = state::GetGasLimitFromTx(tx);
  for (const auto& o : tx.tx_outputs()) {
    if (o.to_addr() != "$") continue;
    uint64_t low = 0;
    const std::string& b = o.amount();
    for (size_t i = b.size() > 8 ? b.size() - 8 : 0; i < b.size(); ++i) {
      low = low << 8 | static_cast<unsigned char>(b[i]);
    }
    const auto want = static_cast<int64_t>(low);
    if (want > 0 ? !limit.ok() || *limit != want : limit.ok()) std::abort();
    return;
  }
  if (!limit.ok() || *limit != 0) std::abort();
}

void CheckGas(FuzzedDataProvider& in) {
  google::protobuf::RepeatedPtrField<protos::ResourceLimit> limits;
  const int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n; ++i) {
    auto* l = limits.Add();
    l->set_type(static_cast<protos::ResourceType>(in.ConsumeIntegralInRange(0, 5)));
    l->set_limit(in.ConsumeIntegral<int64_t>());
  }
  protos::GasPrice price;
  price.set_cpu_rate(in.ConsumeIntegral<int64_t>());
  price.set_mem_rate(in.ConsumeIntegralInRange<int64_t>(-1, 3));
  price.set_disk_rate(in.ConsumeIntegral<int64_t>());
  price.set_qfee_rate(in.ConsumeIntegralInRange<int64_t>(0, 1));
  auto got = state::DeclaredGas(limits, price);

  bool negative = false;
  int64_t amounts[4] = {0, 0, 0, 0};
  for (const auto& l : limits) {
    negative |= l.limit() < 0;
    if (l.type() >= 0 && l.type() < 4) amounts[l.type()] = l.limit();
  }
  const int64_t rates[4] = {price.cpu_rate(), price.mem_rate(), price.disk_rate(),
                            price.qfee_rate()};
  __int128 want = 0;
  for (int i = 0; i < 4; ++i) {
    negative |= rates[i] < 0;
    if (rates[i] <= 0 || amounts[i] < 0) continue;
    want += (static_cast<__int128>(amounts[i]) + rates[i] - 1) / rates[i];
  }
  if (negative) {
    if (got.ok()) std::abort();
  } else if (want > INT64_MAX) {
    if (!got.status().Is(state::kErrOutOfGas)) std::abort();
  } else if (!got.ok() || *got != static_cast<int64_t>(want)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      CheckTransfer(in);
      break;
    case 1:
      CheckOutputs(in);
      break;
    default:
      CheckGas(in);
      break;
  }
  return 0;
}
