/*
 * Tests that kivdiag::OutputFile replaces its target whole or leaves it as it was, with no extra
 * file remaining in either case. Most tests go through WriteWhole, which runs Open, Write and
 * Finish in that order; one drops the output before Finish instead. The fixture gives each test
 * its own directory, so counting the entries there reveals any stray temporary file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "OutputFile.h"

namespace {

namespace fs = std::filesystem;

// Opens, writes text in pieces of 1000 bytes (across the output's buffer) and finishes.
bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
  kivdiag::OutputFile output;
  if (!output.Open(path, error)) return false;
  // substr cuts the last piece short, so 100017 bytes become 100 pieces of 1000 and one of 17.
  // Empty text skips the loop and goes straight to Finish.
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    output.Write(text.substr(at, 1000));
  }
  return output.Finish(error);
}

// A fresh directory for one test, removed with everything in it afterwards.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A random suffix keeps parallel runs of the suite (several build trees) apart.
    std::random_device device;
    dir = fs::temp_directory_path() / ("kivdiag-output-" + std::string(info->name()) + "-" +
                                       std::to_string(device()) + std::to_string(device()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir, ignored);
  }

  // Binary mode keeps the bytes exact on platforms that translate line ends. A file that can't be
  // opened reads as an empty string.
  std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Counts direct entries only: a subdirectory is one, whatever it holds.
  std::size_t EntriesInDir() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path dir;
};

TEST_F(OutputFileTest, WritesTheWholeTextAndLeavesNoTemporaryFileBehind) {
  // The explicit length of 17 (15 characters, the NUL and 0xFF) is needed because the string would
  // otherwise end at the NUL.
  const std::string text = std::string("<!DOCTYPE html>\0\xFF", 17) + std::string(100000, 'x');
  std::string error;
  ASSERT_TRUE(WriteWhole((dir / "page.html").string(), text, error)) << error;
  EXPECT_EQ(Read(dir / "page.html"), text);
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(OutputFileTest, ReplacesAnExistingFileWhole) {
  // The unnamed stream closes at the end of this statement, so the old content is on disk before
  // the replacement starts. Being longer than "new", it would show up as leftover bytes if the
  // file were merely overwritten in place.
  std::ofstream(dir / "page.html") << std::string(5000, 'o');
  std::string error;
  ASSERT_TRUE(WriteWhole((dir / "page.html").string(), "new", error)) << error;
  EXPECT_EQ(Read(dir / "page.html"), "new");
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(OutputFileTest, FailsWithAReasonAndCreatesNothingInAMissingDirectory) {
  std::string error;
  EXPECT_FALSE(WriteWhole((dir / "missing" / "page.html").string(), "text", error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_EQ(EntriesInDir(), 0u);
}

TEST_F(OutputFileTest, UnfinishedOutputLeavesTheOldFileAndNoTemporaryFile) {
  std::ofstream(dir / "page.html") << "old";
  {
    // The inner block destroys the output without Finish, so the checks after it see what the
    // destructor leaves.
    kivdiag::OutputFile output;
    std::string error;
    ASSERT_TRUE(output.Open((dir / "page.html").string(), error)) << error;
    output.Write(std::string(200000, 'n'));
    EXPECT_EQ(EntriesInDir(), 2u);  // the temporary file, beside the old one
  }
  EXPECT_EQ(Read(dir / "page.html"), "old");
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(OutputFileTest, RefusesADirectoryAndLeavesItAsItWas) {
  fs::create_directory(dir / "page.html");
  std::ofstream(dir / "page.html" / "inside") << "kept";
  std::string error;
  EXPECT_FALSE(WriteWhole((dir / "page.html").string(), "text", error));
  EXPECT_NE(error.find("it is a directory"), std::string::npos) << error;
  EXPECT_EQ(EntriesInDir(), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "page.html"));
  EXPECT_EQ(Read(dir / "page.html" / "inside"), "kept");
}

}  // namespace
