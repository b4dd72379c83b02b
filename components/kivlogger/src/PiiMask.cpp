// KIVLogger_replacePIIData: one forward pass over the bytes, no regular expressions, no
// recursion. The recognition rules are listed at the declaration in kivlogger/kivlogger.h.
//
// Why the pass is linear: every attempt to match starts only where a match may start (after a
// boundary byte) and reads only bytes of one class run (an address token, a digit run, the
// domain after one '@'), so each byte is read a small constant number of times. An e-mail's
// local part is never scanned backwards: the pass remembers where the current run of
// local-part bytes began and what had been written for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kivlogger/kivlogger.h"

namespace {

enum : std::uint8_t {
  kDigit = 1,     // 0-9
  kHexAlpha = 2,  // a-f A-F
  kAlpha = 4,     // ASCII letters
  kLocal = 8,     // e-mail local part: letters, digits, . _ % + -, bytes >= 0x80
  kLabel = 16,    // domain label: letters, digits, -, bytes >= 0x80
  kToken = 32,    // address token: letters, digits, : .
  kNeeded = 64,   // a byte every match needs one of: digits, : @
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool hexAlpha = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (digit) bits |= kDigit | kLocal | kLabel | kToken;
    if (alpha) bits |= kAlpha | kLocal | kLabel | kToken;
    if (hexAlpha) bits |= kHexAlpha;
    if (c >= 0x80) bits |= kLocal | kLabel;
    if (c == '.' || c == '_' || c == '%' || c == '+' || c == '-') bits |= kLocal;
    if (c == '-') bits |= kLabel;
    if (c == '.' || c == ':') bits |= kToken;
    if (digit || c == ':' || c == '@') bits |= kNeeded;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

const char kEmailMask[] = "<email>";
const char kIpv4Mask[] = "<ipv4>";
const char kIpv6Mask[] = "<ipv6>";
const char kPhoneMask[] = "<phone>";

class Masker {
 public:
  explicit Masker(const std::string& input) : s(input.data()), n(input.size()) {}

  // Returns true and fills result if anything was masked; false leaves the input as it is.
  bool run(std::string& result);

 private:
  bool is(std::size_t i, std::uint8_t bits) const {
    return i < n && (kClasses[static_cast<unsigned char>(s[i])] & bits) != 0;
  }
  bool isChar(std::size_t i, char c) const { return i < n && s[i] == c; }

  std::size_t matchDottedQuad(std::size_t i) const;
  std::size_t matchIpv4(std::size_t i) const;
  std::size_t matchIpv6(std::size_t i) const;
  std::size_t matchDomain(std::size_t i) const;

  void emit(std::size_t begin, std::size_t end, const char* mask, std::size_t maskLength);

  bool tokenStart(std::size_t i) const { return i == 0 || !is(i - 1, kToken); }

  const char* const s;
  const std::size_t n;
  std::string out;
  bool masked = false;
  std::size_t copied = 0;    // input before this index is already in out
  std::size_t runStart = 0;  // where the current run of local-part bytes began
  // out.size() at the point where runStart's byte belongs; valid while copied > runStart.
  std::size_t runOut = 0;
};

// Four groups of 1-3 digits, each at most 255, joined by single dots, starting at i. Returns
// the end of the fourth group or kNoMatch. Says nothing about the bytes around it.
std::size_t Masker::matchDottedQuad(std::size_t i) const {
  std::size_t pos = i;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (!isChar(pos, '.')) return kNoMatch;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 4 && is(pos, kDigit)) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return kNoMatch;
  }
  return pos;
}

// An IPv4 address at i, which the caller found not preceded by a digit or a dot. It must not
// be followed by a digit or by a dot and a digit (so 1.2.3.4.5 is not one), but a sentence's
// full stop may follow.
std::size_t Masker::matchIpv4(std::size_t i) const {
  const std::size_t end = matchDottedQuad(i);
  if (end == kNoMatch) return kNoMatch;
  if (is(end, kDigit) || (isChar(end, '.') && is(end + 1, kDigit))) return kNoMatch;
  return end;
}

// An IPv6 address filling the whole address token (a run of letters, digits, ':' and '.') that
// starts at i; the caller found i at the token's start. One trailing '.' or ':' of the token
// may be left outside (punctuation). Groups of 1-4 hex digits; at most one "::"; eight groups
// without "::", at most seven with it; a dotted IPv4 address may stand for the last two groups.
// It must contain a decimal digit unless it has all eight groups, so that a bare "::" or a
// name like "Add::Bad" is not taken for an address.
std::size_t Masker::matchIpv6(std::size_t i) const {
  std::size_t pos = i;
  int groups = 0;
  bool compressed = false;
  bool digit = false;
  if (isChar(pos, ':')) {
    if (!isChar(pos + 1, ':')) return kNoMatch;
    compressed = true;
    pos += 2;
  }
  while (is(pos, kDigit | kHexAlpha)) {
    const std::size_t groupStart = pos;
    bool groupDigit = false;
    while (pos - groupStart < 5 && is(pos, kDigit | kHexAlpha)) {
      groupDigit = groupDigit || is(pos, kDigit);
      ++pos;
    }
    if (pos - groupStart > 4) return kNoMatch;
    if (isChar(pos, '.') && is(pos + 1, kDigit)) {
      // The last 32 bits written as an IPv4 address, after at least one colon.
      if (groups == 0 && !compressed) return kNoMatch;
      const std::size_t end = matchDottedQuad(groupStart);
      if (end == kNoMatch) return kNoMatch;
      pos = end;
      groups += 2;
      digit = true;
      break;
    }
    ++groups;
    digit = digit || groupDigit;
    if (groups > 8) return kNoMatch;
    if (!isChar(pos, ':')) break;
    if (isChar(pos + 1, ':')) {
      if (compressed) return kNoMatch;
      compressed = true;
      pos += 2;
    } else if (is(pos + 1, kDigit | kHexAlpha)) {
      ++pos;
    } else {
      break;  // a single trailing colon: punctuation, judged below
    }
  }
  if (is(pos, kToken)) {
    // The token goes on. Only one trailing '.' or ':' ending the token is allowed.
    if (!(isChar(pos, '.') || isChar(pos, ':')) || is(pos + 1, kToken)) return kNoMatch;
  }
  if (compressed ? groups > 7 : groups != 8) return kNoMatch;
  if (!digit && groups != 8) return kNoMatch;
  return pos;
}

// The domain of an e-mail address starting at i (just after the '@'): labels of letters,
// digits, '-' and bytes >= 0x80 joined by single dots. Returns the end of the last label that
// can be a top-level domain (two or more ASCII letters, not the first label), or kNoMatch.
std::size_t Masker::matchDomain(std::size_t i) const {
  std::size_t pos = i;
  std::size_t end = kNoMatch;
  int labels = 0;
  while (is(pos, kLabel)) {
    const std::size_t labelStart = pos;
    bool letters = true;
    while (is(pos, kLabel)) {
      letters = letters && is(pos, kAlpha);
      ++pos;
    }
    ++labels;
    if (labels >= 2 && letters && pos - labelStart >= 2) end = pos;
    if (!isChar(pos, '.') || !is(pos + 1, kLabel)) break;
    ++pos;
  }
  return end;
}

void Masker::emit(std::size_t begin, std::size_t end, const char* mask, std::size_t maskLength) {
  if (!masked) {
    out.reserve(n);
    masked = true;
  }
  if (copied <= runStart && begin >= runStart) {
    // The first mask inside the current local-part run: remember where that run's output
    // starts, in case an '@' later turns the whole run into an e-mail address.
    runOut = out.size() + (runStart - copied);
  }
  out.append(s + copied, begin - copied);
  out.append(mask, maskLength);
  copied = end;
}

bool Masker::run(std::string& result) {
  std::size_t i = 0;
  for (;;) {
    // The bulk of any text: bytes that can neither begin nor complete a match.
    std::size_t localRun = runStart;
    while (i < n) {
      const std::uint8_t bits = kClasses[static_cast<unsigned char>(s[i])];
      if ((bits & kNeeded) != 0) break;
      if ((bits & kLocal) == 0) localRun = i + 1;
      ++i;
    }
    runStart = localRun;
    if (i >= n) break;

    const char c = s[i];
    if (c == '@') {
      // The local part is the run of local-part bytes before the '@', without leading dots.
      std::size_t localStart = runStart;
      while (localStart < i && s[localStart] == '.') ++localStart;
      const std::size_t end = localStart < i ? matchDomain(i + 1) : kNoMatch;
      if (end != kNoMatch) {
        if (copied <= localStart) {
          emit(localStart, end, kEmailMask, sizeof kEmailMask - 1);
        } else {
          // Masks inside the local part give way to the whole address. The bytes between
          // runStart and localStart are dots, copied unchanged.
          out.resize(runOut + (localStart - runStart));
          out.append(kEmailMask, sizeof kEmailMask - 1);
          copied = end;
        }
        i = end;
      } else {
        ++i;
      }
      runStart = i;
      continue;
    }

    if (c == ':') {
      // An address starts at this colon ("::1") or at most four hex digits before it, at the
      // start of its token. One that starts with a decimal digit was tried at that digit.
      std::size_t begin = kNoMatch;
      if (tokenStart(i)) {
        begin = i;
      } else {
        std::size_t k = i;
        while (k > 0 && i - k < 4 && is(k - 1, kDigit | kHexAlpha)) --k;
        if (k < i && k >= copied && is(k, kHexAlpha) && tokenStart(k)) begin = k;
      }
      const std::size_t end = begin != kNoMatch ? matchIpv6(begin) : kNoMatch;
      if (end != kNoMatch) {
        emit(begin, end, kIpv6Mask, sizeof kIpv6Mask - 1);
        i = end;
      } else {
        ++i;
      }
      runStart = i;
      continue;
    }

    // A decimal digit, the first of its run: every other digit of a run is consumed with it.
    if (tokenStart(i)) {
      const std::size_t end = matchIpv6(i);
      if (end != kNoMatch) {
        emit(i, end, kIpv6Mask, sizeof kIpv6Mask - 1);
        i = end;
        runStart = i;
        continue;
      }
    }
    if (i == 0 || !(is(i - 1, kDigit) || isChar(i - 1, '.'))) {
      const std::size_t end = matchIpv4(i);
      if (end != kNoMatch) {
        emit(i, end, kIpv4Mask, sizeof kIpv4Mask - 1);
        i = end;
        continue;
      }
    }
    std::size_t end = i + 1;
    while (is(end, kDigit)) ++end;
    if (end - i >= 7) emit(i, end, kPhoneMask, sizeof kPhoneMask - 1);
    i = end;
  }
  if (!masked) return false;
  out.append(s + copied, n - copied);
  result = std::move(out);
  return true;
}

// False if text holds none of the bytes that every match needs: then nothing can be masked.
bool mayHoldPII(const std::string& text) {
  for (const char c : text) {
    if ((kClasses[static_cast<unsigned char>(c)] & kNeeded) != 0) return true;
  }
  return false;
}

}  // namespace

std::string KIVLogger_replacePIIData(std::string text) {
  if (!mayHoldPII(text)) return text;
  std::string result;
  if (!Masker(text).run(result)) return text;
  return result;
}
