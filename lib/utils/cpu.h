// Processor features that arithmetic code chooses its paths by.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qchain::utils {

// Whether the processor has mulx (BMI2) and adcx/adox (ADX), read from cpuid leaf 7.
inline bool HasMulxAdx() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
#else
  return false;
#endif
}

}  // namespace qchain::utils
