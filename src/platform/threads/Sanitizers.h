// Whether this translation unit is built with a sanitizer, for the few places that must know:
// sanitizers need more stack per thread, reserve terabytes of address space (so no address-space
// limit can be set under them), and ThreadSanitizer brings an operator new that cannot be
// replaced. GCC says so with __SANITIZE_*__, clang with __has_feature. Not installed.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define DEADLOCK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DEADLOCK_UNDER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define DEADLOCK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEADLOCK_UNDER_ASAN 1
#endif
#endif

#if defined(DEADLOCK_UNDER_TSAN) || defined(DEADLOCK_UNDER_ASAN)
inline constexpr bool kUnderASanitizer = true;
#else
inline constexpr bool kUnderASanitizer = false;
#endif
