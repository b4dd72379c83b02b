// The thread helpers of TestSupport.h over /proc/self/task, where Linux lists the process's
// threads with their names (comm) and scheduler fields (stat). Where /proc is missing,
// canSeeThreads() says so and the tests that need the helpers skip.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace kivtest {

namespace {

const char kTaskDirectory[] = "/proc/self/task";

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The fields of /proc/self/task/<id>/stat after the parenthesised name.
std::vector<std::string> statFields(std::uint32_t threadId) {
  std::ifstream in(std::string(kTaskDirectory) + "/" + std::to_string(threadId) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) {
    return fields;
  }
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  while (rest >> field) {
    fields.push_back(field);
  }
  return fields;
}

}  // namespace

bool canSeeThreads() {
  std::error_code error;
  return std::filesystem::is_directory(kTaskDirectory, error);
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kTaskDirectory, error)) {
    // A thread may end between listing and reading; it then yields an empty name.
    names.push_back(readLine(entry.path().string() + "/comm"));
  }
  return names;
}

std::size_t threadCount() { return threadNames().size(); }

// The kernel's id of the calling thread, the name of its folder in /proc/self/task.
std::uint32_t ownThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

std::string ownThreadName() {
  return readLine(std::string(kTaskDirectory) + "/" + std::to_string(ownThreadId()) + "/comm");
}

bool isSleeping(std::uint32_t threadId) {
  const std::vector<std::string> fields = statFields(threadId);
  return !fields.empty() && fields[0] == "S";
}

long cpuTicks(std::uint32_t threadId) {
  // After the name: state is field 0, utime field 11, stime field 12.
  const std::vector<std::string> fields = statFields(threadId);
  if (fields.size() < 13) {
    return -1;
  }
  return std::stol(fields[11]) + std::stol(fields[12]);
}

std::uint32_t threadIdNamed(const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kTaskDirectory, error)) {
    if (readLine(entry.path().string() + "/comm") == name) {
      return static_cast<std::uint32_t>(std::stoul(entry.path().filename().string()));
    }
  }
  return 0;
}

}  // namespace kivtest
