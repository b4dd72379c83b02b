/*
 * Checks how a list of argument strings becomes a Command, without starting a process or touching
 * a file. The arguments go to ParseCommandLine without the program name, as main passes them. A
 * test looks at the kind first, because the options matter for Run and Check while the error text
 * belongs to UsageError. Refusals are compared by a fragment of that text, so its remaining words
 * may change. The last tests hold the help and version texts to what the options, record fields
 * and exit statuses are.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

using kivdiag::Command;
using kivdiag::ParseCommandLine;

// An empty input selects the built-in sample, which differs from "-", the standard input.
TEST(CommandLineTest, WithoutArgumentsRunsTheSampleIntoDiagnosticsHtml) {
  const Command command = ParseCommandLine({});
  ASSERT_EQ(command.kind, Command::Run);
  EXPECT_EQ(command.options.input, "");
  EXPECT_EQ(command.options.output, "diagnostics.html");
  EXPECT_FALSE(command.options.data);
  EXPECT_EQ(command.options.timeoutMs, kivdiag::kDefaultTimeoutMs);
}

TEST(CommandLineTest, KeepControlsIsOffUnlessGiven) {
  EXPECT_FALSE(ParseCommandLine({"in.jsonl"}).options.keepControls);
  EXPECT_TRUE(ParseCommandLine({"--keep-controls", "in.jsonl"}).options.keepControls);
}

// With --data the default name changes to diagnostics.json, but a name that was given stays as it
// is: x.html is kept although JSON goes into it.
TEST(CommandLineTest, DataWritesDiagnosticsJsonUnlessAnOutputIsGiven) {
  EXPECT_EQ(ParseCommandLine({"--data"}).options.output, "diagnostics.json");
  EXPECT_EQ(ParseCommandLine({"--data", "-o", "x.html"}).options.output, "x.html");
  EXPECT_TRUE(ParseCommandLine({"--data"}).options.data);
}

TEST(CommandLineTest, AcceptsEveryOptionInEachSpelling) {
  // A row states the expected input, output and timeout together, so it also shows that an
  // argument leaves the other settings at their defaults. Behind "--", the text "-o" is an input
  // name and not an option.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string output;
    unsigned int timeoutMs;
  } cases[] = {
      {{"in.jsonl"}, "in.jsonl", "diagnostics.html", kivdiag::kDefaultTimeoutMs},
      {{"-"}, "-", "diagnostics.html", kivdiag::kDefaultTimeoutMs},
      {{"-o", "p.html", "in"}, "in", "p.html", kivdiag::kDefaultTimeoutMs},
      {{"in", "--output", "p.html"}, "in", "p.html", kivdiag::kDefaultTimeoutMs},
      {{"--output=p.html"}, "", "p.html", kivdiag::kDefaultTimeoutMs},
      {{"-o", "-"}, "", "-", kivdiag::kDefaultTimeoutMs},
      {{"--timeout-ms", "1"}, "", "diagnostics.html", 1},
      {{"--timeout-ms=4294967295"}, "", "diagnostics.html", 4294967295u},
      {{"--", "-o"}, "-o", "diagnostics.html", kivdiag::kDefaultTimeoutMs},
  };
  for (const auto& c : cases) {
    // The rows have no names, so their arguments joined with blanks identify a failing one.
    std::string trace;
    for (const auto& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    const Command command = ParseCommandLine(c.args);
    ASSERT_EQ(command.kind, Command::Run) << command.error;
    EXPECT_EQ(command.options.input, c.input);
    EXPECT_EQ(command.options.output, c.output);
    EXPECT_EQ(command.options.timeoutMs, c.timeoutMs);
  }
}

TEST(CommandLineTest, CheckTakesEveryFileInOrderAndKeepControls) {
  // Six arguments give four files: --check and "--" are not files, "-" keeps its place in the
  // order, and the last "-o" is a file name because it follows "--".
  const Command command = ParseCommandLine({"b.jsonl", "--check", "a.jsonl", "-", "--", "-o"});
  ASSERT_EQ(command.kind, Command::Check) << command.error;
  EXPECT_EQ(command.options.checked, (std::vector<std::string>{"b.jsonl", "a.jsonl", "-", "-o"}));
  EXPECT_FALSE(command.options.keepControls);
  EXPECT_TRUE(ParseCommandLine({"--check", "--keep-controls", "a"}).options.keepControls);
}

TEST(CommandLineTest, RefusesBadOptionsSayingWhich) {
  // In these literals "\x1b" is one byte of an argument, while "\\x1b" is the four characters the
  // message shows for it. The literal with \x9b is split in two because a hex escape would
  // otherwise take the following "1" as a further digit. The timeout rows 0 and 4294967296 lie
  // just outside the range whose ends, 1 and 4294967295, the spelling table above accepts.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"--data=yes"}, "unknown option \"--data=yes\""},
      {{"-o"}, "\"-o\" needs a value"},
      {{"--output="}, "needs a file name"},
      // Once an option; refused by name, so that no script takes it for accepted.
      {{"--threads", "8"}, "unknown option \"--threads\" (kivdiag adds the records from one"},
      {{"--threads=8"}, "unknown option \"--threads=8\""},
      // Every quoted argument escaped as input text is: ESC, C1, bidi controls, bad UTF-8.
      {{"--\x1b[2J"}, "unknown option \"--\\x1b[2J\""},
      {{"--a\xc2\x9b"
        "1m"},
       "unknown option \"--a\\u009b1m\""},
      {{"--\xe2\x80\xaetxt"}, "unknown option \"--\\u202etxt\""},
      {{"--\xe2\x81\xa6x"}, "unknown option \"--\\u2066x\""},
      {{"--\xff"}, "unknown option \"--\\xff\""},
      {{"--timeout-ms", "1\n2"}, "not \"1\\x0a2\""},
      {{"a\nb", "c"}, "more than one input given (\"a\\x0ab\" and \"c\")"},
      {{"-o", "a\"b", "-o", "c"}, "more than one output given (\"a\\\"b\" and \"c\")"},
      {{"--timeout-ms", "0"}, "from 1 to 4294967295, not \"0\""},
      {{"--timeout-ms", "4294967296"}, "not \"4294967296\""},
      {{"-o", "a.html", "--output=b.html"},
       "more than one output given (\"a.html\" and \"b.html\")"},
      {{"-o", "a.html", "-o", "a.html"}, "more than one output given"},
      {{""}, "the INPUT argument is empty"},
      {{"-o", "p.html", "--", ""}, "the INPUT argument is empty"},
      {{"--timeout-ms", "+5"}, "not \"+5\""},
      {{"a.jsonl", "b.jsonl"}, "more than one input"},
      {{"--check"}, "option \"--check\" needs at least one FILE"},
      {{"--check", "--", ""}, "the INPUT argument is empty"},
      // --check writes nothing: an option about the output is a mistake, not to be ignored.
      {{"--check", "a", "-o", "p.html"}, "it takes no \"-o\""},
      {{"--output=p.html", "--check", "a"}, "it takes no \"--output\""},
      {{"a", "--data", "--check"}, "it takes no \"--data\""},
      {{"--check", "--timeout-ms", "5", "a"}, "it takes no \"--timeout-ms\""},
      {{"--check", "--print-sample", "a"}, "it takes no \"--print-sample\""},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const Command command = ParseCommandLine(args);
    ASSERT_EQ(command.kind, Command::UsageError);
    // Found anywhere in the error, since many rows give a part from its middle.
    EXPECT_NE(command.error.find(message), std::string::npos) << command.error;
  }
}

// An unknown option behind --help or --version is not looked at, and an input in front of -h does
// not hold the help back.
TEST(CommandLineTest, HelpWinsOverEverythingAfterIt) {
  EXPECT_EQ(ParseCommandLine({"--help", "--bogus"}).kind, Command::Help);
  EXPECT_EQ(ParseCommandLine({"in.jsonl", "-h"}).kind, Command::Help);
  EXPECT_EQ(ParseCommandLine({"--print-sample"}).kind, Command::PrintSample);
  EXPECT_EQ(ParseCommandLine({"--version", "--bogus"}).kind, Command::Version);
  // rfind from position 0 can match only at the start of the text, so this is a test of the
  // prefix.
  EXPECT_EQ(kivdiag::VersionText().rfind("kivdiag ", 0), 0u);
}

TEST(CommandLineTest, HelpExplainsEveryOptionFieldAndExitStatus) {
  const std::string help = kivdiag::HelpText();
  // The digits of the exit statuses are searched with two blanks on both sides, so that a digit
  // inside another number does not count as the explanation of a status.
  for (const char* text : {"-o, --output FILE",
                           "--data",
                           "--keep-controls",
                           "--timeout-ms N",
                           "--print-sample",
                           "--check",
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
                           "hard links",
                           "extended attributes",
                           "Exit status",
                           "  0  ",
                           "  1  ",
                           "  2  ",
                           "SIGQUIT"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(help.find(text), std::string::npos);
  }
}

}  // namespace
