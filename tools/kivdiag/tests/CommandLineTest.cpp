#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

using kivdiag::Command;
using kivdiag::ParseCommandLine;

TEST(CommandLineTest, WithoutArgumentsRunsTheSampleIntoDiagnosticsHtmlOnOneThread) {
  const Command command = ParseCommandLine({});
  ASSERT_EQ(command.kind, Command::Run);
  EXPECT_EQ(command.options.input, "");
  EXPECT_EQ(command.options.output, "diagnostics.html");
  EXPECT_FALSE(command.options.data);
  EXPECT_EQ(command.options.threads, 1u);
  EXPECT_EQ(command.options.timeoutMs, kivdiag::kDefaultTimeoutMs);
}

TEST(CommandLineTest, DataWritesDiagnosticsJsonUnlessAnOutputIsGiven) {
  EXPECT_EQ(ParseCommandLine({"--data"}).options.output, "diagnostics.json");
  EXPECT_EQ(ParseCommandLine({"--data", "-o", "x.html"}).options.output, "x.html");
  EXPECT_TRUE(ParseCommandLine({"--data"}).options.data);
}

TEST(CommandLineTest, AcceptsEveryOptionInEachSpelling) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string output;
    unsigned int threads;
    unsigned int timeoutMs;
  } cases[] = {
      {{"in.jsonl"}, "in.jsonl", "diagnostics.html", 1, kivdiag::kDefaultTimeoutMs},
      {{"-"}, "-", "diagnostics.html", 1, kivdiag::kDefaultTimeoutMs},
      {{"-o", "p.html", "in"}, "in", "p.html", 1, kivdiag::kDefaultTimeoutMs},
      {{"in", "--output", "p.html"}, "in", "p.html", 1, kivdiag::kDefaultTimeoutMs},
      {{"--output=p.html"}, "", "p.html", 1, kivdiag::kDefaultTimeoutMs},
      {{"-o", "-"}, "", "-", 1, kivdiag::kDefaultTimeoutMs},
      {{"--threads", "8"}, "", "diagnostics.html", 8, kivdiag::kDefaultTimeoutMs},
      {{"--threads=256"}, "", "diagnostics.html", 256, kivdiag::kDefaultTimeoutMs},
      {{"--timeout-ms", "1"}, "", "diagnostics.html", 1, 1},
      {{"--timeout-ms=4294967295"}, "", "diagnostics.html", 1, 4294967295u},
      {{"--", "-o"}, "-o", "diagnostics.html", 1, kivdiag::kDefaultTimeoutMs},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    const Command command = ParseCommandLine(c.args);
    ASSERT_EQ(command.kind, Command::Run) << command.error;
    EXPECT_EQ(command.options.input, c.input);
    EXPECT_EQ(command.options.output, c.output);
    EXPECT_EQ(command.options.threads, c.threads);
    EXPECT_EQ(command.options.timeoutMs, c.timeoutMs);
  }
}

TEST(CommandLineTest, RefusesBadOptionsSayingWhich) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"--data=yes"}, "unknown option \"--data=yes\""},
      {{"-o"}, "\"-o\" needs a value"},
      {{"--output="}, "needs a file name"},
      {{"--threads"}, "\"--threads\" needs a value"},
      {{"--threads", "0"}, "from 1 to 256, not \"0\""},
      {{"--threads", "257"}, "not \"257\""},
      {{"--threads", "-1"}, "not \"-1\""},
      {{"--threads", "4x"}, "not \"4x\""},
      {{"--threads="}, "not \"\""},
      {{"--timeout-ms", "0"}, "from 1 to 4294967295, not \"0\""},
      {{"--timeout-ms", "4294967296"}, "not \"4294967296\""},
      {{"-o", "a.html", "--output=b.html"},
       "more than one output given (\"a.html\" and \"b.html\")"},
      {{"-o", "a.html", "-o", "a.html"}, "more than one output given"},
      {{""}, "the INPUT argument is empty"},
      {{"-o", "p.html", "--", ""}, "the INPUT argument is empty"},
      {{"--timeout-ms", "+5"}, "not \"+5\""},
      {{"a.jsonl", "b.jsonl"}, "more than one input"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const Command command = ParseCommandLine(args);
    ASSERT_EQ(command.kind, Command::UsageError);
    EXPECT_NE(command.error.find(message), std::string::npos) << command.error;
  }
}

TEST(CommandLineTest, HelpWinsOverEverythingAfterIt) {
  EXPECT_EQ(ParseCommandLine({"--help", "--bogus"}).kind, Command::Help);
  EXPECT_EQ(ParseCommandLine({"in.jsonl", "-h"}).kind, Command::Help);
  EXPECT_EQ(ParseCommandLine({"--print-sample"}).kind, Command::PrintSample);
  EXPECT_EQ(ParseCommandLine({"--version", "--bogus"}).kind, Command::Version);
  EXPECT_EQ(kivdiag::VersionText().rfind("kivdiag ", 0), 0u);
}

TEST(CommandLineTest, HelpExplainsEveryOptionFieldAndExitStatus) {
  const std::string help = kivdiag::HelpText();
  for (const char* text : {"-o, --output FILE",
                           "--data",
                           "--threads N",
                           "--timeout-ms N",
                           "--print-sample",
                           "-h, --help",
                           "--version",
                           "\"type\"",
                           "\"section\"",
                           "\"name\"",
                           "\"value\"",
                           "\"format\"",
                           "\"task\", \"cred\"",
                           "\"list\", \"link\", \"form\"",
                           "diagnostics.html",
                           "standard input",
                           "blocks of\n                     consecutive records",
                           "Exit status",
                           "  0  ",
                           "  1  ",
                           "  2  ",
                           "SIGINT, SIGTERM or SIGHUP"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(help.find(text), std::string::npos);
  }
}

}  // namespace
