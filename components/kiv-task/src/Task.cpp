#include "kiv/Task.h"

#include <atomic>
#include <typeinfo>
#include <utility>

#include "TaskDevices.h"

#if defined(__GNUC__)
#include <cxxabi.h>

#include <cstdlib>
#endif

namespace kiv {

namespace {

// The readable name of a type as the compiler's run-time type information gives it.
std::string readableTypeName(const std::type_info& type) {
#if defined(__GNUC__)
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
  std::free(demangled);
#endif
  return type.name();
}

// Readable type names, worked out once per type: a list that only grows, read without a lock
// (a pool thread names itself after every task). Never destroyed: detached pool threads may
// still name tasks while the process exits.
class TypeNameCache {
 public:
  std::string lookUp(const std::type_info& type) {
    if (!ablation::on(TaskDevice::TypeNameCache)) {
      return readableTypeName(type);
    }
    if (const Entry* entry = find(head.load(std::memory_order_acquire), type)) {
      return entry->name;
    }
    // Two threads meeting a new type at once may both add it; the first one found wins.
    auto* entry = new Entry{&type, readableTypeName(type), head.load(std::memory_order_acquire)};
    while (!head.compare_exchange_weak(entry->next, entry, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    }
    return entry->name;
  }

 private:
  struct Entry {
    const std::type_info* type;
    const std::string name;
    Entry* next;
  };

  static const Entry* find(const Entry* entry, const std::type_info& type) {
    // Pointer equality first: the common case, and cheaper than comparing type names.
    for (const Entry* each = entry; each != nullptr; each = each->next) {
      if (each->type == &type) {
        return each;
      }
    }
    for (const Entry* each = entry; each != nullptr; each = each->next) {
      if (*each->type == type) {
        return each;
      }
    }
    return nullptr;
  }

  std::atomic<Entry*> head{nullptr};
};

// Constant-initialised and trivially destructible (its entries are never freed): no guard on
// first use, which a fork during it would leave held in the child, and nothing destroyed at exit.
TypeNameCache gTypeNameCache;

TypeNameCache& typeNameCache() { return gTypeNameCache; }

// Sets done when it goes out of scope, whether the inner run returned or threw.
class SetOnExit {
 public:
  explicit SetOnExit(Event& event) : event(event) {}
  ~SetOnExit() { event.set(); }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  Event& event;
};

}  // namespace

Task::Task() : typeNamePrefix("class ") {}

Task::~Task() = default;

std::string Task::getName() {
  std::string text = typeNameCache().lookUp(typeid(*this));
  if (typeNamePrefix.empty() || typeNamePrefix.size() > text.size() ||
      text.compare(0, typeNamePrefix.size(), typeNamePrefix) != 0) {
    return text;
  }
  return text.substr(typeNamePrefix.size());
}

BlockingTask::BlockingTask(std::shared_ptr<Task> inner) : done(true), inner(std::move(inner)) {}

BlockingTask::~BlockingTask() { inner.reset(); }

void BlockingTask::run() {
  SetOnExit setDone(done);
  inner->run();
}

std::string BlockingTask::getName() { return "BT-" + inner->getName(); }

void BlockingTask::waitUntilDone() { done.wait(); }

void BlockingTask::abandon() { done.set(); }

Runnable::~Runnable() = default;

}  // namespace kiv
