// The lock rules written where the compiler can check them. With Clang and
// -Wthread-safety, a guarded member touched, or a function that needs a
// lock called, without that lock held is a warning (an error in our CI);
// with any other compiler the marks expand to nothing.
//
// A capability is a lock (CAPABILITY on its class); a scoped capability
// holds one for its scope (SCOPED_CAPABILITY). The analysis is per
// function and compares locks by the expression that names them, so each
// lock is named one way: the node manager's as NodeManager::GetDefault().
#ifndef PLATFORM_BASE_THREAD_ANNOTATIONS_H
#define PLATFORM_BASE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define OSTREVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREVEL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks; `name` appears in the warnings.
#define CAPABILITY(name) OSTREVEL_THREAD_ANNOTATION(capability(name))
// On a class whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY OSTREVEL_THREAD_ANNOTATION(scoped_lockable)

// On a member: read or written only with the lock held.
#define GUARDED_BY(lock) OSTREVEL_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member: what it points to is touched only with the lock.
#define PT_GUARDED_BY(lock) OSTREVEL_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a function: the caller holds the locks, and still does on return.
#define REQUIRES(...) \
  OSTREVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define EXCLUDES(...) OSTREVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the locks (none named: the object itself) and returns
// holding them; or lets them go.
#define ACQUIRE(...) \
  OSTREVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) \
  OSTREVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function holds the locks on return when it returns `success` (a
// boolean).
#define TRY_ACQUIRE(...) \
  OSTREVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function returns only when the calling thread holds the lock: for a
// lock the analysis cannot see taken.
#define ASSERT_CAPABILITY(lock) \
  OSTREVEL_THREAD_ANNOTATION(assert_capability(lock))
// The function returns (a pointer to) the lock `lock`: the analysis takes
// a call of it for that lock's name.
#define RETURN_CAPABILITY(lock) OSTREVEL_THREAD_ANNOTATION(lock_returned(lock))

// The function is not checked: for a lock the analysis cannot follow (taken
// in one function and let go in another, handed between threads). Each use
// says why.
#define NO_THREAD_SAFETY_ANALYSIS \
  OSTREVEL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // PLATFORM_BASE_THREAD_ANNOTATIONS_H
