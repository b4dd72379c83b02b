#ifndef KIV_THREADANNOTATIONS_H
#define KIV_THREADANNOTATIONS_H

// Lock annotations for clang's thread-safety analysis (-Wthread-safety): a field names the lock
// that guards it, a function names the locks it needs held, takes or gives up, and the compiler
// checks every access and call against them. Other compilers see nothing.
//
//   kiv::Mutex queueMutex;
//   std::deque<Item> queue KIV_GUARDED_BY(queueMutex);
//   Item takeLocked() KIV_REQUIRES(queueMutex);

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (x names the kind in the compiler's messages, e.g. "mutex").
#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
// A field that is read and written only with lock x held.
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read and written only with lock x held (the pointer itself is not).
#define KIV_PT_GUARDED_BY(x) KIV_THREAD_ANNOTATION(pt_guarded_by(x))
// A function that the caller enters with the named locks held and leaves with them held.
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the named locks (none named: the object itself) and returns holding them.
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that gives up the named locks (none named: the object itself).
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that tries the named locks and holds them when it returns the value given first.
#define KIV_TRY_ACQUIRE(...) KIV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that the caller must not enter with the named locks held (it takes them itself).
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that the analysis leaves alone: the lock primitives themselves, whose bodies take
// and give up system locks the analysis cannot see.
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KIV_THREADANNOTATIONS_H
