/*
 * Prices contract instructions by name from a fixed list that is grouped by price. The first
 * lookup turns the groups inside out into a map from name to price, and later calls read that same
 * map without a lock, since nothing changes it once it is built. A lookup answers with a price and
 * a found flag, which keeps a free instruction apart from an unknown one. The mapper objects hold
 * no data of their own, so the shared default one and a freshly made one give the same answers.
 */
#include "bcs/contract/qvm/exec/gas.h"

#include <initializer_list>
#include <map>
#include <string>

namespace qchain::qvm::exec {
namespace {

// One price and the names that carry it. The initializer_list doesn't own its elements: it views
// an array that lives as long as kClasses, because the table is brace-initialized at namespace
// scope. Filling such a struct by assignment from a temporary list would leave it pointing at a
// dead array.
struct PriceClass {
  // Zero is a real price, not a mark for a missing one. MapGas reports a missing name through its
  // flag instead.
  int64_t price;
  // Names are compared byte for byte with the name being looked up, so the mixed spellings must
  // stay as they are, for example "i32.trunc_s/f32" beside "i32.trunc_sat_f32_s". A misspelled
  // entry would leave the real instruction unpriced.
  std::initializer_list<const char*> names;
};

// Every instruction name the contract VM prices, by price.
const PriceClass kClasses[] = {
    {0,
     {"<invalid>", "block", "end", "f32.const", "f64.const", "i32.const", "i64.const", "if",
      "loop", "nop", "unreachable", "v128.const"}},
    {1,
     {"i32.add", "i32.and", "i32.eq", "i32.eqz", "i32.ge_s", "i32.ge_u", "i32.gt_s",
      "i32.gt_u", "i32.le_s", "i32.le_u", "i32.lt_s", "i32.lt_u", "i32.ne", "i32.or",
      "i32.sub", "i32.xor", "i64.add", "i64.and", "i64.eq", "i64.eqz", "i64.ge_s", "i64.ge_u",
      "i64.gt_s", "i64.gt_u", "i64.le_s", "i64.le_u", "i64.lt_s", "i64.lt_u", "i64.ne",
      "i64.or", "i64.popcnt", "i64.sub", "i64.xor"}},
    {2,
     {"br", "br_table", "call", "else", "i32.rotl", "i32.rotr", "i32.shl", "i32.shr_s",
      "i32.shr_u", "i64.rotl", "i64.rotr", "i64.shl", "i64.shr_s", "i64.shr_u", "return"}},
    {3,
     {"br_if", "call_indirect", "drop", "get_global", "set_global", "i32.load", "i32.load16_s",
      "i32.load16_u", "i32.load8_s", "i32.load8_u", "i32.mul", "i32.popcnt",
      "i32.reinterpret/f32", "i32.store", "i32.store16", "i32.store8", "i32.trunc_s/f32",
      "i32.trunc_u/f32", "i32.trunc_s/f64", "i32.trunc_u/f64", "i32.trunc_sat_f32_s",
      "i32.trunc_sat_f32_u", "i32.trunc_sat_f64_s", "i32.trunc_sat_f64_u", "i32.wrap/i64",
      "i64.extend16_s", "i64.extend32_s", "i64.extend8_s", "i64.extend_s/i32",
      "i64.extend_u/i32", "i64.load", "i64.load16_s", "i64.load16_u", "i64.load32_s",
      "i64.load32_u", "i64.load8_s", "i64.load8_u", "i64.mul", "i64.reinterpret/f64",
      "i64.store", "i64.store16", "i64.store32", "i64.store8", "i64.trunc_s/f32",
      "i64.trunc_u/f32", "i64.trunc_s/f64", "i64.trunc_u/f64", "i64.trunc_sat_f32_s",
      "i64.trunc_sat_f32_u", "i64.trunc_sat_f64_s", "i64.trunc_sat_f64_u", "get_local",
      "set_local", "tee_local", "select"}},
    {80,
     {"i32.div_s", "i32.div_u", "i32.rem_s", "i32.rem_u", "i64.div_s", "i64.div_u",
      "i64.rem_s", "i64.rem_u"}},
    {105,
     {"i32.clz", "i32.ctz", "i64.clz", "i64.ctz"}},
    {10000000,
     {"memory.size"}},
    {100000,
     {"alloca", "atomic.notify", "br_on_exn", "br_unless", "call_host", "catch", "catch_all",
      "data", "data.drop", "drop_keep", "elem.drop", "f32.abs", "f32.add", "f32.ceil",
      "f32.convert_s/i32", "f32.convert_u/i32", "f32.convert_s/i64", "f32.convert_u/i64",
      "f32.copysign", "f32.demote/f64", "f32.div", "f32.eq", "f32.floor", "f32.ge", "f32.gt",
      "f32.le", "f32.load", "f32.lt", "f32.max", "f32.min", "f32.mul", "f32.ne", "f32.nearest",
      "f32.neg", "f32.reinterpret/i32", "f32.sqrt", "f32.store", "f32.sub", "f32.trunc",
      "f32x4.abs", "f32x4.add", "f32x4.convert_i32x4_s", "f32x4.convert_i32x4_u", "f32x4.div",
      "f32x4.eq", "f32x4.extract_lane", "f32x4.ge", "f32x4.gt", "f32x4.le", "f32x4.lt",
      "f32x4.max", "f32x4.min", "f32x4.mul", "f32x4.ne", "f32x4.neg", "f32x4.replace_lane",
      "f32x4.splat", "f32x4.sqrt", "f32x4.sub", "f64.abs", "f64.add", "f64.ceil",
      "f64.convert_s/i32", "f64.convert_u/i32", "f64.convert_s/i64", "f64.convert_u/i64",
      "f64.copysign", "f64.div", "f64.eq", "f64.floor", "f64.ge", "f64.gt", "f64.le",
      "f64.load", "f64.lt", "f64.max", "f64.min", "f64.mul", "f64.ne", "f64.nearest",
      "f64.neg", "f64.promote/f32", "f64.reinterpret/i64", "f64.sqrt", "f64.store", "f64.sub",
      "f64.trunc", "f64x2.abs", "f64x2.add", "f64x2.convert_i64x2_s", "f64x2.convert_i64x2_u",
      "f64x2.div", "f64x2.eq", "f64x2.extract_lane", "f64x2.ge", "f64x2.gt", "f64x2.le",
      "f64x2.lt", "f64x2.max", "f64x2.min", "f64x2.mul", "f64x2.ne", "f64x2.neg",
      "f64x2.replace_lane", "f64x2.splat", "f64x2.sqrt", "f64x2.sub", "i16x8.add",
      "i16x8.add_saturate_s", "i16x8.add_saturate_u", "i16x8.all_true", "i16x8.any_true",
      "i16x8.eq", "i16x8.extract_lane_s", "i16x8.extract_lane_u", "i16x8.ge_s", "i16x8.ge_u",
      "i16x8.gt_s", "i16x8.gt_u", "i16x8.le_s", "i16x8.le_u", "i16x8.lt_s", "i16x8.lt_u",
      "i16x8.mul", "i16x8.ne", "i16x8.neg", "i16x8.replace_lane", "i16x8.shl", "i16x8.shr_s",
      "i16x8.shr_u", "i16x8.splat", "i16x8.sub", "i16x8.sub_saturate_s",
      "i16x8.sub_saturate_u", "i32.atomic.load", "i32.atomic.load16_u", "i32.atomic.load8_u",
      "i32.atomic.rmw.add", "i32.atomic.rmw.and", "i32.atomic.rmw.cmpxchg",
      "i32.atomic.rmw.or", "i32.atomic.rmw.sub", "i32.atomic.rmw.xchg", "i32.atomic.rmw.xor",
      "i32.atomic.rmw16.add_u", "i32.atomic.rmw16.and_u", "i32.atomic.rmw16.cmpxchg_u",
      "i32.atomic.rmw16.or_u", "i32.atomic.rmw16.sub_u", "i32.atomic.rmw16.xchg_u",
      "i32.atomic.rmw16.xor_u", "i32.atomic.rmw8.add_u", "i32.atomic.rmw8.and_u",
      "i32.atomic.rmw8.cmpxchg_u", "i32.atomic.rmw8.or_u", "i32.atomic.rmw8.sub_u",
      "i32.atomic.rmw8.xchg_u", "i32.atomic.rmw8.xor_u", "i32.atomic.store",
      "i32.atomic.store16", "i32.atomic.store8", "i32.atomic.wait", "i32.extend16_s",
      "i32.extend8_s", "i32x4.add", "i32x4.all_true", "i32x4.any_true", "i32x4.eq",
      "i32x4.extract_lane", "i32x4.ge_s", "i32x4.ge_u", "i32x4.gt_s", "i32x4.gt_u",
      "i32x4.le_s", "i32x4.le_u", "i32x4.lt_s", "i32x4.lt_u", "i32x4.mul", "i32x4.ne",
      "i32x4.neg", "i32x4.replace_lane", "i32x4.shl", "i32x4.shr_s", "i32x4.shr_u",
      "i32x4.splat", "i32x4.sub", "i32x4.trunc_sat_f32x4_s", "i32x4.trunc_sat_f32x4_u",
      "i64.atomic.load", "i64.atomic.load16_u", "i64.atomic.load32_u", "i64.atomic.load8_u",
      "i64.atomic.rmw.add", "i64.atomic.rmw.and", "i64.atomic.rmw.cmpxchg",
      "i64.atomic.rmw.or", "i64.atomic.rmw.sub", "i64.atomic.rmw.xchg", "i64.atomic.rmw.xor",
      "i64.atomic.rmw16.add_u", "i64.atomic.rmw16.and_u", "i64.atomic.rmw16.cmpxchg_u",
      "i64.atomic.rmw16.or_u", "i64.atomic.rmw16.sub_u", "i64.atomic.rmw16.xchg_u",
      "i64.atomic.rmw16.xor_u", "i64.atomic.rmw32.add_u", "i64.atomic.rmw32.and_u",
      "i64.atomic.rmw32.cmpxchg_u", "i64.atomic.rmw32.or_u", "i64.atomic.rmw32.sub_u",
      "i64.atomic.rmw32.xchg_u", "i64.atomic.rmw32.xor_u", "i64.atomic.rmw8.add_u",
      "i64.atomic.rmw8.and_u", "i64.atomic.rmw8.cmpxchg_u", "i64.atomic.rmw8.or_u",
      "i64.atomic.rmw8.sub_u", "i64.atomic.rmw8.xchg_u", "i64.atomic.rmw8.xor_u",
      "i64.atomic.store", "i64.atomic.store16", "i64.atomic.store32", "i64.atomic.store8",
      "i64.atomic.wait", "i64x2.add", "i64x2.all_true", "i64x2.any_true", "i64x2.extract_lane",
      "i64x2.neg", "i64x2.replace_lane", "i64x2.shl", "i64x2.shr_s", "i64x2.shr_u",
      "i64x2.splat", "i64x2.sub", "i64x2.trunc_sat_f64x2_s", "i64x2.trunc_sat_f64x2_u",
      "i8x16.add", "i8x16.add_saturate_s", "i8x16.add_saturate_u", "i8x16.all_true",
      "i8x16.any_true", "i8x16.eq", "i8x16.extract_lane_s", "i8x16.extract_lane_u",
      "i8x16.ge_s", "i8x16.ge_u", "i8x16.gt_s", "i8x16.gt_u", "i8x16.le_s", "i8x16.le_u",
      "i8x16.lt_s", "i8x16.lt_u", "i8x16.mul", "i8x16.ne", "i8x16.neg", "i8x16.replace_lane",
      "i8x16.shl", "i8x16.shr_s", "i8x16.shr_u", "i8x16.splat", "i8x16.sub",
      "i8x16.sub_saturate_s", "i8x16.sub_saturate_u", "memory.copy", "memory.fill",
      "memory.grow", "memory.init", "ref.func", "ref.is_null", "ref.null", "rethrow",
      "return_call", "return_call_indirect", "table.copy", "table.fill", "table.get",
      "table.grow", "table.init", "table.set", "table.size", "throw", "try", "v128.and",
      "v128.bitselect", "v128.load", "v128.not", "v128.or", "v128.store", "v128.xor",
      "v8x16.shuffle", "v8x16.shuffle1", "v8x16.shuffle2_imm"}},
};

// Gives the name-to-price map, building it on the first call. Initialization of a local static
// runs once even when several threads arrive together, and the map is const to its callers
// afterwards, so concurrent lookups need no mutex. The std::less<> comparator lets a string_view
// be looked up without first making a std::string.
const std::map<std::string, int64_t, std::less<>>& Table() {
  static const auto* t = [] {
    // The map is never deleted. No destructor runs for it at exit, so code that still prices
    // instructions during shutdown finds it intact.
    auto* m = new std::map<std::string, int64_t, std::less<>>();
    for (const PriceClass& c : kClasses) {
      // emplace leaves an existing key alone, so a name listed in two groups would keep the price
      // of the group that comes first in kClasses. The groups are not fully sorted: the one priced
      // 10000000 stands before the one priced 100000, so the first price is not necessarily the
      // lower one.
      for (const char* n : c.names) m->emplace(n, c.price);
    }
    return m;
  }();
  return *t;
}

}  // namespace

// Looks for the exact name, with no folding of case and no fallback price. For example,
// "i64.rem_u" gives (80, true), "block" gives (0, true) and "I32.ADD" gives (0, false).
std::pair<int64_t, bool> GasMapper::MapGas(std::string_view op) const {
  const auto& t = Table();
  auto it = t.find(op);
  // A caller must look at the flag before using the price, since the 0 returned here equals the
  // price of a free instruction.
  if (it == t.end()) return {0, false};
  return {it->second, true};
}

// Counts distinct names after the groups are merged, not entries in the lists. It builds the map
// if no lookup has done so yet.
size_t GasTableSize() { return Table().size(); }

// Hands out the same mapper on each call, so the VMs of all contexts can use one object. Sharing
// it across threads works because MapGas is const and reads only the finished table.
std::shared_ptr<const GasMapper> DefaultGasMapper() {
  // The shared_ptr itself sits on the heap and is never freed. Its reference keeps the count above
  // zero, so the mapper outlives the copies given to callers, even during shutdown.
  static const auto* m = new std::shared_ptr<const GasMapper>(std::make_shared<GasMapper>());
  return *m;
}

}  // namespace qchain::qvm::exec
