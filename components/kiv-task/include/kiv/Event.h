#ifndef KIV_EVENT_H
#define KIV_EVENT_H

namespace kiv {

// A settable flag. Auto-reset: set wakes one waiter and a successful wait clears the flag again.
// Manual-reset: set wakes every waiter and the flag stays set for good. Any thread may call it;
// there is no timed wait and no reset operation. Not copied.
class Event {
 public:
  // Throws std::bad_alloc when its record or its lock cannot be had.
  explicit Event(bool autoReset);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Marks the event signalled; a second set before a wait counts once. Always true.
  bool set();
  // Blocks until the event is signalled (an auto-reset event is then cleared). Always true.
  bool wait();

 private:
  struct Record;
  Record* record;
};

}  // namespace kiv

#endif  // KIV_EVENT_H
