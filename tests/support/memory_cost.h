// kMemoryPerByte: what a build's runtime spends on each byte a program holds, for tests that
// bound a program's peak memory: AddressSanitizer's redzones, ThreadSanitizer's shadow of
// every byte.
#pragma once

#if defined(__has_feature)
#define KESTREL_HAS_FEATURE(x) __has_feature(x)
#else
#define KESTREL_HAS_FEATURE(x) 0
#endif

namespace Kestrel::Testing {

#if defined(__SANITIZE_THREAD__) || KESTREL_HAS_FEATURE(thread_sanitizer)
constexpr long kMemoryPerByte = 8;
#elif defined(__SANITIZE_ADDRESS__) || KESTREL_HAS_FEATURE(address_sanitizer)
constexpr long kMemoryPerByte = 2;
#else
constexpr long kMemoryPerByte = 1;
#endif

}  // namespace Kestrel::Testing
