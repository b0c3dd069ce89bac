#include <sys/mman.h>

#include <cstring>

#include "lorvic/exec/vm.h"

namespace qchain::lorvic::exec {

// Reads the offset immediate and pops the base; traps unless `w` bytes at the wrapped 32-bit sum
// lie inside memory.
uint32_t VM::EffectiveAddress(int w) {
  uint32_t base = static_cast<uint32_t>(Top());
  uint32_t offset = Fetch32();
  uint32_t addr = base + offset;
  if (uint64_t{addr} + static_cast<uint64_t>(w) > memory_len_) {
    ThrowTrap(kErrOutOfBoundsMemoryAccess);
  }
  --ctx_.sp;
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

// The operand is an unsigned page count. Past the declared maximum or the configured page
// limit the memory stays as it is and the result is -1; otherwise the reservation made at
// NewVM is opened further, in place.
void VM::GrowMemoryOp() {
  (void)Fetch8();
  uint64_t old = memory_len_ / 65536;
  uint32_t delta = PopUint32();
  uint64_t pages = old + delta;
  if (pages > memory_max_pages_ || (delta != 0 && memory_ == nullptr)) {
    PushInt32(-1);
    return;
  }
  if (delta != 0) {
    size_t add = size_t{delta} * 65536;
    if (mprotect(memory_ + memory_len_, add, PROT_READ | PROT_WRITE) != 0) {
      PushInt32(-1);
      return;
    }
    memory_len_ += add;
  }
  PushInt32(static_cast<int32_t>(old));
}

}  // namespace qchain::lorvic::exec
