// The logger's masking of personally identifying data, on any bytes.
//
// The masker replaces e-mail addresses by "<email>", IPv4 addresses by "<ipv4>", IPv6
// addresses by "<ipv6>" and runs of seven or more digits by "<phone>", and writes every other
// byte as it is.
//
// Invariants:
// - every byte that is not masked is kept: the output is the input with zero or more disjoint
//   spans each replaced by exactly one of the four masks, and nothing else. A byte outside the
//   spans appears unchanged and in its original order; nothing is added, dropped or reordered.
//   Each span is a plausible instance of its mask's kind, so a mask never swallows other text:
//   <email> local-part and domain bytes (letters, digits, . _ % + -, bytes >= 0x80) around
//   exactly one '@'; <ipv4> digits and exactly three dots; <ipv6> hex digits, ':' and '.' with
//   at least two ':'; <phone> seven or more digits;
// - linear time: the input repeated to at least 64 KiB is masked within a bound per byte that
//   a linear pass meets a hundred times over and a quadratic one misses by far.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FuzzOracle.h"
#include "kivlogger/kivlogger.h"

namespace {

enum class Kind { Email, Ipv4, Ipv6, Phone };

constexpr std::pair<std::string_view, Kind> kMasks[] = {{"<email>", Kind::Email},
                                                        {"<ipv4>", Kind::Ipv4},
                                                        {"<ipv6>", Kind::Ipv6},
                                                        {"<phone>", Kind::Phone}};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAddressByte(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '.' ||
         c == '_' || c == '%' || c == '+' || c == '-' || c == '@';
}

// Tracks whether a growing span is still, or already, a plausible instance of a kind.
struct SpanShape {
  std::size_t length = 0;
  std::size_t ats = 0;
  std::size_t dots = 0;
  std::size_t colons = 0;

  // False once no longer span of this kind can start with what was added.
  bool Add(Kind kind, unsigned char c) {
    ++length;
    ats += c == '@' ? 1 : 0;
    dots += c == '.' ? 1 : 0;
    colons += c == ':' ? 1 : 0;
    switch (kind) {
      case Kind::Email:
        return IsAddressByte(c) && ats <= 1;
      case Kind::Ipv4:
        return (IsDigit(c) || c == '.') && dots <= 3 && length <= 15;
      case Kind::Ipv6:
        return IsHex(c) || c == ':' || c == '.';
      case Kind::Phone:
        return IsDigit(c);
    }
    return false;
  }
  bool Complete(Kind kind) const {
    switch (kind) {
      case Kind::Email:
        return ats == 1;
      case Kind::Ipv4:
        return dots == 3 && length >= 7;
      case Kind::Ipv6:
        return colons >= 2;
      case Kind::Phone:
        return length >= 7;
    }
    return false;
  }
};

// Whether out is in with disjoint spans replaced by masks, as the invariant above says. A
// search over (input position, output position); the states reached stay few, since a mask
// only ever spans a run of the bytes its kind may hold.
bool KeepsUnmaskedBytes(std::string_view in, std::string_view out) {
  const std::uint64_t width = out.size() + 1;
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    if (!seen.insert(static_cast<std::uint64_t>(i) * width + j).second) continue;
    if (i == in.size() && j == out.size()) return true;
    if (i < in.size() && j < out.size() && in[i] == out[j]) stack.emplace_back(i + 1, j + 1);
    for (const auto& [mask, kind] : kMasks) {
      if (out.substr(j, mask.size()) != mask) continue;
      SpanShape shape;
      for (std::size_t e = i; e < in.size() && shape.Add(kind, static_cast<unsigned char>(in[e]));
           ++e) {
        if (shape.Complete(kind)) stack.emplace_back(e + 1, j + mask.size());
      }
    }
  }
  return false;
}

void CheckLinear(const std::string& input) {
  constexpr std::size_t kStretched = 64 * 1024;
  // A second per 64 KiB, measured as the best of three runs so that a descheduled run does
  // not count: a linear pass takes milliseconds here even with the sanitizers.
  constexpr double kBudgetSeconds = 1.0;
  std::string stretched;
  stretched.reserve(kStretched + input.size());
  while (stretched.size() < kStretched) stretched += input;
  double best = 1e9;
  for (int run = 0; run < 3 && best > kBudgetSeconds; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const std::string masked = KIVLogger_replacePIIData(stretched);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    kivfuzz::Check(!masked.empty(), "masking a non-empty text gave an empty one");
    best = std::min(best, took.count());
  }
  if (best > kBudgetSeconds) {
    std::fprintf(stderr, "masking %zu bytes took %.3f s\n", stretched.size(), best);
    kivfuzz::Fail("masking is not linear: the repeated input takes too long", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string masked = KIVLogger_replacePIIData(input);
  kivfuzz::Check(KeepsUnmaskedBytes(input, masked),
                 "the output is not the input with masked spans replaced", masked);
  // The stretched run costs a few milliseconds, so only every sixteenth input pays it.
  if (size != 0 && size % 16 == 0) CheckLinear(input);
  return 0;
}
