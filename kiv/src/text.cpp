/*
 * Writes strings in quoted, escaped form and floats in decimal. One quoting loop hands its pieces
 * to a sink, which either appends them or adds up their lengths, so a counted size agrees with the
 * text written. Floats take their shortest digits from std::to_chars, and the layout in plain or
 * exponent form is decided here.
 */
#include "kiv/text.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "kiv/work.hpp"

namespace kiv {
namespace {

bool shown_escaped(utf8proc_int32_t code_point) {
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return code_point != ' ';
    default:
      break;
  }
  // A mark that extends the character before it would merge with that character, or with the
  // opening quote, so it is escaped too.
  return utf8proc_get_property(code_point)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

// Where quoting writes: into a string, or only into a count of the bytes it would write.
struct AppendTo {
  std::string& out;
  void put(char c) { out += c; }
  void put(std::string_view text) { out += text; }
};
struct CountBytes {
  std::uint64_t bytes = 0;
  void put(char /*c*/) { ++bytes; }
  void put(std::string_view text) { bytes += text.size(); }
};

// Quoting a long text is long work, tens of nanoseconds a character: every this many bytes read
// count toward the periodic check, four bytes as one step.
constexpr std::size_t kBytesBetweenCounts = std::size_t{16} * 1024;

template <class Sink>
void put_code_point_escape(utf8proc_int32_t code_point, Sink& sink) {
  char buffer[16];
  const int length =
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
  sink.put(std::string_view(buffer, static_cast<std::size_t>(length)));
}

template <class Sink>
void quote(std::string_view text, Sink& sink) {
  sink.put('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  std::size_t next_count = kBytesBetweenCounts;
  detail::WorkMeter* meter = nullptr;
  while (at < text.size()) {
    // The meter is looked up only once a text passes 16 KiB, so short strings never pay for it. A
    // code point advances `at` by at most four bytes, so one interval is counted at a time.
    if (at >= next_count) [[unlikely]] {
      if (!meter) meter = &work_meter();
      count_work(*meter, kBytesBetweenCounts / 4);
      next_count += kBytesBetweenCounts;
    }
    utf8proc_int32_t code_point = -1;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    if (length <= 0) {
      put_code_point_escape(0xfffd, sink);
      ++at;
      continue;
    }
    switch (code_point) {
      case '\\':
        sink.put("\\\\");
        break;
      case '"':
        sink.put("\\\"");
        break;
      case '\t':
        sink.put("\\t");
        break;
      case '\r':
        sink.put("\\r");
        break;
      case '\n':
        sink.put("\\n");
        break;
      case '\0':
        sink.put("\\0");
        break;
      default:
        if (shown_escaped(code_point)) {
          put_code_point_escape(code_point, sink);
        } else {
          sink.put(text.substr(at, static_cast<std::size_t>(length)));
        }
    }
    at += static_cast<std::size_t>(length);
  }
  sink.put('"');
}

}  // namespace

void append_quoted(std::string_view text, std::string& out) {
  AppendTo sink{out};
  quote(text, sink);
}

std::uint64_t quoted_size(std::string_view text) {
  CountBytes sink;
  quote(text, sink);
  return sink.bytes;
}

// NaN is handled before the sign, so it never shows one, while negative zero comes out as "-0.0".
void append_float(double x, std::string& out) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::signbit(x)) out += '-';
  const double magnitude = std::fabs(x);
  if (std::isinf(magnitude)) {
    out += "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e-05": split into the digit string
  // and the decimal exponent, then lay them out by our own rules.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e_at + 1);
  // std::from_chars accepts a minus but no plus, so a leading plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  // Zero is below 1e-4 but belongs in plain form, hence its exclusion. 1e16 gives "1e16" and
  // 0.00001 gives "1e-5".
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  if (exponent >= 0) {
    // With exponent 3, the digits 12345 split after four into "1234.5"; with exponent 2, the lone
    // digit 1 is padded to "100.0".
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  } else {
    // For 0.0025 the digits are 25 and the exponent -3, so two zeros go between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

}  // namespace kiv
