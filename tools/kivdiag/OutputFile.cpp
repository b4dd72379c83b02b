/*
 * Writes a text to a new file beside the target and renames it over the target only once it is
 * complete, so a failed write leaves the old contents in place. The name must be in the target's
 * own directory, since a rename does not cross file systems.
 */
#include "OutputFile.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace kivdiag {

namespace {

// A name beside path that no other run picks: two runs writing the same file each rename their
// own complete copy, and the last rename wins.
std::string TemporaryName(const std::string& path) {
  std::random_device device;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The clock is mixed in so that the name still varies where random_device repeats its values.
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ now);
  const std::uint64_t suffix = generator();
  static const char kHex[] = "0123456789abcdef";
  std::string name = path + ".tmp-";
  // Shifts 60 down to 0 give 16 digits, leading zeros included.
  for (int shift = 60; shift >= 0; shift -= 4) {
    name += kHex[(suffix >> shift) & 0xF];
  }
  return name;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string temporary = TemporaryName(path);
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot create \"" + temporary + "\": " + std::strerror(errno);
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so an error that appears only then is caught by the test below.
  out.close();
  std::error_code ignored;
  if (!out) {
    error = "cannot write \"" + temporary + "\": " + std::strerror(errno);
    // The error_code overload does not throw on a failed removal, and error keeps the write's
    // message.
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  std::error_code renameError;
  std::filesystem::rename(temporary, path, renameError);
  if (renameError) {
    error = "cannot rename \"" + temporary + "\" to \"" + path + "\": " + renameError.message();
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

}  // namespace kivdiag
