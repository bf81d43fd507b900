#include "text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace kavo::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Length of the leading run of ASCII bytes starting at `from`. Checks eight bytes at a time
// because most of what passes through here (JSON, titles, ids) is plain ASCII.
std::size_t ascii_run_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, sizeof chunk);
    if ((chunk & kHighBits) != 0) break;
    i += 8;
  }
  while (i < s.size() && byte_at(s, i) < 0x80) ++i;
  return i;
}

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// One step of strict decoding at s[i]. `length` is the number of bytes consumed: the whole
// sequence when `valid`, otherwise the maximal subpart of an ill-formed sequence (at least one
// byte), which is exactly what one U+FFFD replaces.
struct Step {
  std::size_t length;
  bool valid;
};

Step decode_step(std::string_view s, std::size_t i) {
  const unsigned char lead = byte_at(s, i);
  if (lead < 0x80) return {1, true};

  // Allowed range of the second byte and the number of continuation bytes, from the table of
  // well-formed UTF-8 byte sequences. The narrowed second-byte ranges are what exclude overlong
  // forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t trailing;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < trailing; ++k) {
    if (i + length >= s.size()) return {length, false};
    const unsigned char b = byte_at(s, i + length);
    const bool in_range = k == 0 ? (b >= low && b <= high) : is_continuation(b);
    if (!in_range) return {length, false};
    ++length;
  }
  return {length, true};
}

// Start of the scalar value that ends at s[end - 1]. REQUIRES: s is valid UTF-8, end > 0.
std::size_t previous_scalar_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && is_continuation(byte_at(s, i))) --i;
  return i;
}

// Unicode's Cased: upper, lower and title case letters, and the few other characters that
// change under a case mapping (circled letters, Roman numerals).
bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
      category == UTF8PROC_CATEGORY_LT) {
    return true;
  }
  const auto code = static_cast<utf8proc_int32_t>(c);
  return utf8proc_tolower(code) != code || utf8proc_toupper(code) != code;
}

// Unicode's Case_Ignorable: marks, format characters, modifiers, and the apostrophes, points
// and colons that may stand inside a word.
bool is_case_ignorable(char32_t c) {
  // The word-break classes MidLetter, MidNumLet and Single_Quote.
  static constexpr char32_t kInsideWord[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x55F,
                                             0x5F4,  0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                             0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  for (char32_t inside : kInsideWord) {
    if (c == inside) return true;
  }
  if (c < 0x80) return c == '^' || c == '`';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

constexpr char32_t kCapitalSigma = 0x3A3;

// The second half of the final-sigma test: past any case-ignorable characters from s[i] on, a
// cased one follows. The scan stops at the first other character, so a run of capital sigmas
// costs each only the gap to the next.
bool cased_letter_follows(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const char32_t c = next_scalar(s, i);
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (byte_at(s, i) < 0x80) {  // ASCII needs no decoding
      if (!is_white_space(byte_at(s, i))) break;
      ++i;
      continue;
    }
    std::size_t next = i;
    if (!is_white_space(next_scalar(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    if (byte_at(s, end - 1) < 0x80) {  // ASCII needs no decoding
      if (!is_white_space(byte_at(s, end - 1))) break;
      --end;
      continue;
    }
    std::size_t start = previous_scalar_start(s, end);
    std::size_t cursor = start;
    if (!is_white_space(next_scalar(s, cursor))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::size_t count_scalars(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) {
    ++i;
    while (i < s.size() && is_continuation(byte_at(s, i))) ++i;
  }
  return s.substr(0, i);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    i = ascii_run_end(s, i);
    if (i >= s.size()) return true;
    const Step step = decode_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii_end = ascii_run_end(bytes, i);
    out.append(bytes.data() + i, ascii_end - i);
    i = ascii_end;
    if (i >= bytes.size()) break;
    const Step step = decode_step(bytes, i);
    if (step.valid) {
      out.append(bytes.data() + i, step.length);
    } else {
      append_utf8(kReplacement, out);
    }
    i += step.length;
  }
  return out;
}

char32_t next_scalar(std::string_view s, std::size_t& i) {
  const unsigned char lead = byte_at(s, i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t trailing;
  char32_t scalar;
  if (lead < 0xE0) {
    trailing = 1;
    scalar = lead & 0x1F;
  } else if (lead < 0xF0) {
    trailing = 2;
    scalar = lead & 0x0F;
  } else {
    trailing = 3;
    scalar = lead & 0x07;
  }
  ++i;
  for (std::size_t k = 0; k < trailing && i < s.size(); ++k, ++i) {
    scalar = (scalar << 6) | (byte_at(s, i) & 0x3F);
  }
  return scalar;
}

void append_utf8(char32_t c, std::string& out) {
  // A surrogate or a value past U+10FFFF has no UTF-8 form; writing U+FFFD keeps the output
  // valid whatever the caller computed.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (c < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

Finder::Finder(std::string_view needle) : needle_(needle), border_(needle.size(), 0) {
  std::size_t b = 0;
  for (std::size_t k = 1; k < needle_.size(); ++k) {
    while (b > 0 && needle_[k] != needle_[b]) b = border_[b - 1];
    if (needle_[k] == needle_[b]) ++b;
    border_[k] = b;
  }
}

bool Finder::found_in(std::string_view haystack) const {
  if (needle_.empty()) return true;
  std::size_t matched = 0;
  for (std::size_t i = 0; i < haystack.size(); ++i) {
    if (matched == 0) {
      // Nothing matched yet: jump to the next place where the first byte can start a match.
      const void* next = std::memchr(haystack.data() + i, needle_[0], haystack.size() - i);
      if (next == nullptr) return false;
      i = static_cast<std::size_t>(static_cast<const char*>(next) - haystack.data());
    }
    while (matched > 0 && haystack[i] != needle_[matched]) matched = border_[matched - 1];
    if (haystack[i] == needle_[matched]) ++matched;
    if (matched == needle_.size()) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Whether the last character that is not case-ignorable was a cased one: the first half of
  // the final-sigma test, carried along instead of looked back for.
  bool after_cased = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ascii_end = ascii_run_end(s, i);
    if (ascii_end > i) {
      const std::size_t from = out.size();
      out.append(s.data() + i, ascii_end - i);
      for (std::size_t k = from; k < out.size(); ++k) out[k] = ascii_lower_char(out[k]);
      for (std::size_t k = ascii_end; k > i; --k) {
        if (is_case_ignorable(byte_at(s, k - 1))) continue;
        after_cased = is_cased(byte_at(s, k - 1));
        break;
      }
      i = ascii_end;
      if (i >= s.size()) break;
    }
    const char32_t c = next_scalar(s, i);
    if (c == kCapitalSigma) {
      out += after_cased && !cased_letter_follows(s, i) ? "\u03C2" : "\u03C3";
    } else if (c == 0x130) {
      // The one unconditional full lower-case mapping that is longer than one character; the
      // simple mapping utf8proc gives would lose the combining dot.
      out += "i\xCC\x87";
    } else {
      append_utf8(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))), out);
    }
    if (!is_case_ignorable(c)) after_cased = is_cased(c);
  }
  return out;
}

std::string duration_words(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  const std::uint64_t rest = seconds % 60;
  std::string words;
  const auto add = [&words](std::uint64_t count, const char* unit) {
    if (!words.empty()) words += ' ';
    words += std::to_string(count);
    words += unit;
  };
  if (hours != 0) add(hours, " h");
  if (minutes != 0) add(minutes, " min");
  if (rest != 0 || words.empty()) add(rest, " s");
  return words;
}

}  // namespace kavo::text
