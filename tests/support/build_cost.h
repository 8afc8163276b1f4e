// What a build's runtime costs a program, for tests that bound a program's peak memory or the
// time it takes to end: AddressSanitizer's redzones, start-up and leak check at exit,
// ThreadSanitizer's shadow of every byte and its start-up.
#pragma once

#if defined(__has_feature)
#define KESTREL_HAS_FEATURE(x) __has_feature(x)
#else
#define KESTREL_HAS_FEATURE(x) 0
#endif

namespace Kestrel::Testing {

// kMemoryPerByte: what the runtime spends on each byte a program holds.
// kSlowdown: how many times longer a program takes to start and to end. osprey ends 0.1-0.2 s
// past its bound plain and 0.2-0.4 s under either sanitizer on a quiet machine; with every
// core busy 0.4 s plain, 2.2-2.4 s under AddressSanitizer, and on two loaded cores 4.5 s under
// AddressSanitizer and 3.8-6.7 s under ThreadSanitizer: a test that allows 2 s times this keeps
// some five times that.
// kThreadSanitizer: the build that runs threaded code some ten times slower.
#if defined(__SANITIZE_THREAD__) || KESTREL_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
constexpr long kMemoryPerByte = 8;
constexpr double kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__) || KESTREL_HAS_FEATURE(address_sanitizer)
constexpr bool kThreadSanitizer = false;
constexpr long kMemoryPerByte = 2;
constexpr double kSlowdown = 10;
#else
constexpr bool kThreadSanitizer = false;
constexpr long kMemoryPerByte = 1;
constexpr double kSlowdown = 1;
#endif

}  // namespace Kestrel::Testing
