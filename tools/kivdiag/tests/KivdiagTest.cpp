// Runs the built kivdiag as a separate process, so every test gets a fresh engine and sees the
// exit status, the files and the messages exactly as a user does.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#if defined(__linux__)
#include <acl/libacl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessRunner.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears the immutable flag of a folder, in which then not even root can create a file.
// False where the file system or the process's rights do not allow it.
bool SetImmutable(const fs::path& dir, bool on) {
#if defined(__linux__)
  // The flag is changed through an open descriptor, and O_DIRECTORY makes the open fail for a path
  // that is not a folder. ClearWork relies on a plain false result here, because it calls this for
  // folders that never had the flag.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  // The present flags are read first and only one bit of them is changed. Writing FS_IMMUTABLE_FL
  // alone would clear the other attributes the folder has.
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
#else
  (void)dir;
  (void)on;
  // Elsewhere the flag counts as impossible to set, which makes MakeLockedFolder skip its row when
  // the tests run as root.
  return false;
#endif
}

using nlohmann::json;

// What one run left behind: how it ended and the full text of its two output streams. RunRequest
// and RunInterrupted fill it after the process has ended, from the files the streams were sent to.
struct Outcome {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Reads the bytes unchanged, without line end conversion. A file that cannot be opened gives an
// empty string, the same as an empty file, so tests that care about the difference also compare
// WorkFiles().
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held before. Binary mode matters for the inputs with CR LF, Ctrl-Z and
// NUL bytes, which must reach kivdiag exactly as the test wrote them.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fixture with a working directory for kivdiag (where it writes) and a separate directory for
// the standard streams, so that a test can list exactly what kivdiag created.
class KivdiagTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test's body but still call TearDown, which is
  // why TearDown asks again whether root is empty.
  void SetUp() override {
    root = kivdiagtest::MakeTemporaryDirectory("kivdiag-test-");
    ASSERT_FALSE(root.empty());
    work = root / "work";
    io = root / "io";
    fs::create_directories(work);
    fs::create_directories(io);
  }
  void TearDown() override {
    std::error_code ignored;
    // ClearWork has to come before remove_all: a folder that a row left immutable or without write
    // permission would keep its contents and with them the whole tree.
    if (!root.empty() && fs::is_directory(work)) ClearWork();
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  // The request for one run; with input, standard input reads it from a file.
  kivdiagtest::ProcessRequest Request(const std::vector<std::string>& args,
                                      const std::string* input = nullptr) {
    // Builds the request without running it, so that a test can still change the streams, the
    // program or the arguments before it calls RunRequest. Without input, the request's standard
    // input stays at the default of ProcessRequest. The working directory is the current folder of
    // the process, so relative names in args refer to it.
    kivdiagtest::ProcessRequest request;
    request.program = kivdiagtest::KivdiagExecutable();
    request.args = args;
    request.workDir = work;
    if (input) {
      request.stdinPath = io / "stdin";
      WriteFile(request.stdinPath, *input);
    }
    request.stdoutPath = io / "stdout";
    request.stderrPath = io / "stderr";
    std::error_code ignored;  // nothing from an earlier run is taken for this one's output
    fs::remove(request.stdoutPath, ignored);
    fs::remove(request.stderrPath, ignored);
    return request;
  }

  // Runs the request to its end and then collects the streams; reading the files earlier would
  // give only part of the text. A problem in running is recorded as a test failure but does not
  // stop the caller, so its own checks still add their messages. The paths come from the request
  // and not from the fixture, so a row that redirected a stream gets the contents of its own
  // target.
  Outcome RunRequest(const kivdiagtest::ProcessRequest& request) {
    Outcome outcome;
    std::string problem;
    outcome.status = kivdiagtest::RunProcess(request, problem);
    EXPECT_TRUE(problem.empty()) << request.program.string() << ": " << problem;
    outcome.out = ReadFile(request.stdoutPath);
    outcome.err = ReadFile(request.stderrPath);
    return outcome;
  }

  Outcome Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
    return RunRequest(Request(args, input));
  }

  // Whether a row that sends kivdiag a signal can run. ThreadSanitizer's runtime holds an
  // asynchronous signal back until the thread it reached returns from a call the runtime
  // intercepts: one that arrives while kivdiag is between two reads of the FIFO inside fread
  // waits for a read that never ends (seen on a loaded two-core machine). Those rows run in the
  // other builds.
  static bool SignalsArrive(std::string& skip) {
#if defined(__SANITIZE_THREAD__)
    skip = "ThreadSanitizer holds a signal back until an intercepted call returns";
    return false;
#else
    (void)skip;
    return true;
#endif
  }

#if !defined(_WIN32)
  // Runs kivdiag with a FIFO as standard input that gets one record and stays open, so kivdiag
  // is still reading; once its temporary file is there, sends it signalNumber. status is -1
  // and the signal that ended kivdiag is expected to be signalNumber.
  Outcome RunInterrupted(const std::vector<std::string>& args, int signalNumber) {
    // This function returns a value, so it can use EXPECT but not ASSERT, which needs a void
    // function. A failed step is therefore recorded and the following ones still run, with the pid
    // tested before it is used.
    Outcome outcome;
    // Written before the start, so that the caller can check that the interrupted run left this
    // text in place. The rows that come here name page.html as their output.
    WriteFile(work / "page.html", "earlier page");
    const fs::path fifo = io / "slow-input";
    // ClearWork empties the working directory but not this folder, so the FIFO of the previous row
    // is still here and would make mkfifo fail.
    fs::remove(fifo);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write, so that the open does not wait for kivdiag, nor kivdiag's for us.
    const int writer = open(fifo.c_str(), O_RDWR);
    EXPECT_GE(writer, 0);
    const std::string line = R"({"type":"Info","section":"Proxy","name":"n","value":"v"})"
                             "\n";
    // The line is written before kivdiag runs. It is short enough for the pipe's buffer, and the
    // descriptor is open for reading too, so the write neither waits nor fails for want of a
    // reader.
    EXPECT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    kivdiagtest::ProcessRequest request = Request(args);
    request.stdinPath = fifo;
    std::string problem;
    // Returns while kivdiag is still running, unlike RunProcess, so that the test can watch the
    // folder and send the signal in the meantime.
    const int pid = kivdiagtest::StartProcess(request, problem);
    EXPECT_GT(pid, 0) << problem;
    if (pid > 0) {
      // The two minutes limit only a run that makes no temporary file; otherwise the loop ends
      // soon after the file appears, as it looks about every 10 milliseconds. The steady clock is
      // used because a change of the system time does not move it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      bool seen = false;
      while (!seen && std::chrono::steady_clock::now() < deadline) {
        // The test does not know the temporary file's full name, only its extension. Seeing it
        // proves that the signal arrives while there is something to clean up.
        for (const auto& entry : fs::directory_iterator(work)) {
          if (entry.path().extension() == ".tmp") seen = true;
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling
      }
      EXPECT_TRUE(seen) << "kivdiag made no temporary file";
      // Sent even if no temporary file was seen. kivdiag would otherwise go on waiting at the open
      // FIFO, and WaitForProcess with it.
      kill(pid, signalNumber);
      int endedBy = 0;
      outcome.status = kivdiagtest::WaitForProcess(pid, endedBy, problem);
      // Compares the signal that ended the process, which is more than a failing exit status:
      // after its cleanup kivdiag must still end by the signal itself.
      EXPECT_EQ(endedBy, signalNumber) << problem;
    }
    // Stays open until the process has ended. Closing it earlier would show kivdiag the end of its
    // input, and the run could finish normally before the signal came.
    close(writer);
    outcome.out = ReadFile(request.stdoutPath);
    outcome.err = ReadFile(request.stderrPath);
    return outcome;
  }
#endif

  // Empties the working directory between the rows of a table.
  void ClearWork() {
    for (const auto& entry : fs::directory_iterator(work)) {
      std::error_code ignored;
      // symlink_status looks at the entry itself, so a link to a folder is not taken for a folder.
      // With the status of the target, the permissions of whatever the link points to would be
      // changed.
      if (fs::is_directory(entry.symlink_status())) {  // a folder a row made unwritable
        // The immutable flag goes first, because while it is set the permissions cannot be changed
        // either. For folders without the flag the call has no effect, and its result is not
        // needed.
        SetImmutable(entry.path(), false);
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
      fs::remove_all(entry.path(), ignored);
    }
  }

  // An empty string still gives kivdiag a standard input here, namely an empty file, whereas Run
  // without input leaves the request's default.
  Outcome RunWithInput(const std::vector<std::string>& args, const std::string& input) {
    return Run(args, &input);
  }

  // The names of everything in the working directory.
  std::set<std::string> WorkFiles() {
    // Lists one level only, including links whose target does not exist. A leftover temporary file
    // shows up as an extra name, which is how the tests notice one; rows that write into a
    // subfolder count the entries there themselves. The set makes the comparison independent of
    // the order in which the folder is listed.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // root holds the other two folders and whatever else a test puts beside them, and TearDown
  // removes it as a whole. Rows rely on io keeping its files while work is emptied between them.
  fs::path root;
  fs::path work;
  fs::path io;
};

// Records that need every kind of escaping and rendering, and a key given twice.
const char kMixedInput[] =
    R"({"type":"Error","section":"CertificateValidation","name":"<script>alert(1)</script>","value":"Name \"a&b\" isn't valid"})"
    "\n"
    R"({"type":"Info","section":"Proxy","name":"Proxy servers","value":"http://192.0.2.10:8080;http://192.0.2.11:8080","format":["list","link"]})"
    "\n\n"
    R"({"type":"Warning","section":"TQN Configuration","name":"Configuration file","value":"https://tqn.example.com/show?a=1&b=2","format":["form"],"task":"show \"all\"","cred":"k<1>"})"
    "\n"
    R"({"type":7,"section":10,"name":"_sips._tcp.example.com","value":"10 60 5061 sip1.example.com.;20 40 5061 sip2.example.com.","format":1})"
    "\n"
    R"({"type":"Info","section":"Meetings","name":"Calendar","value":"value-one"})"
    "\n"
    R"({"type":"Warning","section":"Meetings","name":"Calendar","value":"value-two"})"
    "\n";

// Six lines go in and five records are stored, because the two "Calendar" lines share section and
// name and the later one replaces the earlier, although their types differ.
TEST_F(KivdiagTest, RoundTripToThePageShowsEveryRecordEscapedAndRendered) {
  WriteFile(work / "in.jsonl", kMixedInput);
  const Outcome outcome = Run({"in.jsonl", "-o", "page.html"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "page.html"}));
  EXPECT_NE(outcome.err.find("wrote page.html: 5 records stored"), std::string::npos)
      << outcome.err;

  const std::string page = ReadFile(work / "page.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // Whole table cells are compared, so a row covers the escaping, the colour and the rendering at
  // once. Error is bold red, Warning orange, and Info black; type 7 is black too. "list" splits
  // the value at the semicolons into parts joined by <br>, "link" makes each part a link, and
  // "form" turns the value into the form's action with task and cred as hidden fields.
  const char* const rows[] = {
      "<td style=\"width:30%\">&lt;script&gt;alert(1)&lt;/script&gt;</td><td "
      "style=\"width:70%;font-weight: bold; color: red\">Name &quot;a&amp;b&quot; isn&#39;t "
      "valid</td></tr>",
      "<td style=\"width:30%\">Proxy servers</td><td style=\"width:70%;color: black\"><a "
      "href=\"http://192.0.2.10:8080\" target=\"blank\"> http://192.0.2.10:8080</a><br><a "
      "href=\"http://192.0.2.11:8080\" target=\"blank\"> http://192.0.2.11:8080</a></td></tr>",
      "<td style=\"width:30%\">Configuration file</td><td style=\"width:70%;color: "
      "orange\"><form action = \"https://tqn.example.com/show?a=1&amp;b=2\" "
      "method=\"post\"><input type=\"hidden\" name=\"cmd\" value=\"execute\"><input "
      "type=\"hidden\" name=\"task\" value=\"show &quot;all&quot;\"><input type=\"hidden\" "
      "name=\"cred\" value=\"k&lt;1&gt;\"><input type=\"submit\" value=\"Show "
      "content\"></form></td></tr>",
      "<td style=\"width:30%\">_sips._tcp.example.com</td><td style=\"width:70%;color: "
      "black\">10 60 5061 sip1.example.com.<br>20 40 5061 sip2.example.com.</td></tr>",
      "<td style=\"width:30%\">Calendar</td><td style=\"width:70%;color: "
      "orange\">value-two</td></tr>",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    EXPECT_NE(page.find(row), std::string::npos);
  }
  // The page must not contain this tag anywhere; the record name that holds it may appear only in
  // its escaped form. The next line checks that the replaced "Calendar" value is gone as well.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("value-one"), std::string::npos);

  // Sections with records appear in section order; the others not at all.
  std::size_t previous = 0;
  // The titles stand in the order of their section numbers 4, 6, 8, 9, 10. The input has them in
  // the order 6, 9, 4, 10, 8, so a page written in input order would fail.
  for (const char* title :
       {"TQN Configuration", "Certificate Validation", "Meetings", "Proxy", "DNS Records"}) {
    SCOPED_TRACE(title);
    // The cell's tags and the leading blank are part of the search, so that a title is not found
    // in a record: "Proxy" alone would also match "Proxy servers".
    const auto at = page.find(std::string("<td> ") + title + "</td>");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);
    previous = at;
  }
  for (const char* title : {"<td> Discovery</td>", "<td> Presence Server</td>", "<td> YEL</td>"}) {
    EXPECT_EQ(page.find(title), std::string::npos) << title;
  }
}

TEST_F(KivdiagTest, RoundTripToDataGivesBackEveryRecordAsTheLibraryStoresIt) {
  WriteFile(work / "in.jsonl", kMixedInput);
  const Outcome outcome = Run({"--data", "in.jsonl"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "diagnostics.json"}));

  const json data = json::parse(ReadFile(work / "diagnostics.json"));
  ASSERT_TRUE(data.is_array());
  // Has to be fatal: the loops below index data with [], which does not check the range of a
  // constant json array.
  ASSERT_EQ(data.size(), 12u);
  // The numbers follow from the input: Info, Warning and Error are stored as 0, 1 and 2, and 7
  // stays 7. The formats are bits, with list 1, link 2 and form 4, so ["list","link"] becomes 1 +
  // 2 = 3. The stored texts are already escaped and rendered, which is why value holds markup and
  // task and cred hold entities.
  const struct {
    int section;
    json record;
  } expected[] = {
      {4,
       {{"name", "Configuration file"},
        {"type", 1},
        {"format", 4},
        {"value",
         "<form action = \"https://tqn.example.com/show?a=1&amp;b=2\" method=\"post\"><input "
         "type=\"hidden\" name=\"cmd\" value=\"execute\"><input type=\"hidden\" name=\"task\" "
         "value=\"show &quot;all&quot;\"><input type=\"hidden\" name=\"cred\" "
         "value=\"k&lt;1&gt;\"><input type=\"submit\" value=\"Show content\"></form>"},
        {"task", "show &quot;all&quot;"},
        {"cred", "k&lt;1&gt;"}}},
      {6,
       {{"name", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"type", 2},
        {"format", 0},
        {"value", "Name &quot;a&amp;b&quot; isn&#39;t valid"},
        {"task", ""},
        {"cred", ""}}},
      {8,
       {{"name", "Calendar"},
        {"type", 1},
        {"format", 0},
        {"value", "value-two"},
        {"task", ""},
        {"cred", ""}}},
      {9,
       {{"name", "Proxy servers"},
        {"type", 0},
        {"format", 3},
        {"value",
         "<a href=\"http://192.0.2.10:8080\" target=\"blank\"> http://192.0.2.10:8080</a><br><a "
         "href=\"http://192.0.2.11:8080\" target=\"blank\"> http://192.0.2.11:8080</a>"},
        {"task", ""},
        {"cred", ""}}},
      {10,
       {{"name", "_sips._tcp.example.com"},
        {"type", 7},
        {"format", 1},
        {"value", "10 60 5061 sip1.example.com.<br>20 40 5061 sip2.example.com."},
        {"task", ""},
        {"cred", ""}}},
  };
  std::set<int> withRecords;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.section);
    // Remembers the five sections with a record, so that the loop at the end can require the other
    // seven to be present with an empty list.
    withRecords.insert(e.section);
    const json& section = data[static_cast<std::size_t>(e.section)];
    EXPECT_EQ(section.at("section"), e.section);
    ASSERT_EQ(section.at("records").size(), 1u);
    // Compares the whole object, so a field too many in the stored record fails as well as a wrong
    // value.
    EXPECT_EQ(section.at("records")[0], e.record);
  }
  for (int i = 0; i < 12; ++i) {
    if (withRecords.count(i) == 0) {
      EXPECT_TRUE(data[static_cast<std::size_t>(i)].at("records").empty()) << i;
    }
  }
}

TEST_F(KivdiagTest, WithoutInputWritesTheSampleToDiagnosticsHtmlWithEverySection) {
  const Outcome outcome = Run({});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"diagnostics.html"}));
  const std::string page = ReadFile(work / "diagnostics.html");
  // All twelve titles, in section order. A section without records would not get a title on the
  // page, so this also requires the sample to have at least one record for each.
  for (const char* title : {"Discovery", "Zarvi", "YEL", "TQN Summary", "TQN Configuration",
                            "Voicemail", "Certificate Validation", "Active Directory", "Meetings",
                            "Proxy", "DNS Records", "Presence Server"}) {
    SCOPED_TRACE(title);
    EXPECT_NE(page.find(std::string("<td> ") + title + "</td>"), std::string::npos);
  }
  // One piece for each kind of rendering: a Warning, an Error, a list, a link and a form. The last
  // one is a search filter whose "&" must come out as an entity.
  for (const char* piece : {"color: orange", "color: red", "<br>", "<a href=", "Show content",
                            "(&amp;(objectClass=person)(mail=*))"}) {
    SCOPED_TRACE(piece);
    EXPECT_NE(page.find(piece), std::string::npos);
  }
}

TEST_F(KivdiagTest, PrintedSampleFedBackGivesTheSameDataAsTheBuiltInOne) {
  const Outcome printed = Run({"--print-sample"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // Kept outside the working directory and passed by its full path, so that kivdiag reads it as an
  // ordinary input file.
  WriteFile(io / "sample.jsonl", printed.out);

  const Outcome builtIn = Run({"--data", "-o", "builtin.json"});
  const Outcome fed = Run({"--data", "-o", "fed.json", (io / "sample.jsonl").string()});
  ASSERT_EQ(builtIn.status, 0) << builtIn.err;
  ASSERT_EQ(fed.status, 0) << fed.err;
  const json data = json::parse(ReadFile(work / "builtin.json"));
  // The parsed values are compared and not the bytes, so the layout of the two files does not
  // matter. The loop below makes sure that the two are not equal merely because both are empty.
  EXPECT_EQ(json::parse(ReadFile(work / "fed.json")), data);
  for (const auto& section : data) {
    EXPECT_FALSE(section.at("records").empty()) << section.at("title");
  }
}

TEST_F(KivdiagTest, ReadsStandardInputAndWritesStandardOutput) {
  const Outcome outcome = RunWithInput(
      {"--data", "-o", "-", "-"},
      R"({"type":"Info","section":"Presence Server","name":"Status","value":"Available"})"
      "\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(WorkFiles().empty());
  // Parsing the whole of standard output as JSON shows that no message was mixed into it; the
  // messages go to standard error, as the last check requires.
  const json data = json::parse(outcome.out);
  ASSERT_EQ(data.at(11).at("records").size(), 1u);
  EXPECT_EQ(data.at(11).at("records")[0].at("value"), "Available");
  EXPECT_NE(outcome.err.find("wrote standard output"), std::string::npos) << outcome.err;
}

TEST_F(KivdiagTest, StoresEveryRecordAndReportsProgress) {
  // More than one kProgressStep of 100000 and less than two, so reading and queueing each pass one
  // step and report it.
  constexpr int kRecords = 120000;
  std::string input;
  for (int i = 0; i < kRecords; ++i) {
    // The number i determines the whole record. For i = 14, the type is 14 % 3 = 2, the section 14
    // % 12 = 2, the name "record-14" and the value "value-14". The names are all different, so no
    // record replaces another.
    input += R"({"type":)" + std::to_string(i % 3) + R"(,"section":)" + std::to_string(i % 12) +
             R"(,"name":"record-)" + std::to_string(i) + R"(","value":"value-)" +
             std::to_string(i) + "\"}\n";
  }
  WriteFile(io / "many.jsonl", input);
  const Outcome outcome = Run({"--data", "-o", "many.json", (io / "many.jsonl").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  for (const char* progress :
       {"kivdiag: read 100000 lines", "kivdiag: queued 100000 of 120000 records",
        "kivdiag: waiting for the library to store 120000 records"}) {
    // The line end belongs to the searched text, so the message must stop there and cannot be the
    // beginning of a longer one.
    const std::string line = progress + std::string(kivdiagtest::kTextLineEnd);
    EXPECT_NE(outcome.err.find(line), std::string::npos) << progress;
  }

  const json data = json::parse(ReadFile(work / "many.json"));
  std::size_t stored = 0;
  for (std::size_t s = 0; s < 12; ++s) {
    for (const auto& record : data.at(s).at("records")) {
      const std::string name = record.at("name");
      // Skips the seven characters of "record-" to get i back from the name. Type, section and
      // value are then worked out again from i, so fields exchanged between two records would be
      // noticed.
      const int i = std::stoi(name.substr(7));
      ASSERT_EQ(static_cast<std::size_t>(i % 12), s) << name;
      ASSERT_EQ(record.at("value"), "value-" + std::to_string(i));
      ASSERT_EQ(record.at("type"), i % 3);
      ++stored;
    }
  }
  // Together with the checks in the loop, the total shows that no record was lost on its way
  // through the queue.
  EXPECT_EQ(stored, static_cast<std::size_t>(kRecords));
}

TEST_F(KivdiagTest, StandardInputGivesTheSameResultAsTheSameBytesInAFile) {
  const std::string a = R"({"type":"Info","section":"Proxy","name":"a","value":"v"})";
  const std::string b = R"({"type":"Info","section":"Proxy","name":"b","value":"w"})";
  const struct {
    const char* what;
    std::string input;
    int status;
  } cases[] = {
      {"CR LF line ends", a + "\r\n\r\n" + b + "\r\n", 0},
      // In the C runtime's text mode on Windows this byte would end the input.
      {"a Ctrl-Z byte between lines", a + "\n\x1a" + b + "\n", 2},
  };
  // Runs the same bytes once as a named file and once through standard input. For good input the
  // data must be equal; for bad input the messages differ in the name of the source, in.jsonl or
  // <stdin>. The CR LF row has a line with nothing but a CR, which counts as blank, and still
  // gives both records.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(work / "in.jsonl", c.input);
    const Outcome fromFile = Run({"--data", "-o", "-", "in.jsonl"});
    const Outcome fromStdin = RunWithInput({"--data", "-o", "-", "-"}, c.input);
    EXPECT_EQ(fromFile.status, c.status) << fromFile.err;
    EXPECT_EQ(fromStdin.status, c.status) << fromStdin.err;
    if (c.status == 0) {
      const json data = json::parse(fromFile.out);
      EXPECT_EQ(data.at(9).at("records").size(), 2u);
      EXPECT_EQ(json::parse(fromStdin.out), data);
    } else {
      EXPECT_EQ(fromFile.err.rfind("kivdiag: in.jsonl:2: not valid JSON", 0), 0u) << fromFile.err;
      EXPECT_EQ(fromStdin.err.rfind("kivdiag: <stdin>:2: not valid JSON", 0), 0u) << fromStdin.err;
      EXPECT_TRUE(fromStdin.out.empty());
    }
  }
}

TEST_F(KivdiagTest, TheLastLineForAKeyWinsWhenFedFromOneThread) {
  std::string input;
  // All lines have the same section and name, so a single record is left. Its value must be v1999,
  // which fails if the records are stored in another order than that of the lines.
  for (int i = 0; i < 2000; ++i) {
    input +=
        R"({"type":0,"section":"Proxy","name":"mode","value":"v)" + std::to_string(i) + "\"}\n";
  }
  const Outcome outcome = RunWithInput({"--data", "-o", "out.json", "-"}, input);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json records = json::parse(ReadFile(work / "out.json")).at(9).at("records");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("value"), "v1999");
}

TEST_F(KivdiagTest, ABadLineFailsNamingItsLineAndFieldAndWritesNothing) {
  const std::string good = R"({"type":"Info","section":"Proxy","name":"n","value":"v"})";
  // The expected line numbers count blank lines too: in the first case the bad line follows a good
  // and a blank one and is number 3. The second case has a good line after the bad one, which must
  // not save the run. 2147483648 is one more than the largest 32-bit int.
  const std::pair<std::string, std::string> cases[] = {
      {good + "\n\n" + R"({"type":"Info","section":"Nowhere","name":"n","value":"v"})" + "\n",
       "kivdiag: in.jsonl:3: field \"section\": unknown section \"Nowhere\""},
      {good + "\n" + R"({"type":"Info","section":"Proxy","name":"n"})" + "\n" + good + "\n",
       "kivdiag: in.jsonl:2: field \"value\": missing"},
      {R"({"type":"Info","section":"Proxy","name":"n","value":"v","colour":"red"})",
       "kivdiag: in.jsonl:1: field \"colour\": unknown field"},
      {good + "\n" + good + "\n" + good + "\n{\"type\":\n",
       "kivdiag: in.jsonl:4: not valid JSON at column"},
      {R"({"type":2147483648,"section":"Proxy","name":"n","value":"v"})",
       "kivdiag: in.jsonl:1: field \"type\": 2147483648 is out of range"},
      {R"({"type":0,"section":"Proxy","name":"n","value":"v","format":["bold"]})",
       "kivdiag: in.jsonl:1: field \"format\": unknown format \"bold\""},
      {R"({"type":0,"section":"Proxy","name":"","value":"v"})",
       "kivdiag: in.jsonl:1: field \"name\": must not be empty"},
  };
  WriteFile(work / "kept.html", "earlier page");
  for (const auto& [input, message] : cases) {
    // Three kinds of output: a new page, the default name of --data, and a page that already
    // exists. After a bad line the first two must not appear and the third must keep its text.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-o", "page.html"}, std::vector<std::string>{"--data"},
          std::vector<std::string>{"-o", "kept.html"}}) {
      SCOPED_TRACE(message + " with " + mode[0]);
      WriteFile(work / "in.jsonl", input);
      std::vector<std::string> args = mode;
      args.push_back("in.jsonl");
      const Outcome outcome = Run(args);
      EXPECT_EQ(outcome.status, 2);
      // The message must be the very first thing on standard error, so nothing may be printed
      // before it.
      EXPECT_EQ(outcome.err.rfind(message, 0), 0u) << outcome.err;
      EXPECT_TRUE(outcome.out.empty());
      EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "kept.html"}));
      EXPECT_EQ(ReadFile(work / "kept.html"), "earlier page");
    }
  }
}

// The lines of a program's standard error, without their line ends.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The line end of the last line does not add an empty line, and an empty text gives no lines at
  // all, so the size of the result is the number of messages. The CR is removed for systems whose
  // text streams end lines with CR LF.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST_F(KivdiagTest, CheckReportsEveryBadLineOfEveryFileAndWritesNothing) {
  const std::string good = R"({"type":"Info","section":"Proxy","name":"n","value":"v"})";
  const std::string noValue = R"({"type":"Info","section":"Proxy","name":"n"})";
  // Six lines: good, bad section, good, no value, blank, not JSON. The bad ones are therefore 2, 4
  // and 6, and the blank fifth line is included in "checked 6 lines".
  const std::string threeBad = good + "\n" +
                               R"({"type":"Info","section":"Nowhere","name":"n","value":"v"})" +
                               "\n" + good + "\n" + noValue + "\n\n" + "not json\n";
  const auto repeated = [](const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line + "\n";
    return text;
  };
  // The messages for count lines without a value, as --check shows them: the first 100, then
  // how many more.
  const auto noValueMessages = [](const std::string& file, int count) {
    // For 101 lines this gives 100 messages and then "1 more bad lines not shown". For 100 lines
    // there is no such last line, so the two rows that use these counts pin down both sides of the
    // limit.
    std::vector<std::string> lines;
    for (int i = 1; i <= count && i <= 100; ++i) {
      lines.push_back("kivdiag: " + file + ":" + std::to_string(i) + ": field \"value\": missing");
    }
    if (count > 100) {
      lines.push_back("kivdiag: " + std::to_string(count - 100) +
                      " more bad lines not shown (only the first 100 are)");
    }
    return lines;
  };
  const auto with = [](std::vector<std::string> lines, const std::string& last) {
    lines.push_back(last);
    return lines;
  };
  // The status tells failures apart: 2 for bad lines and 1 when a file could not be opened, even
  // if bad lines were found as well. The final summary counts only the files that were opened, so
  // three arguments with one absent file give "2 files".
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name and contents
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;  // each line of standard error starts with its own
  } rows[] = {
      {"three bad lines give three messages",
       {{"in.jsonl", threeBad}},
       {"--check", "in.jsonl"},
       2,
       {"kivdiag: in.jsonl:2: field \"section\": unknown section \"Nowhere\"",
        "kivdiag: in.jsonl:4: field \"value\": missing",
        "kivdiag: in.jsonl:6: not valid JSON at column 2",
        "kivdiag: checked 6 lines in 1 files: 3 bad lines"}},
      {"a normal run still stops at the first bad line",
       {{"in.jsonl", threeBad}},
       {"-o", "page.html", "in.jsonl"},
       2,
       {"kivdiag: in.jsonl:2: field \"section\": unknown section \"Nowhere\""}},
      {"good lines only",
       {{"in.jsonl", good + "\n\n" + good}},
       {"--check", "in.jsonl"},
       0,
       {"kivdiag: checked 3 lines in 1 files: no bad line"}},
      {"100 bad lines are all shown",
       {{"in.jsonl", repeated(noValue, 100)}},
       {"--check", "in.jsonl"},
       2,
       with(noValueMessages("in.jsonl", 100),
            "kivdiag: checked 100 lines in 1 files: 100 bad lines")},
      {"101 bad lines: 100 shown and a count",
       {{"in.jsonl", repeated(noValue, 101)}},
       {"--check", "in.jsonl"},
       2,
       with(noValueMessages("in.jsonl", 101),
            "kivdiag: checked 101 lines in 1 files: 101 bad lines")},
      {"250 bad lines over two files: 100 shown and a count",
       {{"a.jsonl", repeated(noValue, 60)}, {"b.jsonl", repeated(noValue, 190)}},
       {"--check", "a.jsonl", "b.jsonl"},
       2,
       [&] {
         // The limit of 100 holds for the run and not for a file: 60 messages come from a.jsonl
         // and 40 from b.jsonl. With 60 + 190 = 250 bad lines, 250 - 100 = 150 remain unshown.
         std::vector<std::string> lines = noValueMessages("a.jsonl", 60);
         for (const std::string& line : noValueMessages("b.jsonl", 40)) lines.push_back(line);
         lines.push_back("kivdiag: 150 more bad lines not shown (only the first 100 are)");
         lines.push_back("kivdiag: checked 250 lines in 2 files: 250 bad lines");
         return lines;
       }()},
      {"several files, each in the order given, standard input among them",
       {{"a.jsonl", good + "\n" + noValue + "\n"}, {"b.jsonl", good + "\n"}, {"c.jsonl", "[]"}},
       {"--check", "c.jsonl", "b.jsonl", "-", "a.jsonl"},
       2,
       {"kivdiag: c.jsonl:1: not a JSON object", "kivdiag: <stdin>:1: field \"value\": missing",
        "kivdiag: a.jsonl:2: field \"value\": missing",
        "kivdiag: checked 5 lines in 4 files: 3 bad lines"}},
      {"a missing file: the others are still checked, and it exits with 1",
       {{"a.jsonl", noValue + "\n"}, {"b.jsonl", good + "\n"}},
       {"--check", "a.jsonl", "missing.jsonl", "b.jsonl"},
       1,
       {"kivdiag: a.jsonl:1: field \"value\": missing", "kivdiag: cannot open \"missing.jsonl\": ",
        "kivdiag: checked 2 lines in 2 files: 1 bad lines"}},
      {"a missing file, all else good",
       {{"b.jsonl", good + "\n"}},
       {"--check", "missing.jsonl", "b.jsonl"},
       1,
       {"kivdiag: cannot open \"missing.jsonl\": ",
        "kivdiag: checked 1 lines in 1 files: no bad line"}},
  };
  // Every row gets this as standard input, but only the row with "-" among its arguments may count
  // it. In the other rows, reading it would change the number of lines and files in the summary.
  const std::string stdinLine = noValue + "\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ClearWork();
    std::set<std::string> names;
    for (const auto& [name, contents] : row.files) {
      WriteFile(work / name, contents);
      names.insert(name);
    }
    const Outcome outcome = RunWithInput(row.args, stdinLine);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_TRUE(outcome.out.empty());
    // --check must not create a file, and neither may the one normal run in the table, which stops
    // at a bad line.
    EXPECT_EQ(WorkFiles(), names);
    const std::vector<std::string> lines = LinesOf(outcome.err);
    // Fatal, because the loop below uses one index for both lists. Equal sizes also mean that no
    // unexpected message was printed.
    ASSERT_EQ(lines.size(), row.messages.size()) << outcome.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Only the start is compared, since the reason why a file cannot be opened comes from the
      // system and its wording may differ.
      EXPECT_EQ(lines[i].rfind(row.messages[i], 0), 0u) << lines[i];
    }
  }
}

TEST_F(KivdiagTest, StandardInputErrorsNameStdinAsTheSource) {
  // The blank first line is skipped but counted, so the bad line is number 2.
  const Outcome outcome = RunWithInput({"-"}, "\nnot json\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err.rfind("kivdiag: <stdin>:2: not valid JSON", 0), 0u) << outcome.err;
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(KivdiagTest, UsageErrorsExitWithTwoPointToHelpAndWriteNothing) {
  // The files named here do not exist. The answer must still be the usage error with status 2 and
  // not the status 1 of a file that cannot be opened, which shows that the arguments are judged
  // before any file is touched.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "kivdiag: unknown option \"--bogus\""},
      {{"--threads", "4"}, "kivdiag: unknown option \"--threads\""},
      {{"a.jsonl", "b.jsonl"}, "kivdiag: more than one input"},
      {{"-o"}, "kivdiag: option \"-o\" needs a value"},
      {{"--check"}, "kivdiag: option \"--check\" needs at least one FILE"},
      {{"--check", "-o", "page.html", "in.jsonl"}, "kivdiag: option \"--check\" only reads"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err.rfind(message, 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("kivdiag --help"), std::string::npos);
    EXPECT_TRUE(WorkFiles().empty());
  }
}

TEST_F(KivdiagTest, ArgumentsArriveExactlyAsGiven) {
  // Blanks, quotes and backslashes in every position, which a command line on Windows must quote
  // and escape; kivdiag quotes the argument back in its message, escaped as input text is (a
  // backslash and a double quote behind a backslash, a tab as \x09).
  const char* const options[] = {
      "--two words",
      "--tab\there",
      "--quote\"inside",
      "--\"\"",
      "--\"starts and ends\"",
      "--back\\slash",
      "--ends with a backslash\\",
      "--ends with two\\\\",
      "--three\\\\\\\"then a quote",
      "--unquoted\\\\\"",
      "--trailing blanks  ",
  };
  // The options are unknown on purpose: kivdiag refuses them and repeats the argument in its
  // message, which lets the test see exactly what arrived.
  for (const char* option : options) {
    SCOPED_TRACE(option);
    const Outcome outcome = Run({option});
    EXPECT_EQ(outcome.status, 2);
    std::string escaped;
    // Builds the text kivdiag should show: a tab becomes \x09, and a backslash or a double quote
    // gets a backslash in front. The option --back\slash is thus expected as --back\\slash.
    for (const char* c = option; *c != '\0'; ++c) {
      escaped += *c == '\t'                ? std::string("\\x09")
                 : *c == '\\' || *c == '"' ? std::string("\\") + *c
                                           : std::string(1, *c);
    }
    // The closing quote and the line end are included, so blanks or backslashes lost from the end
    // of the argument would be noticed too.
    const std::string expected =
        "kivdiag: unknown option \"" + escaped + "\"" + kivdiagtest::kTextLineEnd;
    EXPECT_EQ(outcome.err.substr(0, expected.size()), expected);
  }
  // An empty argument is an argument too: "-o" gets it as its (empty) value.
  const Outcome outcome = Run({"-o", ""});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err.rfind("kivdiag: option \"-o\" needs a file name", 0), 0u) << outcome.err;
}

TEST_F(KivdiagTest, FileNamesWithBlanksAreReadAndWrittenAsGiven) {
  WriteFile(work / "my input.jsonl", kMixedInput);
  // The output name has a blank at its start and one inside, so a name trimmed or split anywhere
  // on the way would give another file in the listing.
  const Outcome outcome = Run({"my input.jsonl", "--output", " my page .html"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"my input.jsonl", " my page .html"}));
  EXPECT_EQ(ReadFile(work / " my page .html").rfind("<!DOCTYPE html>", 0), 0u);
}

TEST_F(KivdiagTest, HelpExitsWithZeroAndExplainsTheOptionsAndExitStatuses) {
  const Outcome outcome = Run({"--help"});
  EXPECT_EQ(outcome.status, 0);
  // Help that was asked for is a result, so it goes to standard output and leaves standard error
  // empty, unlike the usage errors above.
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  EXPECT_TRUE(WorkFiles().empty());
  for (const char* text : {"Usage: kivdiag [OPTIONS] [INPUT]", "--output FILE", "--data",
                           "--timeout-ms N", "Exit status:"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(outcome.out.find(text), std::string::npos);
  }
}

TEST_F(KivdiagTest, InputAndOutputFailuresExitWithOne) {
  // Serves as input in one row and as output in another. At the end it must still be the only
  // entry and empty, so no temporary file may be left in it or beside it.
  fs::create_directory(work / "adir");
  // These failures concern files and not the contents or the arguments, hence status 1. The rows
  // that name only an output use the built-in sample and therefore fail on the output alone.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"missing.jsonl"}, "kivdiag: cannot open \"missing.jsonl\""},
      {{"adir"}, "kivdiag: cannot read \"adir\": it is a directory"},
      {{"-o", "nowhere/page.html"}, "kivdiag: cannot write \"nowhere/page.html\": "},
      {{"-o", "adir"}, "kivdiag: cannot write \"adir\": it is a directory"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err.rfind(message, 0), 0u) << outcome.err;
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"adir"}));
    EXPECT_TRUE(fs::is_empty(work / "adir"));
  }
}

// True when text is printable ASCII apart from its line ends: what reaches the terminal holds no
// control byte and no invalid UTF-8.
bool IsPrintableAscii(const std::string& text) {
  for (const char c : text) {
    // char may be signed, and then a byte such as 0xFF would be negative and compare as less than
    // 0x20. The cast gives the ranges their plain meaning: below 0x20 are the control bytes, and
    // from 0x7F on come DEL and every byte of a non-ASCII character. Even valid UTF-8 therefore
    // fails, since the messages are expected to show it escaped.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\r') || byte >= 0x7F) return false;
  }
  return true;
}

#if defined(_WIN32)
// A constant beside the preprocessor symbol lets rows that compile on both kinds of system be
// skipped while the test runs.
constexpr bool kPosix = false;
#else
constexpr bool kPosix = true;
#endif

TEST_F(KivdiagTest, HostileInputsEndInAShortEscapedMessageAndLeaveTheOutputAlone) {
  const std::string good = R"({"type":"Info","section":"Proxy","name":"n","value":"v"})";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // This beginning is 52 bytes long, from which the columns in the messages follow. The opening
  // quote is at column 53, so an invalid byte right after it is at 54, and an ESC after one letter
  // at 55. With ten million letters the text ends at 53 + 10000000, and the error is at column
  // 10000054. The complete good line has 56 bytes, so a NUL behind it is at column 57.
  const std::string open = R"({"type":"Info","section":"Proxy","name":"n","value":)";
  // Filled up to 16777216 bytes, which is exactly kMaxLineBytes, so the limit itself must still be
  // accepted. The row with 17000000 NUL bytes lies above it.
  std::string atLimit = good;
  atLimit.resize(16 * 1024 * 1024, ' ');  // blanks after the object are valid JSON
  // Opening a folder for reading succeeds on POSIX systems and only reading from it fails, so this
  // row reaches the error of the read and not that of the open.
  fs::create_directory(io / "a-folder");
  // The members with defaults let most rows give four values and still read standard input into
  // the existing kept.html. stdinPath and closeStdin replace that input, and args is set just for
  // the row with the empty argument.
  const struct {
    const char* what;
    std::string input;
    int status;
    std::string message;  // the start of standard error
    bool posixOnly = false;
    fs::path stdinPath = {};  // instead of the input
    bool closeStdin = false;
    std::vector<std::string> args = {"-o", "kept.html", "-"};
  } cases[] = {
      {"100000 nested arrays", deep + "\n", 2,
       "kivdiag: <stdin>:1: nested deeper than 32 levels of arrays and objects"},
      {"a value nested 100000 deep", open + deep + "}\n", 2,
       "kivdiag: <stdin>:1: nested deeper than 32 levels of arrays and objects"},
      {"a string of 10 MB without its closing quote", open + "\"" + std::string(10000000, 'x'), 2,
       "kivdiag: <stdin>:1: not valid JSON at column 10000054: syntax error"},
      {"control bytes and a C1 control in a bad value",
       R"({"type":"\u001b[2J\u009b","section":"Proxy","name":"n","value":"v"})", 2,
       "kivdiag: <stdin>:1: field \"type\": unknown type \"\\x1b[2J\\u009b\""},
      {"a raw control byte in a string", open + "\"a\x1b[2J\"}", 2,
       "kivdiag: <stdin>:1: not valid JSON at column 55: syntax error"},
      {"invalid UTF-8 in a string", open + "\"\xff\xfe\"}", 2,
       "kivdiag: <stdin>:1: not valid JSON at column 54: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: \"\\\"\\xff\""},
      {"a field name of 1 MB", "{\"" + std::string(1000000, 'k') + "\":1}", 2,
       "kivdiag: <stdin>:1: field \"kkkkkkkkkk"},
      {"a NUL byte inside a line", good + std::string(1, '\0') + "{\"junk\":[\n", 2,
       "kivdiag: <stdin>:1: a NUL byte at column 57"},
      {"a line longer than the limit, of NUL bytes", good + "\n" + std::string(17000000, '\0'), 2,
       "kivdiag: <stdin>:2: longer than 16777216 bytes, the limit for one line"},
      {"a line exactly at the limit", good + "\n" + atLimit + "\n", 0,
       "kivdiag: wrote kept.html: 1 records stored (2 read"},
      {"a folder as standard input", "", 1, "kivdiag: cannot read standard input: Is a directory",
       true, io / "a-folder"},
      {"a closed standard input",
       "",
       1,
       "kivdiag: cannot read standard input: Bad file descriptor",
       true,
       {},
       true},
      {"an empty INPUT argument",
       "",
       2,
       "kivdiag: the INPUT argument is empty",
       false,
       {},
       false,
       {"-o", "kept.html", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.posixOnly && !kPosix) continue;
    ClearWork();
    WriteFile(work / "kept.html", "earlier page");
    kivdiagtest::ProcessRequest request = Request(c.args, &c.input);
    // Takes the place of the file that Request has just written, which then stays unused.
    if (!c.stdinPath.empty()) request.stdinPath = c.stdinPath;
    request.closeStdin = c.closeStdin;
    const Outcome outcome = RunRequest(request);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err.rfind(c.message, 0), 0u) << outcome.err.substr(0, 500);
    // Some inputs have millions of bytes, so this bound shows that the message holds a shortened
    // piece and not the whole text. The failure messages of the test are cut for the same reason.
    EXPECT_LT(outcome.err.size(), 400u);
    EXPECT_TRUE(IsPrintableAscii(outcome.err)) << outcome.err.substr(0, 500);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"kept.html"}));
    const std::string kept = ReadFile(work / "kept.html");
    // The one row that succeeds must replace the earlier page. Its two lines have the same section
    // and name, hence "1 records stored (2 read".
    if (c.status == 0) {
      EXPECT_EQ(kept.rfind("<!DOCTYPE html>", 0), 0u);
    } else {
      EXPECT_EQ(kept, "earlier page");
    }
  }
}

#if !defined(_WIN32)

// A FIFO's reader on a thread of its own, reading to the end. The test holds the FIFO open for
// writing too until Finish, so the reader never waits in open and always comes to an end, even
// when no writer ever came or the FIFO was replaced.
class FifoReader {
 public:
  explicit FifoReader(const fs::path& fifo) {
    // The order matters. Opening for reading and writing does not wait, and from then on the FIFO
    // has a writer, so the read-only open on the next line returns at once. The other way round,
    // that open would wait for a writer and the test would stand still.
    keeper = open(fifo.c_str(), O_RDWR);
    const int fd = open(fifo.c_str(), O_RDONLY);
    // Reads while kivdiag writes. A pipe holds a limited amount, so a page larger than that would
    // block kivdiag until somebody took the bytes out, and the test itself is busy waiting for
    // kivdiag to end.
    thread = std::thread([this, fd] {
      if (fd < 0) return;
      char buffer[65536];
      ssize_t got = 0;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
      close(fd);
    });
  }
  // Returns what was read once every writer has closed the FIFO.
  std::string Finish() {
    // The own writing end is closed before the join, since read reports the end of a FIFO only
    // when no writer is left. Joining first would wait forever. The text may be used only after
    // the join, when the thread no longer appends to it. Call this once, as a joined thread cannot
    // be joined again.
    if (keeper >= 0) close(keeper);
    keeper = -1;
    thread.join();
    return text;
  }
  ~FifoReader() {
    // A std::thread destroyed while still joinable ends the whole program, so a reader whose row
    // did not call Finish is completed here.
    if (thread.joinable()) Finish();
  }

 private:
  // The descriptor that keeps a writer on the FIFO; -1 when it is not open or has been closed by
  // Finish.
  int keeper = -1;
  std::string text;
  std::thread thread;
};

// Makes a folder in which this process cannot create a file: without write permission, and for
// root, who may write into any folder, also immutable. Empty with the reason in skip where that
// cannot be had.
bool MakeLockedFolder(const fs::path& dir, std::string& skip) {
  fs::create_directory(dir);
  // Reading and searching stay allowed, so kivdiag can look into the folder and fails only when it
  // wants to create a file.
  chmod(dir.c_str(), 0555);
  // The flag is tried for root alone; for other users the missing write permission is enough.
  // ClearWork takes the flag and the mode back, so that the folder can be removed.
  if (geteuid() == 0 && !SetImmutable(dir, true)) {
    skip = "root may write into any folder, and this one cannot be made immutable";
    return false;
  }
  return true;
}

// Makes a character device node like the system's own (1, 7 is the full device, 1, 3 the null
// device) in dir. Empty with the reason in skip when this test may not (not root, no mknod
// allowed, a file system mounted without devices).
bool MakeDeviceNode(const fs::path& node, unsigned int minor, std::string& skip) {
  if (geteuid() != 0) {
    skip = "not root: cannot make a device node";
    return false;
  }
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
    skip = std::string("mknod failed: ") + std::strerror(errno);
    return false;
  }
  // A node can be made on a file system mounted without devices but not opened there. The trial
  // open finds this out now, so that the row is skipped and does not fail for a reason that has
  // nothing to do with kivdiag.
  const int fd = open(node.c_str(), O_WRONLY);
  if (fd < 0) {
    skip = std::string("the node cannot be opened here: ") + std::strerror(errno);
    // Takes the unusable node away again, so that a skipped test leaves nothing behind.
    fs::remove(node);
    return false;
  }
  close(fd);
  return true;
}

bool IsCharacterDevice(const fs::path& path) {
  struct stat status {};
  // lstat does not follow links, so the path itself has to be the device. A regular file that took
  // its place after a rename would be detected here.
  return lstat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

unsigned int ModeOf(const fs::path& path) {
  struct stat status {};
  // The mask keeps the permission, set-ID and sticky bits and drops the file type. A path that
  // cannot be examined gives 0.
  return stat(path.c_str(), &status) == 0 ? static_cast<unsigned int>(status.st_mode & 07777) : 0u;
}

#endif  // !_WIN32

TEST_F(KivdiagTest, OutputTargetsAreWrittenThroughAndLeftAsTheyWere) {
  const std::string input = R"({"type":"Info","section":"Proxy","name":"n","value":"v"})"
                            "\n";
  // The input lies outside the working directory, so the listings after a run contain just the
  // output and what the row prepared.
  WriteFile(io / "in.jsonl", input);
  const std::string in = (io / "in.jsonl").string();
  const auto isPage = [](const std::string& text) {
    // The start and the closing tag are both needed, so a page that was cut off in the middle does
    // not pass.
    return text.rfind("<!DOCTYPE html>", 0) == 0 && text.find("</html>") != std::string::npos;
  };
  // One kind of output target. The steps run in the order setUp, kivdiag, check, and check sees
  // the folder as kivdiag left it, because the next row is the one that empties it.
  struct Row {
    const char* what;
    bool posixOnly;
    // Prepares the working directory; returns false with a reason to skip the row.
    std::function<bool(std::string& skip)> setUp;
    std::vector<std::string> args;
    int status;
    std::string message;                        // the start of standard error
    std::function<void(const Outcome&)> check;  // what is on disk afterwards
    int interruptWith = 0;  // a signal sent once kivdiag has made its temporary file
  };
  const auto always = [](std::string&) { return true; };
#if !defined(_WIN32)
  // Lives outside the rows because two steps share it: the FIFO row's setUp creates the reader
  // before kivdiag starts, and its check takes the text after kivdiag has ended.
  std::unique_ptr<FifoReader> reader;
#endif
  // At this length, a temporary name made by appending something to the output's name would be too
  // long for the file system. The row shows that such outputs can be written all the same.
  const std::string longName(255, 'n');  // the longest name most file systems allow
  std::vector<Row> rows = {
    {"a new file",
     false,
     always,
     {"-o", "new.html", in},
     0,
     "kivdiag: wrote new.html",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"new.html"}));
       EXPECT_TRUE(isPage(ReadFile(work / "new.html")));
     }},
    {"the input itself",
     false,
     [&](std::string&) {
       WriteFile(work / "s.jsonl", input);
       return true;
     },
     {"-o", "s.jsonl", "s.jsonl"},
     2,
     "kivdiag: the output \"s.jsonl\" is the input file; nothing written",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"s.jsonl"}));
       EXPECT_EQ(ReadFile(work / "s.jsonl"), input);
     }},
#if !defined(_WIN32)
    {"a symbolic link",
     true,
     [&](std::string&) {
       WriteFile(work / "real.html", "old");
       // A relative target is resolved from the folder of the link. The page must go into
       // real.html while the link stays a link; renaming a new file onto link.html would replace
       // the link.
       fs::create_symlink("real.html", work / "link.html");
       return true;
     },
     {"-o", "link.html", in},
     0,
     "kivdiag: wrote link.html",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"link.html", "real.html"}));
       EXPECT_TRUE(fs::is_symlink(work / "link.html"));
       std::error_code notALink;  // a faulty run leaves a file there
       EXPECT_EQ(fs::read_symlink(work / "link.html", notALink), fs::path("real.html"));
       EXPECT_TRUE(isPage(ReadFile(work / "real.html")));
     }},
    {"a dangling symbolic link",
     true,
     [&](std::string&) {
       // Only the folder exists and not the file the link names, so kivdiag has to create the file
       // at the link's target. The count of one entry in sub then shows that no temporary file
       // stayed there.
       fs::create_directory(work / "sub");
       fs::create_symlink("sub/made.html", work / "link.html");
       return true;
     },
     {"-o", "link.html", in},
     0,
     "kivdiag: wrote link.html",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"link.html", "sub"}));
       EXPECT_TRUE(fs::is_symlink(work / "link.html"));
       EXPECT_TRUE(isPage(ReadFile(work / "sub" / "made.html")));
       EXPECT_EQ(std::distance(fs::directory_iterator(work / "sub"), fs::directory_iterator()), 1);
     }},
    {"the input through a symbolic link",
     true,
     [&](std::string&) {
       WriteFile(work / "s.jsonl", input);
       // The two names differ but lead to the same file, so comparing the arguments as text would
       // not notice that the output is the input.
       fs::create_symlink("s.jsonl", work / "alias.jsonl");
       return true;
     },
     {"-o", "alias.jsonl", "s.jsonl"},
     2,
     "kivdiag: the output \"alias.jsonl\" is the input file",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"alias.jsonl", "s.jsonl"}));
       EXPECT_TRUE(fs::is_symlink(work / "alias.jsonl"));
       EXPECT_EQ(ReadFile(work / "s.jsonl"), input);
     }},
    {"a file of mode 0600",
     true,
     [&](std::string&) {
       WriteFile(work / "secret.html", "old");
       // Set after writing, so the mode does not depend on the umask. The new page must have 0600
       // again; the usual default for a new file could open a private page to other users.
       chmod((work / "secret.html").c_str(), 0600);
       return true;
     },
     {"-o", "secret.html", in},
     0,
     "kivdiag: wrote secret.html",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"secret.html"}));
       EXPECT_EQ(ModeOf(work / "secret.html"), 0600u);
       EXPECT_TRUE(isPage(ReadFile(work / "secret.html")));
     }},
    {"a FIFO with a reader",
     true,
     [&](std::string&) {
       if (mkfifo((work / "pipe").c_str(), 0600) != 0) return false;
       reader = std::make_unique<FifoReader>(work / "pipe");
       return true;
     },
     {"-o", "pipe", in},
     0,
     "kivdiag: wrote pipe",
     [&](const Outcome&) {
       // Finish returns the complete text only when the writers have closed the FIFO, which is the
       // case here because kivdiag has already ended.
       EXPECT_TRUE(isPage(reader->Finish()));
       reader.reset();
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"pipe"}));
       EXPECT_TRUE(fs::is_fifo(fs::symlink_status(work / "pipe")));
     }},
    {"a full device of the test's own",
     true,
     [&](std::string& skip) { return MakeDeviceNode(work / "full", 7, skip); },
     {"-o", "full", in},
     1,
     "kivdiag: cannot write \"full\": No space left on device",
     [&](const Outcome&) {
       // The listing and the type together show that kivdiag wrote into the device itself and did
       // not put a regular file in its place.
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"full"}));
       EXPECT_TRUE(IsCharacterDevice(work / "full"));
     }},
    {"a null device of the test's own",
     true,
     [&](std::string& skip) { return MakeDeviceNode(work / "null", 3, skip); },
     {"-o", "null", in},
     0,
     "kivdiag: wrote null",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"null"}));
       EXPECT_TRUE(IsCharacterDevice(work / "null"));
     }},
    {"a link to kivdiag's own standard output",
     true,
     [&](std::string& skip) {
       // /proc/self means the process that follows the link. Although the test creates the link,
       // kivdiag reaches its own descriptor 1 through it, and the page is expected in outcome.out.
       if (!fs::exists("/proc/self/fd/1")) {
         skip = "no /proc/self/fd";
         return false;
       }
       fs::create_symlink("/proc/self/fd/1", work / "out");
       return true;
     },
     {"-o", "out", in},
     0,
     "kivdiag: wrote out",
     [&](const Outcome& outcome) {
       EXPECT_TRUE(isPage(outcome.out));
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"out"}));
       EXPECT_TRUE(fs::is_symlink(work / "out"));
     }},
    {"a name of 255 bytes",
     true,
     always,
     {"-o", longName, in},
     0,
     "kivdiag: wrote nnnn",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{longName}));
       EXPECT_TRUE(isPage(ReadFile(work / longName)));
     }},
    {"a folder without write permission",
     true,
     [&](std::string& skip) { return MakeLockedFolder(work / "locked", skip); },
     {"-o", "locked/page.html", in},
     1,
     // "Permission denied" for a user, "Operation not permitted" for root in an immutable folder.
     "kivdiag: cannot create a file in \"locked\" (to write \"locked/page.html\"): ",
     [&](const Outcome&) {
       EXPECT_EQ(WorkFiles(), (std::set<std::string>{"locked"}));
       EXPECT_TRUE(fs::is_empty(work / "locked"));
     }},
#endif
  };
#if !defined(_WIN32)
  // Interrupted while the temporary file exists: it is removed, and the earlier page stays.
  const std::pair<const char*, int> interruptions[] = {{"an interrupted run (SIGINT)", SIGINT},
                                                       {"an interrupted run (SIGTERM)", SIGTERM},
                                                       {"an interrupted run (SIGHUP)", SIGHUP}};
  // RunInterrupted writes the earlier page itself, so these rows need no preparation. They read
  // standard input, which is the FIFO that stays open, and end with status -1 because a signal and
  // not an exit ends the process.
  for (const auto& [what, signal] : interruptions) {
    rows.push_back({what,
                    true,
                    always,
                    {"-o", "page.html", "-"},
                    -1,
                    "",
                    [&](const Outcome&) {
                      EXPECT_EQ(WorkFiles(), (std::set<std::string>{"page.html"}));
                      EXPECT_EQ(ReadFile(work / "page.html"), "earlier page");
                    },
                    signal});
  }
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Comes before setUp, because the preparations of such rows use names and calls that the other
    // system does not have.
    if (row.posixOnly && !kPosix) continue;
    ClearWork();
    std::string skip;
    // setUp runs first, and the question about signals is asked just for rows that send one.
    // Either of them may put its reason in skip. A skipped row is printed, so that its absence can
    // be seen in the log.
    if (!row.setUp(skip) || (row.interruptWith != 0 && !SignalsArrive(skip))) {
      std::cout << "[ SKIPPED  ] row \"" << row.what << "\": " << skip << "\n";
      continue;
    }
    Outcome outcome;
    if (row.interruptWith == 0) {
      outcome = Run(row.args);
    } else {
#if !defined(_WIN32)
      outcome = RunInterrupted(row.args, row.interruptWith);
#endif
    }
    EXPECT_EQ(outcome.status, row.status);
    // A prefix test, so an empty message, as in the interrupted rows, accepts whatever standard
    // error holds. The environment tables further down treat an empty message more strictly.
    EXPECT_EQ(outcome.err.rfind(row.message, 0), 0u) << outcome.err;
    row.check(outcome);
  }
}

TEST_F(KivdiagTest, VersionPrintsTheVersionAndExitsWithZero) {
  const Outcome outcome = Run({"--version"});
  EXPECT_EQ(outcome.status, 0);
  // Fixes the name and the major number and leaves the rest of the version free to change.
  EXPECT_EQ(outcome.out.rfind("kivdiag 1.", 0), 0u) << outcome.out;
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
}

#if !defined(_WIN32)
TEST_F(KivdiagTest, EveryWriteToAFullStandardOutputFailsWithAMessage) {
  std::string skip;
  // The node lies outside the working directory, which must stay empty in all the cases.
  if (!MakeDeviceNode(io / "full", 7, skip)) GTEST_SKIP() << skip;
  // The first three texts are printed by main's PrintToStandardOutput, the last two are the
  // rendered output written to "-". Both ways must report the failure in the same words. Short
  // texts fit into the stream's buffer, so for them the error appears only when it is flushed.
  const std::vector<std::string> cases[] = {
      {"--help"}, {"--version"}, {"--print-sample"}, {"-o", "-"}, {"--data", "-o", "-"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args.back() : std::string()));
    kivdiagtest::ProcessRequest request = Request(args);
    request.stdoutPath = io / "full";
    Outcome outcome;
    std::string problem;
    // RunRequest is not used because it would read the standard output file back, and reading from
    // the full device yields zero bytes without end.
    outcome.status = kivdiagtest::RunProcess(request, problem);
    outcome.err = ReadFile(request.stderrPath);
    EXPECT_EQ(outcome.status, 1) << problem;
    const std::string expected =
        std::string("kivdiag: cannot write to standard output: No space left on device") +
        kivdiagtest::kTextLineEnd;
    // Compared as a whole, so neither a second message nor one about success may accompany the
    // failure.
    EXPECT_EQ(outcome.err, expected);
    EXPECT_TRUE(WorkFiles().empty());
    EXPECT_TRUE(IsCharacterDevice(io / "full"));
  }
}
#endif

// A row of the tables below: how the working directory is set up, how kivdiag is run, and what
// it must end in: its status, a message on standard error, and the files afterwards.
struct EnvironmentRow {
  const char* what;
  // Prepares the working directory; returns false with a reason to skip the row.
  std::function<bool(std::string& skip)> setUp;
  std::vector<std::string> args;
  // Changes the request: streams closed, a limit, another user.
  std::function<void(kivdiagtest::ProcessRequest&)> adjust;
  int status;           // -1: ended by signal
  std::string message;  // found in standard error; empty: standard error is empty
  std::function<void(const Outcome&)> check;
  int signal = 0;  // sent once kivdiag has made its temporary file
};

// The same test as isPage in the table of output targets, shared here by the remaining tables.
bool IsPage(const std::string& text) {
  return text.rfind("<!DOCTYPE html>", 0) == 0 && text.find("</html>") != std::string::npos;
}

#if defined(__linux__)

// The user that rows needing another user run as, through setpriv, with no supplementary
// groups: nobody's ids on Debian.
constexpr unsigned int kOtherUser = 65534;
constexpr unsigned int kForeignGroup = 12345;  // a group kOtherUser is not in

// Owner, group and permission bits of a file, compared together. The file type is not part of
// mode.
struct FileStatus {
  unsigned int uid = 0, gid = 0, mode = 0;
  bool operator==(const FileStatus& other) const {
    return uid == other.uid && gid == other.gid && mode == other.mode;
  }
};

std::ostream& operator<<(std::ostream& out, const FileStatus& status) {
  // googletest uses this operator to print the two sides of a failed comparison. The mode is shown
  // in octal, and the stream is set back to decimal for what follows it.
  return out << status.uid << ":" << status.gid << " " << std::oct << status.mode << std::dec;
}

FileStatus StatusOf(const fs::path& path) {
  struct stat status {};
  // A file that cannot be examined gives zeros throughout, which no row expects because each names
  // a mode other than 0.
  if (stat(path.c_str(), &status) != 0) return {};
  return {status.st_uid, status.st_gid, static_cast<unsigned int>(status.st_mode & 07777)};
}

// The access ACL of path in its long text form, empty where there is none to read.
std::string AclOf(const fs::path& path) {
#if defined(__linux__)
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return {};
  // Numeric ids keep the text independent of the user names known on the machine, so it can be
  // compared with a fixed string.
  char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
  const std::string result = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
#else
  (void)path;
  return {};
#endif
}

// The runs of the environment tables, one per row, through setpriv or prlimit where it asks.
class KivdiagEnvironmentTest : public KivdiagTest {
 protected:
  // Works like the loop over the output targets, with two differences. The message may stand
  // anywhere in standard error, since warnings and system wordings surround it, and an empty
  // message demands that standard error is empty.
  void RunRows(const std::vector<EnvironmentRow>& rows) {
    for (const EnvironmentRow& row : rows) {
      SCOPED_TRACE(row.what);
      ClearWork();
      std::string skip;
      if (!row.setUp(skip) || (row.signal != 0 && !SignalsArrive(skip))) {
        std::cout << "[ SKIPPED  ] row \"" << row.what << "\": " << skip << "\n";
        continue;
      }
      Outcome outcome;
      if (row.signal != 0) {
        // RunInterrupted builds its own request, so adjust has no effect in a row that sends a
        // signal.
        outcome = RunInterrupted(row.args, row.signal);
      } else {
        kivdiagtest::ProcessRequest request = Request(row.args);
        // Rows that need no change have nullptr here, which makes the function empty; calling an
        // empty one would throw.
        if (row.adjust) row.adjust(request);
        outcome = RunRequest(request);
      }
      EXPECT_EQ(outcome.status, row.status) << outcome.err;
      if (row.message.empty()) {
        EXPECT_TRUE(outcome.err.empty()) << outcome.err;
      } else {
        EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
      }
      row.check(outcome);
    }
  }

  // Runs the request's program (kivdiag) through a program of util-linux in front of it.
  static void Wrap(kivdiagtest::ProcessRequest& request, const char* program,
                   const std::vector<std::string>& programArgs) {
    // The new command is the wrapper, its own arguments, "--", and then kivdiag with its
    // arguments, for example prlimit --fsize=65536 -- kivdiag -o page.html in.jsonl. The "--"
    // keeps the wrapper from taking kivdiag's options as its own. The program must be replaced
    // last, because its old value is needed for the list.
    std::vector<std::string> args = programArgs;
    args.push_back("--");
    args.push_back(request.program.string());
    args.insert(args.end(), request.args.begin(), request.args.end());
    request.args = args;
    request.program = program;
  }

  // Runs the request as kOtherUser, through setpriv, and with the copy of kivdiag that
  // CanRunAsOtherUser made: env points the loader at the libraries copied beside it, as the
  // build's own folders in kivdiag's RPATH may be out of that user's reach.
  void AsOtherUser(kivdiagtest::ProcessRequest& request) const {
    // Three programs follow each other: setpriv changes the ids, env sets the library path, and
    // then the copy of kivdiag starts. Clearing the groups matters because root's supplementary
    // groups would otherwise still give access to files. CanRunAsOtherUser must have succeeded
    // before, since it fills otherUserBin.
    std::vector<std::string> args = {"--reuid=" + std::to_string(kOtherUser),
                                     "--regid=" + std::to_string(kOtherUser),
                                     "--clear-groups",
                                     "--",
                                     "/usr/bin/env",
                                     "LD_LIBRARY_PATH=" + otherUserBin.string(),
                                     (otherUserBin / request.program.filename()).string()};
    args.insert(args.end(), request.args.begin(), request.args.end());
    request.args = args;
    request.program = "/usr/bin/setpriv";
  }

  // Copies kivdiag and the libraries of the build that it loads into a folder of the test's
  // own that anyone may read and search, so that kOtherUser can run them wherever the build is
  // (a folder of mode 0700 from mktemp -d, say). TearDown removes them with the rest.
  bool CopyKivdiagForOtherUser(std::string& skip) {
    otherUserBin = root / "bin";
    std::vector<fs::path> files = {kivdiagtest::KivdiagExecutable()};
    std::istringstream libraries(KIVDIAG_LIBRARIES);  // paths separated by ':'
    for (std::string library; std::getline(libraries, library, ':');) files.push_back(library);
    // One error code serves the whole function. If the folder cannot be made, the copy is passed
    // over and the first round of the loop reports that error.
    std::error_code error;
    fs::create_directory(otherUserBin, error);
    for (const fs::path& file : files) {
      if (!error) fs::copy_file(file, otherUserBin / file.filename(), error);
      if (error) {
        skip = "cannot copy " + file.string() + " for user " + std::to_string(kOtherUser) + ": " +
               error.message();
        return false;
      }
      // Reading and execution are opened to everyone here, since the copy may have taken over
      // narrower permissions from the build.
      chmod((otherUserBin / file.filename()).c_str(), 0755);
    }
    chmod(otherUserBin.c_str(), 0755);
    return true;
  }

  // Whether rows can run as kOtherUser: as root, with setpriv, and kivdiag's copy running for
  // that user. Opens the test's folders to it.
  bool CanRunAsOtherUser(std::string& skip) {
    // The conditions are tested from the cheapest to the dearest, and each failure leaves its own
    // reason for the skipped test.
    if (geteuid() != 0) {
      skip = "not root: cannot run kivdiag as another user";
      return false;
    }
    if (!fs::exists("/usr/bin/setpriv")) {
      skip = "no /usr/bin/setpriv (util-linux)";
      return false;
    }
    // To reach a file, a user needs search permission on every folder above it. Without this, the
    // other user could not get to the working directory or to the copied program below root.
    chmod(root.c_str(), 0755);
    chmod(io.c_str(), 0755);
    if (!CopyKivdiagForOtherUser(skip)) return false;
    // A trial run with --version shows that the loader finds the libraries and that setpriv may
    // change the user. If it fails, the test is skipped with the text from standard error and does
    // not blame the rows.
    kivdiagtest::ProcessRequest request = Request({"--version"});
    AsOtherUser(request);
    std::string problem;
    if (kivdiagtest::RunProcess(request, problem) != 0) {
      skip = "kivdiag does not run as user " + std::to_string(kOtherUser) + ": " + problem +
             ReadFile(request.stderrPath);
      return false;
    }
    return true;
  }

  // Hands the working directory to kOtherUser (mode 0755).
  void GiveWorkToOtherUser() {
    // Changes the folder alone and not the files in it. Its owner may create and rename entries
    // there, which is what replacing page.html needs, even where the file itself belongs to
    // somebody else.
    chown(work.c_str(), kOtherUser, kOtherUser);
    chmod(work.c_str(), 0755);
  }

  fs::path otherUserBin;  // where CopyKivdiagForOtherUser put kivdiag and its libraries
};

const char kOneRecord[] = R"({"type":"Info","section":"Proxy","name":"n","value":"v"})"
                          "\n";

TEST_F(KivdiagEnvironmentTest, LimitsDescriptorsSignalsAndMetadataEndInTheirStatusAndFiles) {
  // Has the form of a setUp function, so rows can name it directly; the argument for a reason
  // stays unused because it does not skip.
  const auto inputAndPage = [&](std::string&) {
    WriteFile(work / "in.jsonl", kOneRecord);
    WriteFile(work / "page.html", "earlier page");
    return true;
  };
  // The exact listing matters as much as the contents: a temporary file left by the failed run
  // would be a third name.
  const auto pageKept = [&](const Outcome&) {
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "page.html"}));
    EXPECT_EQ(ReadFile(work / "page.html"), "earlier page");
  };
  const auto pageWritten = [&](const Outcome&) {
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "page.html"}));
    EXPECT_TRUE(IsPage(ReadFile(work / "page.html")));
  };
  // A record of 300 000 bytes: a page far above a file size limit of 64 KiB.
  const std::string bigRecord = R"({"type":"Info","section":"Proxy","name":"big","value":")" +
                                std::string(300000, 'x') + "\"}\n";
  // Forty records of 500 000 bytes, each escaped to 2 000 000 ('<' is "&lt;"): more than a
  // memory limit of 64 MiB holds.
  std::string hugeInput;
  // Forty records of 2 000 000 bytes make 80 000 000, above the limit of 67 108 864, while the
  // input itself has only about 20 000 000. The names differ, so no record replaces another and
  // frees its memory.
  for (int i = 0; i < 40; ++i) {
    hugeInput += R"({"type":"Info","section":"Proxy","name":"n)" + std::to_string(i) +
                 R"(","value":")" + std::string(500000, '<') + "\"}\n";
  }
  // More lines than one progress step, so that kivdiag reports progress while it reads.
  std::string manyLines;
  // One line more than kProgressStep. The last record is r100000, which the row with the broken
  // pipe looks for to prove that the run went on to the end.
  for (int i = 0; i < 100001; ++i) {
    manyLines +=
        R"({"type":0,"section":1,"name":"r)" + std::to_string(i) + R"(","value":"v"})" + "\n";
  }

  std::vector<EnvironmentRow> rows = {
      {"descriptors 0, 1 and 2 closed: the messages do not reach the page",
       inputAndPage,
       {"-o", "page.html", "in.jsonl"},
       [](kivdiagtest::ProcessRequest& request) {
         // A process that starts without these descriptors gets their numbers for the next files
         // it opens. The page could then become descriptor 2 and receive the messages, which is
         // what the search for "kivdiag:" in the page rules out.
         request.closeStdin = request.closeStdout = request.closeStderr = true;
       },
       0,
       "",
       [&](const Outcome& outcome) {
         pageWritten(outcome);
         EXPECT_EQ(ReadFile(work / "page.html").find("kivdiag:"), std::string::npos);
       }},
      {"standard output closed, written as \"-\"",
       inputAndPage,
       {"-o", "-", "in.jsonl"},
       [](kivdiagtest::ProcessRequest& request) { request.closeStdout = true; },
       1,
       "kivdiag: cannot write to standard output: Bad file descriptor",
       pageKept},
      {"standard input closed, read as \"-\"",
       inputAndPage,
       {"-o", "page.html", "-"},
       [](kivdiagtest::ProcessRequest& request) { request.closeStdin = true; },
       1,
       "kivdiag: cannot read standard input: Bad file descriptor",
       pageKept},
      {"standard output appending to the input file",
       inputAndPage,
       {"-o", "-", "in.jsonl"},
       [&](kivdiagtest::ProcessRequest& request) {
         // Appending keeps the record in the file when it is opened as standard output; truncation
         // would destroy the input before kivdiag could look at it. The check then requires the
         // file to be unchanged.
         request.stdoutPath = work / "in.jsonl";
         request.appendStdout = true;
       },
       2,
       "kivdiag: standard output is the input file; nothing written",
       [&](const Outcome&) {
         EXPECT_EQ(ReadFile(work / "in.jsonl"), kOneRecord);
         EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "page.html"}));
       }},
      {"a file size limit below the page's size",
       [&](std::string&) {
         WriteFile(work / "in.jsonl", bigRecord);
         WriteFile(work / "page.html", "earlier page");
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       [](kivdiagtest::ProcessRequest& request) {
         // Going over this limit raises SIGXFSZ, whose default action ends the process. The row
         // expects status 1 and the message instead, so the write has to fail with an error that
         // kivdiag can report, and the earlier page must stay.
         Wrap(request, "/usr/bin/prlimit", {"--fsize=65536"});
       },
       1,
       "kivdiag: cannot write \"page.html\": File too large",
       pageKept},
      {"standard error a pipe nobody reads, with progress to report",
       [&](std::string&) {
         WriteFile(work / "in.jsonl", manyLines);
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       [](kivdiagtest::ProcessRequest& request) { request.stderrBrokenPipe = true; },
       0,
       "",
       [&](const Outcome&) {
         EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "page.html"}));
         EXPECT_NE(ReadFile(work / "page.html").find("r100000"), std::string::npos);
       }},
      {"a memory limit too low for the records",
       [&](std::string& skip) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
         skip = "a sanitizer's runtime needs more address space than any such limit";
         return false;
#else
         (void)skip;
         WriteFile(work / "in.jsonl", hugeInput);
         WriteFile(work / "page.html", "earlier page");
         return true;
#endif
       },
       {"-o", "page.html", "in.jsonl"},
       [](kivdiagtest::ProcessRequest& request) {
         // 67108864 bytes are 64 MiB. The message is given only by its end, because the memory can
         // run out at different points of the run.
         Wrap(request, "/usr/bin/prlimit", {"--as=67108864"});
       },
       1,
       "; nothing written",
       pageKept},
      {"an ACL with a named user and a mask",
       [&](std::string& skip) {
         WriteFile(work / "in.jsonl", kOneRecord);
         WriteFile(work / "page.html", "earlier page");
         acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
         const bool set = acl != nullptr &&
                          acl_set_file((work / "page.html").c_str(), ACL_TYPE_ACCESS, acl) == 0;
         // The error number is read before acl_free, which could change it.
         if (!set) skip = std::string("cannot set an ACL here: ") + std::strerror(errno);
         if (acl != nullptr) acl_free(acl);
         return set;
       },
       {"-o", "page.html", "in.jsonl"},
       nullptr,
       0,
       "kivdiag: wrote page.html",
       [&](const Outcome& outcome) {
         pageWritten(outcome);
         EXPECT_EQ(AclOf(work / "page.html"),
                   "user::rw-\nuser:65534:rw-\ngroup::r--\nmask::rw-\nother::---");
         EXPECT_EQ(StatusOf(work / "page.html").mode, 0660u);  // the group bits are the mask
       }},
      {"a \"user.\" extended attribute",
       [&](std::string& skip) {
         WriteFile(work / "in.jsonl", kOneRecord);
         WriteFile(work / "page.html", "earlier page");
         // The length 4 leaves the terminating NUL out of the stored value.
         if (setxattr((work / "page.html").c_str(), "user.origin", "kept", 4, 0) != 0) {
           skip = std::string("cannot set an extended attribute here: ") + std::strerror(errno);
           return false;
         }
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       nullptr,
       0,
       "kivdiag: wrote page.html",
       [&](const Outcome& outcome) {
         pageWritten(outcome);
         char value[16] = {};
         const ssize_t size =
             getxattr((work / "page.html").c_str(), "user.origin", value, sizeof value);
         // getxattr returns the size without adding a NUL and -1 on failure. A failure is turned
         // into an empty string here, which then differs from "kept" and fails the test.
         EXPECT_EQ(std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0u), "kept");
       }},
      {"a second hard link: it keeps the old contents, as --help says",
       [&](std::string&) {
         std::string unused;
         inputAndPage(unused);
         // Both names lead to one file at first. Afterwards other.html still has the old text,
         // which shows that kivdiag puts a new file in place of page.html and does not write into
         // the old one.
         fs::create_hard_link(work / "page.html", work / "other.html");
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       nullptr,
       0,
       "kivdiag: wrote page.html",
       [&](const Outcome&) {
         EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "other.html", "page.html"}));
         EXPECT_TRUE(IsPage(ReadFile(work / "page.html")));
         EXPECT_EQ(ReadFile(work / "other.html"), "earlier page");
       }},
      {"root replacing a file of mode 0444, as root may write it",
       [&](std::string& skip) {
         if (geteuid() != 0) {
           skip = "not root";
           return false;
         }
         inputAndPage(skip);
         // Root may write the file in spite of its mode, so the run succeeds and the new page must
         // be 0444 again. The table for another user has the opposite case, where the owner is
         // refused at the same mode.
         chmod((work / "page.html").c_str(), 0444);
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       nullptr,
       0,
       "kivdiag: wrote page.html",
       [&](const Outcome& outcome) {
         pageWritten(outcome);
         EXPECT_EQ(StatusOf(work / "page.html").mode, 0444u);
       }},
  };
  // Every signal whose default action ends the process removes the temporary file first.
  const std::pair<const char*, int> signals[] = {
      {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},
      {"SIGXCPU", SIGXCPU}, {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
  };
  for (const auto& [name, number] : signals) {
    // In this table an empty message means that standard error must be empty, so an interrupted
    // run has to end without a word.
    rows.push_back({name,
                    [](std::string&) { return true; },
                    {"-o", "page.html", "-"},
                    nullptr,
                    -1,
                    "",
                    [&](const Outcome&) {
                      EXPECT_EQ(WorkFiles(), (std::set<std::string>{"page.html"}));
                      EXPECT_EQ(ReadFile(work / "page.html"), "earlier page");
                    },
                    number});
  }
  RunRows(rows);
}

TEST_F(KivdiagEnvironmentTest, OwnersGroupsModesAndFoldersOfAnotherUserEndInTheirStatusAndFiles) {
  std::string skip;
  // Every row below needs the other user, so the whole test is skipped with one reason.
  if (!CanRunAsOtherUser(skip)) GTEST_SKIP() << skip;
  const auto asOtherUser = [this](kivdiagtest::ProcessRequest& request) { AsOtherUser(request); };
  // A line that is not JSON: a row that must fail before reading fails with status 1 and its own
  // message, not with status 2 for this line.
  const std::string badLine = "not json\n";
  // Leaves in.jsonl readable for everyone and gives page.html the stated owner, group and mode.
  // The mode is set after the owner because changing the owner can clear the set-user-ID bit,
  // which one row depends on.
  const auto prepare = [&](const std::string& input, unsigned int uid, unsigned int gid,
                           unsigned int mode) {
    GiveWorkToOtherUser();
    WriteFile(work / "in.jsonl", input);
    chmod((work / "in.jsonl").c_str(), 0644);
    WriteFile(work / "page.html", "earlier page");
    chown((work / "page.html").c_str(), uid, gid);
    chmod((work / "page.html").c_str(), mode);
  };
  const auto pageKept = [&](const Outcome&) {
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "page.html"}));
    EXPECT_EQ(ReadFile(work / "page.html"), "earlier page");
  };
  const std::vector<EnvironmentRow> rows = {
      {"a root-owned file of mode 0644 in the user's folder",
       [&](std::string&) {
         // The user owns the folder and could therefore replace the file by a rename. The run must
         // still be refused, because the file's own permissions do not let this user write it.
         prepare(badLine, 0, 0, 0644);
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       asOtherUser,
       1,
       "kivdiag: cannot write \"page.html\": Permission denied",
       [&](const Outcome& outcome) {
         pageKept(outcome);
         EXPECT_EQ(StatusOf(work / "page.html"), (FileStatus{0, 0, 0644}));
       }},
      {"the user's own file of mode 0444",
       [&](std::string&) {
         // The counterpart of root's 0444 file above: being the owner does not help, as the mode
         // gives no one write permission.
         prepare(badLine, kOtherUser, kOtherUser, 0444);
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       asOtherUser,
       1,
       "kivdiag: cannot write \"page.html\": Permission denied",
       pageKept},
      {"the user's file in a group the user is not in",
       [&](std::string&) {
         // The user cannot give a new file to group 12345, so the page ends up in group 65534. The
         // group's read bit was meant for other people and is dropped: 0640 becomes 0600.
         prepare(kOneRecord, kOtherUser, kForeignGroup, 0640);
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       asOtherUser,
       0,
       "kivdiag: warning: the new \"page.html\" belongs to group 65534, not to group 12345 as "
       "the old one did (not a group of this user): its group permissions are cleared",
       [&](const Outcome&) {
         EXPECT_TRUE(IsPage(ReadFile(work / "page.html")));
         EXPECT_EQ(StatusOf(work / "page.html"), (FileStatus{kOtherUser, kOtherUser, 0600}));
       }},
      {"a set-user-ID file of root's that anyone may write",
       [&](std::string&) {
         // Anyone may write this file, so the access check passes, but the replacement belongs to
         // the user who runs kivdiag. From 04666 the set-user-ID bit and the group bits go while
         // the bits for others stay, which gives 0606.
         prepare(kOneRecord, 0, 0, 04666);
         return true;
       },
       {"-o", "page.html", "in.jsonl"},
       asOtherUser,
       0,
       "kivdiag: warning: the new \"page.html\" belongs to user 65534, not to user 0 as the old "
       "one did (only root may give a file away); its set-user-ID bit is cleared",
       [&](const Outcome&) {
         EXPECT_TRUE(IsPage(ReadFile(work / "page.html")));
         // Neither root's user nor its group could be kept: no set-user-ID bit, no group bits.
         EXPECT_EQ(StatusOf(work / "page.html"), (FileStatus{kOtherUser, kOtherUser, 0606}));
       }},
      {"root's writable file in a sticky folder: refused before reading",
       [&](std::string&) {
         prepare(badLine, 0, 0, 0666);
         fs::create_directory(work / "sticky");
         // In a sticky folder an entry may be replaced only by its owner, the folder's owner or
         // root. The test creates the folder as root, so the user is none of these, although the
         // file and the folder are writable. The bad input line shows that the refusal comes
         // before reading.
         chmod((work / "sticky").c_str(), 01777);
         fs::rename(work / "page.html", work / "sticky" / "page.html");
         return true;
       },
       {"-o", "sticky/page.html", "in.jsonl"},
       asOtherUser,
       1,
       "kivdiag: cannot write \"sticky/page.html\": Operation not permitted (it is another "
       "user's file in a folder with the sticky bit",
       [&](const Outcome&) {
         EXPECT_EQ(ReadFile(work / "sticky" / "page.html"), "earlier page");
         // One entry means that no temporary file was left beside the page.
         EXPECT_EQ(std::distance(fs::directory_iterator(work / "sticky"), {}), 1);
       }},
      {"a folder of mode 0300, which the user may write and search but not read",
       [&](std::string&) {
         prepare(kOneRecord, kOtherUser, kOtherUser, 0600);
         fs::create_directory(work / "wx");
         chown((work / "wx").c_str(), kOtherUser, kOtherUser);
         // Files can be created and opened by name in such a folder, but it cannot be listed. The
         // row therefore fails if writing the output depends on reading the folder.
         chmod((work / "wx").c_str(), 0300);
         return true;
       },
       {"-o", "wx/page.html", "in.jsonl"},
       asOtherUser,
       0,
       "kivdiag: wrote wx/page.html",
       [&](const Outcome&) {
         EXPECT_TRUE(IsPage(ReadFile(work / "wx" / "page.html")));
         EXPECT_EQ(std::distance(fs::directory_iterator(work / "wx"), {}), 1);
       }},
  };
  RunRows(rows);
}

#endif  // __linux__

TEST_F(KivdiagTest, MessagesAndPagesShowHostileTextsEscaped) {
  const std::string good = R"({"type":"Info","section":"Proxy","name":"n","value":"v"})";
  struct Row {
    const char* what;
    // Names Windows does not allow in a file name, or arguments beyond the ANSI code page in
    // which its C runtime hands kivdiag its arguments (the unit tests of the command line cover
    // those there).
    bool posixOnly;
    std::string input;  // written to inputName; empty: none
    std::vector<std::string> args;
    int status;
    std::string message;          // the start of standard error
    std::set<std::string> files;  // in the working directory afterwards
    std::string inputName = "in.jsonl";
  };
  const std::string in = "in.jsonl";
  const std::vector<Row> rows = {
      {"NUL in a value",
       false,
       R"({"type":"Info","section":"Proxy","name":"n","value":"x\u0000y"})",
       {"-o", "page.html", in},
       2,
       "kivdiag: in.jsonl:1: field \"value\": holds the control character U+0000 at byte 2 of "
       "the text (only TAB, LF and CR are allowed)",
       {in}},
      {"ESC in a value, on the second line",
       false,
       good + "\n" + R"({"type":"Info","section":"Proxy","name":"m","value":"x\u001b[2Jz"})",
       {"-o", "-", in},
       2,
       "kivdiag: in.jsonl:2: field \"value\": holds the control character U+001B at byte 2",
       {in}},
      {"a control character in a name",
       false,
       R"({"type":"Info","section":"Proxy","name":"a\u0007","value":"v"})",
       {"--data", "-o", "out.json", in},
       2,
       "kivdiag: in.jsonl:1: field \"name\": holds the control character U+0007",
       {in}},
      {"a control character in a task",
       false,
       R"({"type":"Info","section":"Proxy","name":"n","value":"v","format":4,"task":"\u001f"})",
       {"-o", "page.html", in},
       2,
       "kivdiag: in.jsonl:1: field \"task\": holds the control character U+001F",
       {in}},
      {"a control character in a cred",
       false,
       R"({"type":"Info","section":"Proxy","name":"n","value":"v","cred":"\u0001"})",
       {"-o", "page.html", in},
       2,
       "kivdiag: in.jsonl:1: field \"cred\": holds the control character U+0001",
       {in}},
      {"TAB, LF and CR in a value are text",
       false,
       R"({"type":"Info","section":"Proxy","name":"n","value":"a\tb\nc\rd"})",
       {"-o", "page.html", in},
       0,
       "kivdiag: wrote page.html",
       {in, "page.html"}},
      {"--keep-controls passes a NUL and an ESC to the library",
       false,
       R"({"type":"Info","section":"Proxy","name":"n","value":"x\u0000y\u001b[2Jz"})",
       {"--keep-controls", "-o", "raw.html", in},
       0,
       "kivdiag: wrote raw.html: 1 records stored",
       {in, "raw.html"}},
      {"an unknown option with a right-to-left override",
       true,
       "",
       {"--\xE2\x80\xAElmth.exe"},
       2,
       "kivdiag: unknown option \"--\\u202elmth.exe\"",
       {}},
      {"two inputs with ESC and an isolate",
       true,
       "",
       {"a\x1b[2J", "b\xE2\x81\xA6"},
       2,
       "kivdiag: more than one input given (\"a\\x1b[2J\" and \"b\\u2066\")",
       {}},
      {"--timeout-ms with a C1 control",
       true,
       "",
       {"--timeout-ms", "5\xC2\x9B"},
       2,
       "kivdiag: option \"--timeout-ms\" needs a number from 1 to 4294967295, not \"5\\u009b\"",
       {}},
      {"a missing input named with ESC",
       true,
       "",
       {"gone\x1b]0;x\x07.jsonl"},
       1,
       "kivdiag: cannot open \"gone\\x1b]0;x\\x07.jsonl\": No such file or directory",
       {}},
      {"an input named with a line end, in a line's message",
       true,
       "{x",
       {"bad\nname.jsonl"},
       2,
       "kivdiag: bad\\x0aname.jsonl:1: not valid JSON",
       {"bad\nname.jsonl"},
       "bad\nname.jsonl"},
      {"an output under a missing folder named with invalid UTF-8",
       true,
       good,
       {"-o", "no\xFF/page.html", in},
       1,
       "kivdiag: cannot write \"no\\xff/page.html\": No such file or directory",
       {in}},
      {"an output named with a right-to-left override, in the wrote message",
       true,
       good,
       {"-o", "page\xE2\x80\xAE.html", in},
       0,
       "kivdiag: wrote page\\u202e.html: 1 records stored",
       {in, "page\xE2\x80\xAE.html"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.posixOnly && !kPosix) continue;
    ClearWork();
    // Rows without input write no file, so that their empty set of expected files really means an
    // empty folder.
    if (!row.input.empty()) WriteFile(work / row.inputName, row.input + "\n");
    const Outcome outcome = Run(row.args);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.err.rfind(row.message, 0), 0u) << outcome.err;
    EXPECT_TRUE(IsPrintableAscii(outcome.err)) << outcome.err;
    EXPECT_EQ(WorkFiles(), row.files);
    // Applies to the row whose output is page.html. The --keep-controls row writes raw.html and is
    // left out, because its text is meant to keep the control characters.
    if (row.status == 0 && row.files.count("page.html") != 0) {
      // The page holds no control byte other than TAB, LF and CR.
      const std::string page = ReadFile(work / "page.html");
      EXPECT_TRUE(IsPage(page));
      for (const char c : page) {
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_FALSE(byte < 0x20 && c != '\t' && c != '\n' && c != '\r') << static_cast<int>(c);
      }
      // TAB, LF and CR must arrive unchanged and not be removed or replaced, which the loop above
      // alone would not show.
      EXPECT_NE(page.find("a\tb\nc\rd"), std::string::npos);
    }
  }
}

}  // namespace
