// Reference rules the fuzz targets judge the library's output by. Each is written the plain way,
// from the rule it checks, so that it shares no code with what it checks.
#ifndef KIV_FUZZ_FUZZORACLE_H
#define KIV_FUZZ_FUZZORACLE_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kivfuzz {

// Stops the run with a message; libFuzzer saves the input that led here.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ INVARIANT BROKEN: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (const char c : detail.substr(0, 400)) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7F && b != '\\') {
        std::fputc(b, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", b);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// One character at a time: the five markup characters become their entities.
inline std::string RefEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes the escaping. False when the text holds an '&' that begins none of the five entities
// or one of the five characters raw: escaped text never does.
inline bool Unescape(std::string_view text, std::string* out) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  out->clear();
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == '<' || c == '>') return false;
    if (c != '&') {
      *out += c;
      ++i;
      continue;
    }
    bool found = false;
    for (const auto& [entity, raw] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        *out += raw;
        i += entity.size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The items of a List value, cut at the raw value's semicolons: a ';' at the very end closes
// the last item and opens none; an empty value has no item.
inline std::vector<std::string> ListItems(std::string_view raw) {
  std::vector<std::string> items;
  std::size_t begin = 0;
  while (begin < raw.size()) {
    std::size_t end = raw.find(';', begin);
    if (end == std::string_view::npos) end = raw.size();
    items.emplace_back(raw.substr(begin, end - begin));
    begin = end + 1;
  }
  return items;
}

// Whether an address (escaped text) may be written as a link or a form action: with every tab,
// LF and CR removed and the leading bytes 0x00 to 0x20 stripped, either it has no scheme (an
// ASCII letter, then [A-Za-z0-9+.-]*, then ':') or the scheme, in any case, is one of http,
// https, ftp, mailto, tel, sip, sips.
inline bool IsSafeAddress(std::string_view escaped) {
  std::string text;
  for (const char c : escaped) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  text.erase(0, start);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.empty() || !letter(text[0])) return true;
  std::size_t i = 1;
  while (i < text.size() && (letter(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '.' || text[i] == '-')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return true;
  std::string scheme = text.substr(0, i);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* safe : {"http", "https", "ftp", "mailto", "tel", "sip", "sips"}) {
    if (scheme == safe) return true;
  }
  return false;
}

inline std::size_t CountOf(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

// The attribute values that follow every occurrence of `opener` (up to the next '"').
inline std::vector<std::string_view> AttributeValues(std::string_view html,
                                                     std::string_view opener) {
  std::vector<std::string_view> values;
  for (std::size_t at = html.find(opener); at != std::string_view::npos;
       at = html.find(opener, at + opener.size())) {
    const std::size_t begin = at + opener.size();
    const std::size_t end = html.find('"', begin);
    if (end == std::string_view::npos) Fail("attribute value without its closing quote", html);
    values.push_back(html.substr(begin, end - begin));
  }
  return values;
}

// The post form for an action, task and cred (all escaped already).
inline std::string ExpectedForm(std::string_view action, std::string_view task,
                                std::string_view cred) {
  std::string out = "<form action = \"";
  out.append(action);
  out += "\" method=\"post\"><input type=\"hidden\" name=\"cmd\" value=\"execute\">";
  out += "<input type=\"hidden\" name=\"task\" value=\"";
  out.append(task);
  out += "\"><input type=\"hidden\" name=\"cred\" value=\"";
  out.append(cred);
  out += "\"><input type=\"submit\" value=\"Show content\"></form>";
  return out;
}

// The rendering of a raw value by the format bits, built from the rules above: a post form for
// a safe action; otherwise the items (one, or the List items), each a link when Link is set and
// the item is safe, joined by "<br>".
inline std::string ExpectedRendering(std::string_view rawValue, unsigned int format,
                                     std::string_view rawTask, std::string_view rawCred) {
  const std::string value = RefEscape(rawValue);
  if ((format & 4u) != 0) {
    return IsSafeAddress(value) ? ExpectedForm(value, RefEscape(rawTask), RefEscape(rawCred))
                                : value;
  }
  if ((format & 3u) == 0) return value;
  std::vector<std::string> items;
  if ((format & 1u) != 0) {
    items = ListItems(rawValue);
  } else {
    items.emplace_back(rawValue);
  }
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += "<br>";
    const std::string item = RefEscape(items[i]);
    if ((format & 2u) != 0 && IsSafeAddress(item)) {
      out += "<a href=\"" + item + "\" target=\"blank\"> " + item + "</a>";
    } else {
      out += item;
    }
  }
  return out;
}

}  // namespace kivfuzz

#endif  // KIV_FUZZ_FUZZORACLE_H
