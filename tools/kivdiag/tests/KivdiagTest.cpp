// Runs the built kivdiag as a separate process, so every test gets a fresh engine and sees the
// exit status, the files and the messages exactly as a user does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fixture with a working directory for kivdiag (where it writes) and a separate directory for
// the standard streams, so that a test can list exactly what kivdiag created.
class KivdiagTest : public ::testing::Test {
 protected:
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
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  Outcome Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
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
    Outcome outcome;
    std::string problem;
    outcome.status = kivdiagtest::RunProcess(request, problem);
    EXPECT_TRUE(problem.empty()) << request.program.string() << ": " << problem;
    outcome.out = ReadFile(request.stdoutPath);
    outcome.err = ReadFile(request.stderrPath);
    return outcome;
  }

  Outcome RunWithInput(const std::vector<std::string>& args, const std::string& input) {
    return Run(args, &input);
  }

  // The names of everything in the working directory.
  std::set<std::string> WorkFiles() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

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

TEST_F(KivdiagTest, RoundTripToThePageShowsEveryRecordEscapedAndRendered) {
  WriteFile(work / "in.jsonl", kMixedInput);
  const Outcome outcome = Run({"in.jsonl", "-o", "page.html"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "page.html"}));
  EXPECT_NE(outcome.err.find("wrote page.html: 5 records stored"), std::string::npos)
      << outcome.err;

  const std::string page = ReadFile(work / "page.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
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
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("value-one"), std::string::npos);

  // Sections with records appear in section order; the others not at all.
  std::size_t previous = 0;
  for (const char* title :
       {"TQN Configuration", "Certificate Validation", "Meetings", "Proxy", "DNS Records"}) {
    SCOPED_TRACE(title);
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
  ASSERT_EQ(data.size(), 12u);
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
    withRecords.insert(e.section);
    const json& section = data[static_cast<std::size_t>(e.section)];
    EXPECT_EQ(section.at("section"), e.section);
    ASSERT_EQ(section.at("records").size(), 1u);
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
  for (const char* title : {"Discovery", "Zarvi", "YEL", "TQN Summary", "TQN Configuration",
                            "Voicemail", "Certificate Validation", "Active Directory", "Meetings",
                            "Proxy", "DNS Records", "Presence Server"}) {
    SCOPED_TRACE(title);
    EXPECT_NE(page.find(std::string("<td> ") + title + "</td>"), std::string::npos);
  }
  for (const char* piece : {"color: orange", "color: red", "<br>", "<a href=", "Show content",
                            "(&amp;(objectClass=person)(mail=*))"}) {
    SCOPED_TRACE(piece);
    EXPECT_NE(page.find(piece), std::string::npos);
  }
}

TEST_F(KivdiagTest, PrintedSampleFedBackGivesTheSameDataAsTheBuiltInOne) {
  const Outcome printed = Run({"--print-sample"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  WriteFile(io / "sample.jsonl", printed.out);

  const Outcome builtIn = Run({"--data", "-o", "builtin.json"});
  const Outcome fed = Run({"--data", "-o", "fed.json", (io / "sample.jsonl").string()});
  ASSERT_EQ(builtIn.status, 0) << builtIn.err;
  ASSERT_EQ(fed.status, 0) << fed.err;
  const json data = json::parse(ReadFile(work / "builtin.json"));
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
  const json data = json::parse(outcome.out);
  ASSERT_EQ(data.at(11).at("records").size(), 1u);
  EXPECT_EQ(data.at(11).at("records")[0].at("value"), "Available");
  EXPECT_NE(outcome.err.find("wrote standard output"), std::string::npos) << outcome.err;
}

TEST_F(KivdiagTest, StoresEveryRecordFedFromManyThreadsAndReportsProgress) {
  constexpr int kRecords = 120000;
  std::string input;
  for (int i = 0; i < kRecords; ++i) {
    input += R"({"type":)" + std::to_string(i % 3) + R"(,"section":)" + std::to_string(i % 12) +
             R"(,"name":"record-)" + std::to_string(i) + R"(","value":"value-)" +
             std::to_string(i) + "\"}\n";
  }
  WriteFile(io / "many.jsonl", input);
  const Outcome outcome =
      Run({"--threads", "8", "--data", "-o", "many.json", (io / "many.jsonl").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  for (const char* progress :
       {"kivdiag: read 100000 lines", "kivdiag: queued 100000 of 120000 records",
        "kivdiag: waiting for the library to store 120000 records"}) {
    const std::string line = progress + std::string(kivdiagtest::kTextLineEnd);
    EXPECT_NE(outcome.err.find(line), std::string::npos) << progress;
  }

  const json data = json::parse(ReadFile(work / "many.json"));
  std::size_t stored = 0;
  for (std::size_t s = 0; s < 12; ++s) {
    for (const auto& record : data.at(s).at("records")) {
      const std::string name = record.at("name");
      const int i = std::stoi(name.substr(7));
      ASSERT_EQ(static_cast<std::size_t>(i % 12), s) << name;
      ASSERT_EQ(record.at("value"), "value-" + std::to_string(i));
      ASSERT_EQ(record.at("type"), i % 3);
      ++stored;
    }
  }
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
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-o", "page.html"}, std::vector<std::string>{"--data"},
          std::vector<std::string>{"-o", "kept.html", "--threads", "4"}}) {
      SCOPED_TRACE(message + " with " + mode[0]);
      WriteFile(work / "in.jsonl", input);
      std::vector<std::string> args = mode;
      args.push_back("in.jsonl");
      const Outcome outcome = Run(args);
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.err.rfind(message, 0), 0u) << outcome.err;
      EXPECT_TRUE(outcome.out.empty());
      EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.jsonl", "kept.html"}));
      EXPECT_EQ(ReadFile(work / "kept.html"), "earlier page");
    }
  }
}

TEST_F(KivdiagTest, StandardInputErrorsNameStdinAsTheSource) {
  const Outcome outcome = RunWithInput({"-"}, "\nnot json\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err.rfind("kivdiag: <stdin>:2: not valid JSON", 0), 0u) << outcome.err;
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(KivdiagTest, UsageErrorsExitWithTwoPointToHelpAndWriteNothing) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "kivdiag: unknown option \"--bogus\""},
      {{"--threads", "0"}, "kivdiag: option \"--threads\" needs a number from 1 to 256"},
      {{"a.jsonl", "b.jsonl"}, "kivdiag: more than one input"},
      {{"-o"}, "kivdiag: option \"-o\" needs a value"},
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
  // and escape; kivdiag quotes the argument back in its message.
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
  for (const char* option : options) {
    SCOPED_TRACE(option);
    const Outcome outcome = Run({option});
    EXPECT_EQ(outcome.status, 2);
    const std::string expected =
        "kivdiag: unknown option \"" + std::string(option) + "\"" + kivdiagtest::kTextLineEnd;
    EXPECT_EQ(outcome.err.substr(0, expected.size()), expected);
  }
  // An empty argument is an argument too: "-o" gets it as its (empty) value.
  const Outcome outcome = Run({"-o", ""});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err.rfind("kivdiag: option \"-o\" needs a file name", 0), 0u) << outcome.err;
}

TEST_F(KivdiagTest, FileNamesWithBlanksAreReadAndWrittenAsGiven) {
  WriteFile(work / "my input.jsonl", kMixedInput);
  const Outcome outcome = Run({"my input.jsonl", "--output", " my page .html"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"my input.jsonl", " my page .html"}));
  EXPECT_EQ(ReadFile(work / " my page .html").rfind("<!DOCTYPE html>", 0), 0u);
}

TEST_F(KivdiagTest, HelpExitsWithZeroAndExplainsTheOptionsAndExitStatuses) {
  const Outcome outcome = Run({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  EXPECT_TRUE(WorkFiles().empty());
  for (const char* text : {"Usage: kivdiag [OPTIONS] [INPUT]", "--output FILE", "--data",
                           "--threads N", "--timeout-ms N", "Exit status:"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(outcome.out.find(text), std::string::npos);
  }
}

TEST_F(KivdiagTest, InputAndOutputFailuresExitWithOne) {
  fs::create_directory(work / "adir");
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

}  // namespace
