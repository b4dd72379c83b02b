#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "RecordInput.h"

namespace {

using kivdiag::FieldError;
using kivdiag::InputError;
using kivdiag::InputRecord;
using kivdiag::ParseRecordLine;
using kivdiag::ReadRecords;
namespace kd = KIVDiagnostics;

// The field a line is refused for and the message, or "<accepted>" when it parses.
struct Refusal {
  // Empty when the line as a whole is refused, as with broken JSON, and no single field is to
  // blame.
  std::string field;
  std::string message;
};

// Only FieldError is caught; any other exception leaves the function and fails the test that
// called it. "<accepted>" is no field name used in the tables, so a line that parses by mistake
// fails the comparison of the fields.
Refusal RefusalOf(const std::string& line) {
  try {
    ParseRecordLine(line);
  } catch (const FieldError& error) {
    return {error.field(), error.what()};
  }
  return {"<accepted>", ""};
}

// The keys stand in exactly the reverse of the order checked below, so the test passes only if
// fields are found by key and not by position.
TEST(RecordInputTest, ParsesEveryFieldInTheOrderOfAddRecord) {
  const InputRecord record = ParseRecordLine(
      R"({"cred":"c1","task":"t1","format":["form"],"value":"https://x.example.com/a",)"
      R"("name":"Config","section":"TQNConfiguration","type":"Warning"})");
  EXPECT_EQ(record.type, kd::Warning);
  EXPECT_EQ(record.section, kd::TQNConfiguration);
  EXPECT_EQ(record.name, "Config");
  EXPECT_EQ(record.value, "https://x.example.com/a");
  EXPECT_EQ(record.format, static_cast<unsigned int>(kd::Form));
  EXPECT_EQ(record.task, "t1");
  EXPECT_EQ(record.cred, "c1");
}

TEST(RecordInputTest, OptionalFieldsDefaultToPlainTextAndEmptyStrings) {
  const InputRecord record =
      ParseRecordLine(R"({"type":"Info","section":"Proxy","name":"n","value":"v"})");
  EXPECT_EQ(record.format, 0u);
  EXPECT_EQ(record.task, "");
  EXPECT_EQ(record.cred, "");
}

TEST(RecordInputTest, TypeIsANameOrAnyInteger) {
  // Numbers without a name, such as 7 and -1, are kept as they are, up to both ends of the 32-bit
  // int range. The lowest is written as a subtraction because 2147483648 does not fit an int, so
  // its negation would not be an int either.
  const std::pair<std::string, int> cases[] = {
      {R"("Info")", 0},
      {R"("Warning")", 1},
      {R"("Error")", 2},
      {"0", 0},
      {"2", 2},
      {"7", 7},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& [type, expected] : cases) {
    SCOPED_TRACE(type);
    // The case is pasted in as raw JSON and brings its own quotes: "Info" in quotes is read as a
    // name, a bare 0 as a number.
    const InputRecord record =
        ParseRecordLine(R"({"type":)" + type + R"(,"section":0,"name":"n","value":"v"})");
    EXPECT_EQ(static_cast<int>(record.type), expected);
  }
}

TEST(RecordInputTest, SectionIsAnEnumeratorNameATitleOrANumberFrom0To11) {
  // Each section is tried in three spellings: its name, its title and its number. All must give
  // the same index.
  for (int i = 0; i < kd::SectionCount; ++i) {
    for (const std::string& section :
         {"\"" + std::string(kivdiag::SectionName(i)) + "\"",
          "\"" + std::string(kivdiag::SectionTitle(i)) + "\"", std::to_string(i)}) {
      SCOPED_TRACE(section);
      const InputRecord record =
          ParseRecordLine(R"({"type":"Info","section":)" + section + R"(,"name":"n","value":"v"})");
      EXPECT_EQ(static_cast<int>(record.section), i);
    }
  }
  // The loop takes its spellings from SectionName and SectionTitle themselves, so it would not
  // notice a wrong word there; these fixed texts do. 12 is the first index past the end and gets a
  // fallback title instead of a read beyond the table.
  EXPECT_STREQ(kivdiag::SectionTitle(3), "TQN Summary");
  EXPECT_STREQ(kivdiag::SectionName(10), "DNSRecords");
  EXPECT_STREQ(kivdiag::SectionTitle(12), "Unknown");
}

TEST(RecordInputTest, FormatIsABitSetOrAListOfNames) {
  // Names are combined as bits, list 1, link 2 and form 4, so a repeated name changes nothing:
  // link, form, list, link gives 2|4|1|2 = 7, where adding would give 9. A number is taken whole,
  // even with bits that have no name (8), up to the largest 32-bit value.
  const std::pair<std::string, unsigned int> cases[] = {
      {"0", 0u},           {"3", 3u},
      {"8", 8u},           {"4294967295", 4294967295u},
      {"[]", 0u},          {R"(["list"])", 1u},
      {R"(["link"])", 2u}, {R"(["list","link"])", 3u},
      {R"(["form"])", 4u}, {R"(["link","form","list","link"])", 7u},
  };
  for (const auto& [format, expected] : cases) {
    SCOPED_TRACE(format);
    const InputRecord record =
        ParseRecordLine(R"({"type":0,"section":0,"name":"n","value":"v","format":)" + format + "}");
    EXPECT_EQ(record.format, expected);
  }
}

TEST(RecordInputTest, TextsKeepTheirBytesAndAreNotEscaped) {
  const InputRecord record = ParseRecordLine(
      R"({"type":0,"section":0,"name":"Z\u00fcrich <a> & 'b'","value":"x\ty\r\n;\"q\"\u007f",)"
      R"("task":"","cred":"\ud83d\ude00"})");
  EXPECT_EQ(record.name, "Z\xC3\xBCrich <a> & 'b'");
  EXPECT_EQ(record.value, "x\ty\r\n;\"q\"\x7f");
  EXPECT_EQ(record.task, "");
  EXPECT_EQ(record.cred, "\xF0\x9F\x98\x80");
  // Refused by default (see RefusesABadFieldNamingItAndSayingWhy), kept when asked.
  const InputRecord raw = kivdiag::ParseRecordLine(
      R"({"type":0,"section":0,"name":"\u001b","value":"x\u0000y","task":"\u0001"})", true);
  EXPECT_EQ(raw.name, "\x1b");
  // The length is given because a std::string made from the bare literal would end at the NUL and
  // hold only "x".
  EXPECT_EQ(raw.value, std::string("x\0y", 3));
  EXPECT_EQ(raw.task, "\x01");
}

TEST(RecordInputTest, RefusesABadFieldNamingItAndSayingWhy) {
  // A valid name and value for the cases that test something else, so that each line has just one
  // thing wrong.
  const std::string rest = R"("name":"n","value":"v")";
  // The field must match exactly, but message is only a part of the expected text. The numbers sit
  // just outside the limits: 2147483648 is one more than an int holds and is out of range, while
  // 18446744073709551616 (2 to the power 64) exceeds every 64-bit integer and is refused as no
  // integer at all. 1.0 is refused too, although its value is whole. Byte positions count from 1,
  // so the escape after "ab" is at byte 3.
  const struct {
    std::string line;
    std::string field;
    std::string message;
  } cases[] = {
      {R"({"section":0,)" + rest + "}", "type", "missing"},
      // C0 controls other than TAB, LF and CR, in every text.
      {R"({"type":0,"section":0,"name":"n","value":"\u0000"})", "value",
       "holds the control character U+0000 at byte 1 of the text (only TAB, LF and CR are "
       "allowed)"},
      {R"({"type":0,"section":0,"name":"ab\u001b[2J","value":"v"})", "name",
       "holds the control character U+001B at byte 3"},
      {R"({"type":0,"section":0,)" + rest + R"(,"task":"\u001f"})", "task", "U+001F at byte 1"},
      {R"({"type":0,"section":0,)" + rest + R"(,"cred":"x\u0008"})", "cred", "U+0008 at byte 2"},
      {R"({"type":0,)" + rest + "}", "section", "missing"},
      {R"({"type":0,"section":0,"value":"v"})", "name", "missing"},
      {R"({"type":0,"section":0,"name":"n"})", "value", "missing"},
      {R"({"type":"Fatal","section":0,)" + rest + "}", "type", "unknown type \"Fatal\""},
      {R"({"type":"info","section":0,)" + rest + "}", "type", "unknown type \"info\""},
      {R"({"type":true,"section":0,)" + rest + "}", "type", "not true"},
      {R"({"type":null,"section":0,)" + rest + "}", "type", "not null"},
      {R"({"type":1.5,"section":0,)" + rest + "}", "type", "1.5 is not an integer"},
      {R"({"type":1.0,"section":0,)" + rest + "}", "type", "is not an integer"},
      {R"({"type":2147483648,"section":0,)" + rest + "}", "type", "2147483648 is out of range"},
      {R"({"type":-2147483649,"section":0,)" + rest + "}", "type", "out of range"},
      {R"({"type":18446744073709551616,"section":0,)" + rest + "}", "type", "is not an integer"},
      {R"({"type":0,"section":"Foo",)" + rest + "}", "section", "unknown section \"Foo\""},
      {R"({"type":0,"section":"tqn summary",)" + rest + "}", "section", "unknown section"},
      {R"({"type":0,"section":12,)" + rest + "}", "section", "12 is out of range"},
      {R"({"type":0,"section":-1,)" + rest + "}", "section", "from 0 to 11"},
      {R"({"type":0,"section":[3],)" + rest + "}", "section", "not [3]"},
      {R"({"type":0,"section":0,"name":"","value":"v"})", "name", "must not be empty"},
      {R"({"type":0,"section":0,"name":5,"value":"v"})", "name", "must be a string, not 5"},
      {R"({"type":0,"section":0,"name":"n","value":""})", "value", "must not be empty"},
      {R"({"type":0,"section":0,"name":"n","value":{"a":1}})", "value", "must be a string"},
      {R"({"type":0,"section":0,)" + rest + R"(,"format":-1})", "format", "out of range"},
      {R"({"type":0,"section":0,)" + rest + R"(,"format":4294967296})", "format",
       "4294967296 is out of range"},
      {R"({"type":0,"section":0,)" + rest + R"(,"format":"list"})", "format", "must be"},
      {R"({"type":0,"section":0,)" + rest + R"(,"format":["bold"]})", "format",
       "unknown format \"bold\""},
      {R"({"type":0,"section":0,)" + rest + R"(,"format":[1]})", "format", "unknown format 1"},
      {R"({"type":0,"section":0,)" + rest + R"(,"task":7})", "task", "must be a string"},
      {R"({"type":0,"section":0,)" + rest + R"(,"cred":null})", "cred", "must be a string"},
      {R"({"type":0,"section":0,)" + rest + R"(,"colour":"red"})", "colour", "unknown field"},
      {R"({"type":0,"section":0,)" + rest + R"(,"Name":"m"})", "Name", "unknown field"},
      {R"({"type":0,"section":0,)" + rest + R"(,"name":"m"})", "name", "given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Refusal refusal = RefusalOf(c.line);
    EXPECT_EQ(refusal.field, c.field);
    EXPECT_NE(refusal.message.find(c.message), std::string::npos) << refusal.message;
  }
}

TEST(RecordInputTest, RefusesALineThatIsNoJsonObjectWithoutNamingAField) {
  // The first five are no valid JSON: 1e400 is well formed but too large for a double, so it fails
  // in the JSON parser, before the type field is looked at. The last three are valid JSON of
  // another kind than an object.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "not valid JSON at column"},
      {R"({"type":0,})", "not valid JSON"},
      {R"({"type":0} {"type":1})", "not valid JSON"},
      {"type=Info", "not valid JSON"},
      {R"({"type":1e400})", "not valid JSON"},
      {R"(["type","Info"])", "not a JSON object"},
      {R"("Info")", "not a JSON object"},
      {"42", "not a JSON object"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    const Refusal refusal = RefusalOf(line);
    EXPECT_EQ(refusal.field, "");
    EXPECT_NE(refusal.message.find(message), std::string::npos) << refusal.message;
  }
}

TEST(RecordInputTest, ReadRecordsSkipsBlankLinesAndToleratesCrlfAndAByteOrderMark) {
  // The byte order mark touches the first brace and would spoil the first record if it were not
  // removed. The line of blanks ends in CR LF and must still count as blank, and the last record
  // has no line end at all.
  std::istringstream in(
      "\xEF\xBB\xBF{\"type\":0,\"section\":0,\"name\":\"a\",\"value\":\"1\"}\r\n"
      "\n"
      "   \t \r\n"
      "{\"type\":1,\"section\":\"Proxy\",\"name\":\"b\",\"value\":\"2\"}\n"
      "{\"type\":2,\"section\":11,\"name\":\"c\",\"value\":\"3\"}");
  const std::vector<InputRecord> records = ReadRecords(in, "in.jsonl");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "a");
  EXPECT_EQ(records[0].value, "1");
  EXPECT_EQ(records[1].section, kd::Proxy);
  EXPECT_EQ(records[2].type, kd::Error);
  EXPECT_EQ(records[2].value, "3");
  // Reaching the end of the input may set eofbit and failbit; badbit would mean that reading
  // itself failed.
  EXPECT_FALSE(in.bad());
}

TEST(RecordInputTest, ReadRecordsNamesTheSourceTheLineAndTheFieldOfTheFirstBadLine) {
  std::istringstream in(
      "{\"type\":0,\"section\":0,\"name\":\"a\",\"value\":\"1\"}\n"
      "\n"
      "{\"type\":0,\"section\":0,\"name\":\"b\",\"value\":\"2\"}\n"
      "{\"type\":0,\"section\":\"Nowhere\",\"name\":\"c\",\"value\":\"3\"}\n"
      "{\"type\":0,\"section\":0,\"name\":\"d\"}\n");
  try {
    ReadRecords(in, "in.jsonl");
    FAIL() << "the bad line was accepted";
  } catch (const InputError& error) {
    EXPECT_EQ(error.source(), "in.jsonl");
    EXPECT_EQ(error.line(), 4u);
    EXPECT_EQ(error.field(), "section");
    // rfind with position 0 can match only at the very start, so this checks a prefix, and the
    // rest of the message may change freely.
    EXPECT_EQ(std::string(error.what()).rfind("in.jsonl:4: field \"section\": unknown section", 0),
              0u)
        << error.what();
  }
}

TEST(RecordInputTest, ReadRecordsWithoutAFieldNamesOnlyTheLine) {
  std::istringstream in("\n\nnot json\n");
  try {
    ReadRecords(in, "<stdin>");
    FAIL() << "the bad line was accepted";
  } catch (const InputError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("<stdin>:3: not valid JSON", 0), 0u) << error.what();
  }
}

// Shared by NoteProgress and the test below: a plain function has no captures, so it leaves the
// numbers here. The test must clear it first, or values from an earlier run would remain.
std::vector<std::size_t> progressSeen;
void NoteProgress(std::size_t lines) { progressSeen.push_back(lines); }

TEST(RecordInputTest, ReadRecordsReportsProgressEveryStepOfLines) {
  progressSeen.clear();
  // Blank lines give no records but count as progress. The one line beyond two full steps must not
  // cause a third report.
  std::istringstream in(std::string(2 * kivdiag::kProgressStep + 1, '\n'));
  EXPECT_TRUE(ReadRecords(in, "blank", NoteProgress).empty());
  EXPECT_EQ(progressSeen,
            (std::vector<std::size_t>{kivdiag::kProgressStep, 2 * kivdiag::kProgressStep}));
}

TEST(RecordInputTest, CheckRecordsReportsEveryBadLineAndSkipsAnOverlongOneToItsEnd) {
  const std::string good = R"({"type":0,"section":0,"name":"a","value":"1"})";
  std::istringstream in(good + "\n" +                                          // 1
                        R"({"type":0,"section":0,"name":"b"})" + "\n" +        // 2: no value
                        std::string(kivdiag::kMaxLineBytes + 1, 'x') + "\n" +  // 3: too long
                        std::string("{\"type\"\0", 9) + "\n" +                 // 4: a NUL byte
                        "\n" +                                                 // 5: blank
                        good + "\n" +                                          // 6
                        "[1]");                                                // 7: no line end
  std::vector<std::string> reported;
  const std::size_t lines = kivdiag::CheckRecords(
      in, "in.jsonl", [&](const InputError& error) { reported.push_back(error.what()); });
  EXPECT_EQ(lines, 7u);
  ASSERT_EQ(reported.size(), 4u);
  const char* const expected[] = {
      "in.jsonl:2: field \"value\": missing",
      "in.jsonl:3: longer than 16777216 bytes",
      "in.jsonl:4: a NUL byte at column 8",
      "in.jsonl:7: not a JSON object",
  };
  for (std::size_t i = 0; i < reported.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(reported[i].rfind(expected[i], 0), 0u) << reported[i];
  }
}

TEST(RecordInputTest, PrintableEscapesControlsAndInvalidUtf8AndCutsAtACharacter) {
  // max limits the escaped output without the dots: 100000 control characters with max 8 give two
  // escapes of four characters each. A text that fits exactly, like "plain text" with 10, gets no
  // dots. Some literals are split because a \x escape takes in every hex digit that follows, so
  // "\x9B" directly before "31m" would be read as one number.
  const struct {
    std::string in;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"", 10, ""},
      {"plain text", 10, "plain text"},
      {"\x1b[2J\x7f\t", 40, "\\x1b[2J\\x7f\\x09"},
      {"a\\b\"c", 40, "a\\\\b\\\"c"},
      {"\xC2\x9B"
       "31m",
       40, "\\u009b31m"},                                                // a C1 control: U+009B
      {"Z\xC3\xBCrich \xE2\x82\xAC", 40, "Z\xC3\xBCrich \xE2\x82\xAC"},  // valid UTF-8 stays
      // The bidirectional controls, at both ends of their two ranges; their neighbours stay.
      {"a\xE2\x80\xAA\xE2\x80\xAE"
       "b",
       40, "a\\u202a\\u202eb"},
      {"\xE2\x81\xA6\xE2\x81\xA9", 40, "\\u2066\\u2069"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", 40,
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"\xFF\xC3(\xE0\x80\x80\xED\xA0\x80", 80,  // bad bytes, overlong, a surrogate
       "\\xff\\xc3(\\xe0\\x80\\x80\\xed\\xa0\\x80"},
      {"abcdef", 3, "abc..."},
      {"ab\xC3\xBC", 3, "ab..."},  // never half a character
      {std::string(100000, '\x01'), 8, "\\x01\\x01..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(kivdiag::Printable(c.in, c.max), c.expected);
  }
}

}  // namespace
