// Clang thread-safety annotations; empty on other compilers.
#pragma once

#if defined(__clang__)
#define QC_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QC_THREAD_ANNOTATION_(x)
#endif

// Abseil (under gRPC) defines some of the same names with the same meaning; ours replace them.
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef REQUIRES
#undef REQUIRES_SHARED
#undef EXCLUDES
#undef ACQUIRED_AFTER
#undef NO_THREAD_SAFETY_ANALYSIS

#define GUARDED_BY(x) QC_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) QC_THREAD_ANNOTATION_(pt_guarded_by(x))
#define REQUIRES(...) QC_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QC_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QC_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QC_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QC_THREAD_ANNOTATION_(no_thread_safety_analysis)
