#include "kiv/Task.h"

#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#if defined(__GNUC__)
#include <cxxabi.h>

#include <cstdlib>
#endif

#include "platform/Platform.h"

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

// Readable type names, worked out once per type. Never destroyed: detached pool threads may
// still name tasks while the process exits.
class TypeNameCache {
 public:
  std::string lookUp(const std::type_info& type) {
    const std::type_index key(type);
    section.lock();
    auto found = names.find(key);
    if (found != names.end()) {
      std::string name = found->second;
      section.unlock();
      return name;
    }
    section.unlock();
    // Demangle outside the lock; two threads meeting a new type at once both do it, harmlessly.
    std::string name = readableTypeName(type);
    section.lock();
    try {
      names.emplace(key, name);
    } catch (...) {
      section.unlock();
      throw;
    }
    section.unlock();
    return name;
  }

 private:
  platform::CriticalSection section;
  std::unordered_map<std::type_index, std::string> names;  // guarded by section
};

TypeNameCache& typeNameCache() {
  static TypeNameCache* const cache = new TypeNameCache;
  return *cache;
}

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
