#include <sys/mman.h>

#include <cstring>

#include "lorvic/exec/vm.h"

namespace qchain::lorvic::exec {

// Reads the offset immediate and pops the base; traps unless `w` bytes at the wrapped 32-bit sum
// lie inside memory.
uint32_t VM::EffectiveAddress(int w) {
  if (ctx_.stack.empty()) ThrowTrap(kErrOperandUnderflow);
  uint32_t offset = Fetch32();
  uint32_t base = static_cast<uint32_t>(ctx_.stack.back());
  uint32_t addr = base + offset;
  if (uint64_t{addr} + static_cast<uint64_t>(w) > memory_len_) {
    ThrowTrap(kErrOutOfBoundsMemoryAccess);
  }
  ctx_.stack.pop_back();
  return addr;
}

template <int W, bool Signed, bool Is64>
void VM::LoadOp() {
  uint32_t addr = EffectiveAddress(W);
  uint64_t v = 0;
  std::memcpy(&v, memory_ + addr, W);
  if constexpr (Signed) {
    constexpr int shift = 64 - 8 * W;
    v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
  }
  Push(v);
}

template <int W>
void VM::StoreOp() {
  uint64_t v = Pop();
  uint32_t addr = EffectiveAddress(W);
  std::memcpy(memory_ + addr, &v, W);
}

template void VM::LoadOp<1, false, false>();
template void VM::LoadOp<1, true, false>();
template void VM::LoadOp<2, false, false>();
template void VM::LoadOp<2, true, false>();
template void VM::LoadOp<4, false, false>();
template void VM::LoadOp<8, false, true>();
template void VM::LoadOp<1, false, true>();
template void VM::LoadOp<1, true, true>();
template void VM::LoadOp<2, false, true>();
template void VM::LoadOp<2, true, true>();
template void VM::LoadOp<4, false, true>();
template void VM::LoadOp<4, true, true>();
template void VM::StoreOp<1>();
template void VM::StoreOp<2>();
template void VM::StoreOp<4>();
template void VM::StoreOp<8>();

void VM::CurrentMemoryOp() {
  (void)Fetch8();
  PushInt32(static_cast<int32_t>(memory_len_ / 65536));
}

void VM::GrowMemoryOp() {
  (void)Fetch8();
  int64_t old = static_cast<int64_t>(memory_len_ / 65536);
  int32_t delta = PopInt32();
  int64_t len = (old + delta) * 65536;
  if (len <= 0) ThrowTrap(kErrZeroLengthMapping);
  uint8_t* fresh = nullptr;
  Status st = MapMemory(static_cast<uint64_t>(len), &fresh);
  if (!st.ok()) ThrowTrap(st);
  size_t keep = std::min<uint64_t>(memory_len_, static_cast<uint64_t>(len));
  if (keep) std::memcpy(fresh, memory_, keep);
  if (memory_ != nullptr) munmap(memory_, memory_len_);
  memory_ = fresh;
  memory_len_ = static_cast<size_t>(len);
  PushInt32(static_cast<int32_t>(old));
}

}  // namespace qchain::lorvic::exec
