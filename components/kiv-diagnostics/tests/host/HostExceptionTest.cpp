// A host that uses the C++ interface catches, by type, the standard exceptions that leave it:
// std::bad_alloc when the library cannot copy a record, std::system_error from a call the library
// makes. On Windows this holds only when the host and the DLLs share one C++ runtime and one
// unwinder (the runtime DLLs beside them); with a runtime linked into each module the first
// exception ends the process instead. Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "HostSupport.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivdiagnostics/kivdiagnostics.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace {

using namespace KIVDiagnostics;

constexpr unsigned int kGenerousMs = 60000;

std::string Page() { return DiagnosticsWrapper::GetDiagnosticsHTML(DiagnosticsTypeDefault); }

TEST(HostExceptionTest, CatchesBadAllocAndWorksOnOnceMemoryIsBack) {
  DiagnosticsWrapper::Initialise();
  // Made before memory runs short: the library must copy it, and cannot.
  const std::string big(64u << 20, 'v');
  ASSERT_NE(kivtest_fail_allocations_of(big.size() / 2), 0) << "could not make allocations fail";
  bool caught = false;
  int uncaught = -1;
  try {
    DiagnosticsWrapper::AddRecord(Error, Proxy, "too big", big, 0, "", "");
  } catch (const std::bad_alloc&) {
    caught = true;
    uncaught = std::uncaught_exceptions();
  } catch (...) {
    kivtest_allow_allocations();
    throw;
  }
  kivtest_allow_allocations();
  EXPECT_TRUE(caught);
  EXPECT_EQ(uncaught, 0);
  EXPECT_EQ(std::uncaught_exceptions(), 0);

  DiagnosticsWrapper::AddRecord(Info, Proxy, "after", "memory is back", 0, "", "");
  ASSERT_TRUE(WaitForPendingRecords(kGenerousMs));
  const std::string page = Page();
  EXPECT_NE(page.find("memory is back"), std::string::npos);
  EXPECT_EQ(page.find("too big"), std::string::npos);
}

TEST(HostExceptionTest, CatchesSystemErrorWithItsCode) {
  DiagnosticsWrapper::Initialise();
  bool caught = false;
  try {
    // The test logger throws for this name, from the masking that comes before the queueing.
    DiagnosticsWrapper::AddRecord(Warning, Meetings, "throw:system_error", "v", 0, "", "");
  } catch (const std::system_error& error) {
    caught = true;
    // Equal only when host and library share the runtime that defines the category.
    EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(error.code().category(), std::generic_category());
    EXPECT_EQ(std::uncaught_exceptions(), 0);
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(std::uncaught_exceptions(), 0);

  DiagnosticsWrapper::AddRecord(Info, Meetings, "after", "still working", 0, "", "");
  ASSERT_TRUE(WaitForPendingRecords(kGenerousMs));
  const std::string page = Page();
  EXPECT_NE(page.find("still working"), std::string::npos);
  // The call failed before the record was queued, so nothing of it is stored.
  EXPECT_EQ(page.find("throw:system_error"), std::string::npos);
}

#if defined(__linux__)
// A host thread cancelled while it waits inside the C interface ends as cancelled: the statuses
// are made from exceptions, but the unwind of a cancellation passes through (swallowed, it would
// abort the process).
TEST(HostExceptionTest, ThreadCancelledInsideTheCInterfaceEndsAndTheLibraryWorksOn) {
  ASSERT_EQ(kivdiagnostics_initialise(), KIVDIAGNOSTICS_OK);
  // Keeps the worker busy, so the wait below blocks (a list to escape and render).
  std::string list;
  for (int i = 0; i < (1 << 20); ++i) list += "a<b>c;";
  DiagnosticsWrapper::AddRecord(Info, Voicemail, "long list", list, List | Link, "", "");
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  // Cancelled at its first cancellation point, the wait inside the call.
                  pthread_cancel(pthread_self());
                  kivdiagnostics_wait_for_pending_records(kGenerousMs);
                  return nullptr;
                },
                nullptr),
            0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);

  EXPECT_EQ(kivdiagnostics_wait_for_pending_records(kGenerousMs), KIVDIAGNOSTICS_OK);
  DiagnosticsWrapper::AddRecord(Info, Voicemail, "after", "still working", 0, "", "");
  ASSERT_TRUE(WaitForPendingRecords(kGenerousMs));
  EXPECT_NE(Page().find("still working"), std::string::npos);
}
#endif

}  // namespace
