#pragma once
// Lock contracts the compiler checks: clang's thread-safety attributes behind macros that
// are empty for other compilers. scripts/check-locks runs clang with -Wthread-safety over
// every host source that includes this, so a function that touches a guarded field or calls
// a function that REQUIRES a lock without holding it fails there, and so does one that holds
// it across a call that EXCLUDES it.
//
// host_state_lock stands for the HostState lock. The state and its fair mutex live in
// services/state; the layers below it name this capability in their contracts, and taking
// the state's lock (state::SharedState::lock) acquires it for the guard's scope: at once when
// the take cannot fail, else once a test of the guard says it came.

#if defined(__clang__)
#define HOST_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HOST_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HOST_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HOST_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HOST_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HOST_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) HOST_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HOST_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HOST_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HOST_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HOST_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HOST_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS HOST_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace host::base {

// Has no state and costs nothing: only the analysis sees it.
struct CAPABILITY("mutex") StateLockCapability {};

}  // namespace host::base

namespace host {

inline base::StateLockCapability host_state_lock;

}  // namespace host
