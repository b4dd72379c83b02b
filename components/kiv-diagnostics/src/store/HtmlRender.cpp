// HTML escaping of record texts and the rendering of values as lists, links and post forms.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "store/DiagnosticsData.h"
#include "store/StoreDevices.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KIVDiagnostics {

namespace {

// How many bytes escaping adds for each byte value: the entity's length minus one.
struct GrowthTable {
  unsigned char growth[256];
  constexpr GrowthTable() : growth() {
    growth[static_cast<unsigned char>('"')] = 5;   // &quot;
    growth[static_cast<unsigned char>('&')] = 4;   // &amp;
    growth[static_cast<unsigned char>('\'')] = 4;  // &#39;
    growth[static_cast<unsigned char>('<')] = 3;   // &lt;
    growth[static_cast<unsigned char>('>')] = 3;   // &gt;
  }
};
constexpr GrowthTable kGrowth;

#if defined(__SSE2__)
// 0xFF in every lane that holds one of the five special bytes, and the lanes of each kind.
// '&' and '\'' differ only in bit 0, '<' and '>' only in bit 1, so three comparisons cover the
// five bytes.
inline __m128i SpecialLanes(__m128i v, __m128i* quot, __m128i* ampApos, __m128i* ltGt) {
  *quot = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x22));
  *ampApos = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x01)), _mm_set1_epi8(0x27));
  *ltGt = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  return _mm_or_si128(_mm_or_si128(*quot, *ampApos), *ltGt);
}

inline __m128i SpecialLanes(__m128i v) {
  __m128i quot, ampApos, ltGt;
  return SpecialLanes(v, &quot, &ampApos, &ltGt);
}

#endif

// The number of bytes escaping adds to `text`.
std::uint64_t EscapedGrowth(const char* in, std::size_t n) {
  std::uint64_t growth = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i sums = _mm_setzero_si128();
  const auto addWeights = [&sums](__m128i v) {
    __m128i quot, ampApos, ltGt;
    SpecialLanes(v, &quot, &ampApos, &ltGt);
    const __m128i weights = _mm_or_si128(_mm_or_si128(_mm_and_si128(quot, _mm_set1_epi8(5)),
                                                      _mm_and_si128(ampApos, _mm_set1_epi8(4))),
                                         _mm_and_si128(ltGt, _mm_set1_epi8(3)));
    // Sums the 16 weights into the two 64-bit halves; they cannot overflow.
    sums = _mm_add_epi64(sums, _mm_sad_epu8(weights, _mm_setzero_si128()));
  };
  // Without the SSE2 passes (a benchmark's switch) the table loop below does all the work.
  const std::size_t simdEnd = kiv::ablation::on(StoreDevice::EscapeSimd) ? n : 0;
  // Plain text is the common case: 64 bytes at a time, only asking whether any byte is special,
  // and weighing the bytes only of the blocks that hold one.
  for (; i + 64 <= simdEnd; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
    const __m128i any = _mm_or_si128(_mm_or_si128(SpecialLanes(a), SpecialLanes(b)),
                                     _mm_or_si128(SpecialLanes(c), SpecialLanes(d)));
    if (_mm_movemask_epi8(any) == 0) continue;
    addWeights(a);
    addWeights(b);
    addWeights(c);
    addWeights(d);
  }
  for (; i + 16 <= simdEnd; i += 16) {
    addWeights(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
  }
  std::uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), sums);
  growth = halves[0] + halves[1];
#endif
  for (; i < n; ++i) {
    growth += kGrowth.growth[static_cast<unsigned char>(in[i])];
  }
  return growth;
}

// The entity of every special byte, padded to 8 bytes so it can be written with one store, in
// a table by byte value: a lookup, where a switch would mispredict on mixed special bytes.
struct Entity {
  char text[8] = {};
  unsigned char size = 0;
};
struct EntityTable {
  Entity entity[256];
  constexpr EntityTable() : entity() {
    Set('"', "&quot;");
    Set('&', "&amp;");
    Set('\'', "&#39;");
    Set('<', "&lt;");
    Set('>', "&gt;");
  }
  constexpr void Set(char c, const char* text) {
    Entity& e = entity[static_cast<unsigned char>(c)];
    while (text[e.size] != '\0') {
      e.text[e.size] = text[e.size];
      ++e.size;
    }
  }
};
constexpr EntityTable kEntities;
inline const Entity& EntityOf(char c) { return kEntities.entity[static_cast<unsigned char>(c)]; }

// Room that WriteEscaped may write past the escaped text: an 8-byte entity store near the end
// of the last chunk.
constexpr std::size_t kWriteSlack = 8;

#if defined(__SSE2__)
// Escapes the chunks of kBlocks * 16 bytes from `*i` on while a whole chunk is left, advancing
// `*i` and `*out`.
//
// A chunk is first stored whole at out. Each special byte then overwrites its place with its
// entity (one 8-byte store), and the rest of the chunk is stored again after it. While a chunk
// of input is left from i + pos, the output has room for at least a chunk more from out (it
// never shrinks), and with the slack for the entity store too; what lands past the bytes meant
// to be written is overwritten by what follows. Storing the rest of a chunk reads a whole chunk
// from a later place in it, so that needs a chunk of input after it; the last chunk copies the
// exact rest instead.
template <std::size_t kBlocks>
void WriteEscapedChunks(const char* in, std::size_t n, std::size_t* i, char** out) {
  constexpr std::size_t kChunk = 16 * kBlocks;
  std::size_t at = *i;
  char* o = *out;
  for (; at + kChunk <= n; at += kChunk) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < kBlocks; ++k) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 16 * k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k), block);
      mask |= static_cast<std::uint64_t>(
                  static_cast<unsigned int>(_mm_movemask_epi8(SpecialLanes(block))))
              << (16 * k);
    }
    if (mask == 0) {
      o += kChunk;
      continue;
    }
    const bool roomAfter = at + 2 * kChunk <= n;
    std::size_t pos = 0;
    do {
      const auto bit = static_cast<std::size_t>(__builtin_ctzll(mask));
      const Entity& entity = EntityOf(in[at + bit]);
      std::memcpy(o + (bit - pos), entity.text, 8);
      o += bit - pos + entity.size;
      pos = bit + 1;
      mask &= mask - 1;
      if (roomAfter) {
        for (std::size_t k = 0; k < kBlocks; ++k) {
          _mm_storeu_si128(
              reinterpret_cast<__m128i*>(o + 16 * k),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + pos + 16 * k)));
        }
      } else {
        std::memcpy(o, in + at + pos, kChunk - pos);
      }
    } while (mask != 0);
    o += kChunk - pos;
  }
  *i = at;
  *out = o;
}
#endif

// Copies `in` to `out`, writing entities for the special bytes; `out` has room for the escaped
// text and kWriteSlack bytes more.
void WriteEscaped(const char* in, std::size_t n, char* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // 64 bytes at a time: at 2% special bytes about a quarter of the chunks are plain, and one
  // decision per chunk instead of one per 16 bytes saves most of the mispredicted branches.
  if (kiv::ablation::on(StoreDevice::EscapeSimd)) {
    WriteEscapedChunks<4>(in, n, &i, &out);
    WriteEscapedChunks<1>(in, n, &i, &out);
  }
#endif
  // Runs of plain bytes are copied whole.
  std::size_t run = i;
  for (; i < n; ++i) {
    if (kGrowth.growth[static_cast<unsigned char>(in[i])] != 0) {
      const Entity& entity = EntityOf(in[i]);
      std::memcpy(out, in + run, i - run);
      out += i - run;
      std::memcpy(out, entity.text, entity.size);
      out += entity.size;
      run = i + 1;
    }
  }
  std::memcpy(out, in + run, n - run);
}

// The length of the entity name after an '&' at the start of `rest` ("amp;" and so on, ';'
// included), or 0 when `rest` does not start with one of the five that EscapeHTML writes.
std::size_t EntityTailLength(std::string_view rest) {
  static constexpr std::string_view kTails[] = {"quot;", "amp;", "#39;", "lt;", "gt;"};
  for (const std::string_view tail : kTails) {
    if (rest.substr(0, tail.size()) == tail) {
      return tail.size();
    }
  }
  return 0;
}

// The end of the list item that starts at `begin`: the next ';' of the raw value, skipping the
// ';' that ends an entity, or the end of the text.
std::size_t ItemEnd(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ';') {
      return i;
    }
    i += c == '&' ? 1 + EntityTailLength(text.substr(i + 1)) : 1;
  }
  return text.size();
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsSchemeChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

bool IsTabOrNewline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Whether an address may be written as a link or a form action. Browsers drop tabs and line
// breaks from addresses and ignore leading control bytes and blanks, so the scheme is read the
// same way. Safe: no scheme, or one of the web, mail, telephone and SIP schemes.
bool IsSafeAddress(std::string_view address) {
  std::size_t i = 0;
  while (i < address.size() && static_cast<unsigned char>(address[i]) <= 0x20) {
    ++i;
  }
  if (i == address.size() || !IsAsciiLetter(address[i])) {
    return true;
  }
  // Longer than any allowed scheme: only its length matters then.
  char scheme[8];
  std::size_t length = 0;
  for (; i < address.size(); ++i) {
    const char c = address[i];
    if (IsTabOrNewline(c)) {
      continue;
    }
    if (!IsSchemeChar(c)) {
      break;
    }
    if (length < sizeof scheme) {
      scheme[length] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    ++length;
  }
  if (i == address.size() || address[i] != ':') {
    return true;  // no scheme: a relative address
  }
  if (length > sizeof scheme) {
    return false;
  }
  static constexpr std::string_view kSafeSchemes[] = {"http", "https", "ftp", "mailto",
                                                      "tel",  "sip",   "sips"};
  const std::string_view found(scheme, length);
  for (const std::string_view safe : kSafeSchemes) {
    if (found == safe) {
      return true;
    }
  }
  return false;
}

void AppendItem(std::string& out, std::string_view item, bool link) {
  if (link && IsSafeAddress(item)) {
    out.append("<a href=\"");
    out.append(item.data(), item.size());
    out.append("\" target=\"blank\"> ");
    out.append(item.data(), item.size());
    out.append("</a>");
  } else {
    out.append(item.data(), item.size());
  }
}

std::string PostForm(const Record& record) {
  static constexpr std::string_view kPieces[] = {
      "<form action = \"",
      "\" method=\"post\">"
      "<input type=\"hidden\" name=\"cmd\" value=\"execute\">"
      "<input type=\"hidden\" name=\"task\" value=\"",
      "\"><input type=\"hidden\" name=\"cred\" value=\"",
      "\"><input type=\"submit\" value=\"Show content\"></form>",
  };
  std::string out;
  out.reserve(kPieces[0].size() + kPieces[1].size() + kPieces[2].size() + kPieces[3].size() +
              record.value.size() + record.task.size() + record.cred.size());
  out.append(kPieces[0]);
  out.append(record.value);
  out.append(kPieces[1]);
  out.append(record.task);
  out.append(kPieces[2]);
  out.append(record.cred);
  out.append(kPieces[3]);
  return out;
}

}  // namespace

std::string DiagnosticsData::EscapeHTML(const std::string& text) { return EscapeText(text); }

std::string DiagnosticsData::EscapeText(std::string_view text) {
  std::string out;
  EscapeTextInto(text, &out);
  return out;
}

void DiagnosticsData::EscapeTextInto(std::string_view text, std::string* out) {
  const char* in = text.data();
  const std::size_t n = text.size();
  const std::uint64_t growth = EscapedGrowth(in, n);
  if (growth == 0) {
    out->assign(text);
    return;
  }
  if (growth > out->max_size() - n - kWriteSlack) {
    throw std::length_error("EscapeHTML: escaped text too long");
  }
  const std::size_t size = n + static_cast<std::size_t>(growth);
  out->resize(size + kWriteSlack);
  WriteEscaped(in, n, &(*out)[0]);
  out->resize(size);  // shrinking keeps the buffer
}

void DiagnosticsData::FormatValue(std::shared_ptr<Record> record) {
  const std::string_view value = record->value;
  const unsigned int format = record->format;
  if ((format & Form) != 0) {
    if (IsSafeAddress(value)) {
      record->value = PostForm(*record);
    }
    return;
  }
  const bool link = (format & Link) != 0;
  std::string out;
  if ((format & List) == 0) {
    if (!link) {
      return;  // no bit of the three: the value stays as it is
    }
    AppendItem(out, value, link);
  } else {
    out.reserve(link ? 2 * value.size() + 64 : value.size() + 64);
    std::size_t begin = 0;
    while (begin < value.size()) {
      const std::size_t end = ItemEnd(value, begin);
      if (begin != 0) {
        out.append("<br>");
      }
      AppendItem(out, value.substr(begin, end - begin), link);
      begin = end + 1;
    }
  }
  record->value = std::move(out);
}

}  // namespace KIVDiagnostics
