/*
 * Files encoded triggers under a block height and later runs those filed under a given height. Add
 * writes each trigger to "<height>_<id>", taking the id from a counter kept in the same bucket. Do
 * scans the key range of one height, and RunTask turns each stored value into a nested call. One
 * task's outcome does not stop the next, so Do answers success once the scan itself has succeeded.
 */
#include "kernel/contract/proposal/timer/timer.h"

#include <string_view>
#include <vector>

#include "kernel/contract/proposal/utils/utils.h"

namespace qchain::proposal::timer {
namespace {

using contract::KContext;
using contract::Response;

// Contracts that may schedule calls.
bool MayAdd(std::string_view caller) { return caller == "$proposal"; }

// Runs one stored task; a task that does not decode or encode is skipped, and the call's
// outcome is dropped.
void RunTask(KContext& k, const std::string& value) {
  auto t = utils::DecodeTrigger(value);
  if (!t.ok()) return;
  auto args = utils::EncodeArgs(t->args);
  if (!args.ok()) return;
  (void)k.Call(t->module, t->contract, t->method, {{"args", *args}});
}

}  // namespace

Result<Response> KernMethod::Add(KContext& k) const {
  if (!MayAdd(k.Caller())) return Status(kErrAddCaller);
  const std::string* height = utils::Arg(k, "block_height");
  const std::string* trigger = utils::Arg(k, "trigger");
  if (height == nullptr || trigger == nullptr) return Status(kErrAddArgs);
  // Without a readable counter the task gets id 1; a stored "9" gives 10.
  bigint::BigInt id(1);
  if (auto last = k.Get(kBucket, kIdKey); last.ok()) {
    auto parsed = utils::PlainDecimal(*last);
    if (!parsed) return Status::Error("add timer task failed, stored id invalid");
    id = *parsed + bigint::BigInt(1);
  }
  const std::string id_text = id.ToDecimal();
  QC_RETURN_IF_ERROR(k.Put(kBucket, kIdKey, id_text));
  QC_RETURN_IF_ERROR(k.Put(kBucket, *height + "_" + id_text, *trigger));
  return utils::Success();
}

Result<Response> KernMethod::Do(KContext& k) const {
  if (!k.Initiator().empty() || !k.Caller().empty()) return Status(kErrDoCaller);
  const std::string* height = utils::Arg(k, "block_height");
  if (height == nullptr) return Status(kErrDoArgs);
  const std::string start = *height + "_";
  // 0x60 is the byte right after '_' (0x5F), so the half-open range holds just the keys that begin
  // with "<height>_". For height 12, "120_1" stays out because '0' sorts before '_'.
  const std::string end = *height + "\x60";
  auto it = k.Select(kBucket, start, end);
  if (!it.ok()) return Status(kErrIterator);
  // Read the whole range first: the tasks write into the same sandbox.
  std::vector<std::string> tasks;
  while ((*it)->Next()) tasks.push_back((*it)->Value());
  // Next returns false at the end and on a failure alike; only Error tells them apart. It is
  // checked before the first task runs, so a partly read range runs nothing.
  Status iter = (*it)->Error();
  (*it)->Close();
  if (!iter.ok()) return Status(kErrIterator);
  for (const auto& v : tasks) RunTask(k, v);
  return utils::Success();
}

void Register(contract::KernRegistry& reg, std::shared_ptr<const KernMethod> m) {
  reg.RegisterKernMethod(kContract, "Add", [m](KContext& k) { return m->Add(k); });
  reg.RegisterKernMethod(kContract, "Do", [m](KContext& k) { return m->Do(k); });
}

}  // namespace qchain::proposal::timer
