#ifndef KIV_THREADEND_H
#define KIV_THREADEND_H

namespace kiv {

// A value per thread that is handed to a function when its thread ends: for what a thread keeps
// of its own and must give back, where a thread_local with a destructor would need the C++
// runtime's support at every thread's end. The function runs on the ending thread after the
// thread's own code, where the system runs such calls: a POSIX thread that returns, calls
// pthread_exit or is cancelled; a Windows thread however it ends. The process's main thread at
// exit is not guaranteed one. Made once and kept for the process's life (its function may still
// run while the process exits); any thread may call it.
class ThreadEndSlot {
 public:
  explicit ThreadEndSlot(void (*atEnd)(void* value));
  ~ThreadEndSlot();
  ThreadEndSlot(const ThreadEndSlot&) = delete;
  ThreadEndSlot& operator=(const ThreadEndSlot&) = delete;

  // False when the system slot could not be made; then set always fails.
  bool valid() const;
  // Sets the calling thread's value (non-null), which atEnd receives when the thread ends;
  // false when it could not be set, and then atEnd never sees it.
  bool set(void* value);

 private:
  struct Native;
  Native* native;
};

}  // namespace kiv

#endif  // KIV_THREADEND_H
