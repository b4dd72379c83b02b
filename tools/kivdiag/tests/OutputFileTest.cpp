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
    fs::remove_all(dir, ignored);
  }

  std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::size_t EntriesInDir() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path dir;
};

TEST_F(OutputFileTest, WritesTheWholeTextAndLeavesNoTemporaryFileBehind) {
  const std::string text = std::string("<!DOCTYPE html>\0\xFF", 17) + std::string(100000, 'x');
  std::string error;
  ASSERT_TRUE(kivdiag::WriteFileAtomically((dir / "page.html").string(), text, error)) << error;
  EXPECT_EQ(Read(dir / "page.html"), text);
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(OutputFileTest, ReplacesAnExistingFileWhole) {
  std::ofstream(dir / "page.html") << std::string(5000, 'o');
  std::string error;
  ASSERT_TRUE(kivdiag::WriteFileAtomically((dir / "page.html").string(), "new", error)) << error;
  EXPECT_EQ(Read(dir / "page.html"), "new");
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(OutputFileTest, FailsWithAReasonAndCreatesNothingInAMissingDirectory) {
  std::string error;
  EXPECT_FALSE(
      kivdiag::WriteFileAtomically((dir / "missing" / "page.html").string(), "text", error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_EQ(EntriesInDir(), 0u);
}

TEST_F(OutputFileTest, FailsAndRemovesItsTemporaryFileWhenThePathIsADirectory) {
  fs::create_directory(dir / "page.html");
  std::ofstream(dir / "page.html" / "inside") << "kept";
  std::string error;
  EXPECT_FALSE(kivdiag::WriteFileAtomically((dir / "page.html").string(), "text", error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  EXPECT_EQ(EntriesInDir(), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "page.html"));
  EXPECT_EQ(Read(dir / "page.html" / "inside"), "kept");
}

}  // namespace
