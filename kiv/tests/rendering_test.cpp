// Debug renderings: identifiers, values, float text and quoted text. These texts reach users in
// "Value cannot be found" messages and in the rendering of a machine, so they are fixed to the
// character.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/identifier.hpp"
#include "kiv/text.hpp"
#include "kiv/value.hpp"
#include "test_support.hpp"

namespace kiv {
namespace {

using test::boolean;
using test::floating;
using test::integer;
using test::null;
using test::S;
using test::str;
using test::U;
using test::vec;

// The render call writes into a string the caller supplies, so starting from an empty one makes
// the comparison cover the whole text and nothing else.
std::string rendered(const Identifier& ident) {
  std::string out;
  render(ident, out);
  return out;
}

// Both the fixed table and the random checks go through here, so they test the same entry point,
// append_float.
std::string float_text(double x) {
  std::string out;
  append_float(x, out);
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted(text, out);
  return out;
}

// gtest appends the returned string to the test's name, so within one table each case name must be
// unique and made of letters, digits and underscores: hence "OneE16" rather than "1e16".
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

TEST(IdentifierRendering, EscapesItsText) {
  EXPECT_EQ(rendered(S("a\"b")), R"(S("a\"b"))");
  EXPECT_EQ(rendered(S("line\nbreak")), R"(S("line\nbreak"))");
  EXPECT_EQ(rendered(S("")), R"(S(""))");
  EXPECT_EQ(rendered(U(7)), "U(7)");
  EXPECT_EQ(rendered(U(std::numeric_limits<std::uint64_t>::max())), "U(18446744073709551615)");
}

TEST(ValueRendering, EveryVariant) {
  // Each expected text also fixes the size checked below, so a new case needs no separate length.
  const struct {
    Value value;
    std::string expected;
  } cases[] = {
      {null(), "Null"},
      {boolean(true), "Boolean(true)"},
      {boolean(false), "Boolean(false)"},
      {str("x"), R"(String("x"))"},
      {str("tab\there"), R"(String("tab\there"))"},
      {integer(-3), "Number(Int(-3))"},
      {integer(std::numeric_limits<std::int64_t>::min()), "Number(Int(-9223372036854775808))"},
      {floating(1.0), "Number(Float(1.0))"},
      {floating(1e16), "Number(Float(1e16))"},
      {floating(0.0001), "Number(Float(0.0001))"},
      {floating(1e-5), "Number(Float(1e-5))"},
      {vec({null(), boolean(true), str("x")}), R"(Vector([Null, Boolean(true), String("x")]))"},
      {vec({}), "Vector([])"},
      {vec({vec({}), vec({integer(1)})}), "Vector([Vector([]), Vector([Number(Int(1))])])"},
      {Value::function(test::scripted("<host fn>", [](Value v) { return v; })),
       "Function(<host fn>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.value), c.expected);
    // What rendering is checked against before it starts.
    EXPECT_EQ(rendered_size(c.value), c.expected.size()) << c.expected;
  }
}

// A vector holding the same vector twice, sixty times over, renders to far more than any machine
// holds: its size is measured exactly (up to saturation) without writing it out.
TEST(ValueRendering, SizeOfSharedValueIsMeasuredWithoutUnfolding) {
  Value shared = vec({str("ab\x01"), floating(0.1)});
  const std::uint64_t leaf = rendered_size(shared);
  std::uint64_t expected = leaf;
  for (int level = 0; level < 20; ++level) {
    shared = vec({shared, shared});
    // Both elements are written in full, and the wrapper adds 12 bytes: 47 becomes 2 * 47 + 12 =
    // 106. After n levels that is 59 * 2^n - 12, so 20 levels give 61865972, still far from
    // saturation, and the comparison is exact.
    expected = 2 * expected + std::string_view("Vector([, ])").size();
  }
  EXPECT_EQ(rendered_size(shared), expected);
  // Eighty levels in total would need 59 * 2^80 - 12 bytes, which no 64-bit count can hold. The
  // size must then stick at the maximum; a wrapped one would look small enough to render.
  for (int level = 0; level < 60; ++level) shared = vec({shared, shared});
  EXPECT_EQ(rendered_size(shared), UINT64_MAX);
}

// ---------------------------------------------------------------------------------------------
// Float text

struct FloatCase {
  std::string name;
  double value;
  std::string expected;
};
// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FloatCase. With it, a failure shows the case's name instead of a dump of the struct.
void PrintTo(const FloatCase& c, std::ostream* out) {
  *out << c.name;
}

// The cases sit on both sides of each change of layout: 0.0001 is plain and 9.9999e-5 is not,
// 9999999999999998.0 is the last double before 1e16. Negative zero keeps its sign, while NaN loses
// it.
std::vector<FloatCase> float_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"One", 1.0, "1.0"},
      {"Zero", 0.0, "0.0"},
      {"NegativeZero", -0.0, "-0.0"},
      {"NegativeOneAndHalf", -1.5, "-1.5"},
      {"Hundred", 100.0, "100.0"},
      {"Fraction", 123.456, "123.456"},
      {"ShortestDigitsOfPointOne", 0.1, "0.1"},
      {"RoundingVisible", 0.1 + 0.2, "0.30000000000000004"},
      {"SmallestPlain", 0.0001, "0.0001"},
      {"SmallPlain", 0.00012, "0.00012"},
      {"JustBelowPlainRange", 9.9999e-5, "9.9999e-5"},
      {"OneAndHalfEMinus5", 1.5e-5, "1.5e-5"},
      {"OneEMinus5", 1e-5, "1e-5"},
      {"NegativeSmall", -1e-7, "-1e-7"},
      {"OneE15Plain", 1e15, "1000000000000000.0"},
      {"LargestPlainBelow1e16", 9999999999999998.0, "9999999999999998.0"},
      {"OneE16", 1e16, "1e16"},
      {"ExponentWithDigits", 1.2345e16, "1.2345e16"},
      {"Huge", 1e100, "1e100"},
      {"Largest", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {"SmallestDenormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"NegativeNaN", -std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"Infinity", inf, "inf"},
      {"NegativeInfinity", -inf, "-inf"},
  };
}

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, IsLaidOut) {
  EXPECT_EQ(float_text(GetParam().value), GetParam().expected);
}

// The prefix makes this suite Table/FloatText, which keeps it apart from the plain TEST(FloatText,
// ...) tests below. Those use a different fixture class, and gtest does not allow two fixtures in
// one suite.
INSTANTIATE_TEST_SUITE_P(Table, FloatText, ::testing::ValuesIn(float_cases()),
                         case_name<FloatCase>);

// The number of significant digits in a decimal text: leading and trailing zeros do not count.
std::size_t significant_digits(std::string_view text) {
  // Without an exponent, find returns npos and substr takes the whole text. Exponent digits must
  // stay out of the count: "1.5e-5" has two significant digits, not three.
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // For "0.00012" the digits are 000012, so first is 4, the last nonzero is at 5, and the count is
  // 2.
  const std::size_t first = digits.find_first_not_of('0');
  // Zero has no significant digits in either layout, so "0.0" and "0e+00" compare equal.
  if (first == std::string::npos) return 0;
  return digits.find_last_not_of('0') - first + 1;
}

// Checks one double's text: it reads back to the same bits, uses no more digits than the
// shortest round trip, carries no padding zeros, and takes the form its magnitude calls for.
void check_float_text(double x) {
  // Requires a finite x, since the layout checks below have no branch for "inf" or "NaN". The
  // ASSERT macros leave only this function, so a caller in a loop must check HasFatalFailure
  // itself.
  const std::string text = float_text(x);
  SCOPED_TRACE(text);

  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  // strtod stops quietly at the first character it can't use; this makes sure it consumed the
  // whole text.
  ASSERT_EQ(end, text.c_str() + text.size());
  // Comparing bits rather than values tells -0.0 from 0.0, which == would accept as equal.
  ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x));

  char shortest[64];
  // Without a precision argument, to_chars gives the shortest digits that read back exactly. It
  // writes no terminating NUL, so the length comes from result.ptr.
  const auto result = std::to_chars(shortest, shortest + sizeof shortest, std::fabs(x),
                                    std::chars_format::scientific);
  ASSERT_EQ(significant_digits(text),
            significant_digits(std::string_view(shortest, result.ptr - shortest)));

  const double magnitude = std::fabs(x);
  // signbit also catches -0.0, for which x < 0 is false and the minus sign would stay in the body.
  const std::string_view body = std::string_view(text).substr(std::signbit(x) ? 1 : 0);
  const std::size_t e = body.find('e');
  // Zero is below 1e-4 but is written plainly as "0.0", so it needs its own exclusion.
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    ASSERT_NE(e, std::string_view::npos);
    const std::string_view mantissa = body.substr(0, e);
    // One digit before the point, and a point only when digits follow that are not padding.
    ASSERT_TRUE(mantissa.size() == 1 || (mantissa[1] == '.' && mantissa.back() != '0'));
    ASSERT_NE(mantissa[0], '0');
    const std::string_view exponent = body.substr(e + 1);
    ASSERT_FALSE(exponent.starts_with('+'));
    ASSERT_FALSE(exponent.starts_with('0'));
    // Rejects the padded exponent that to_chars and printf produce, such as "1e-05" for "1e-5".
    ASSERT_FALSE(exponent.starts_with("-0"));
  } else {
    ASSERT_EQ(e, std::string_view::npos);
    const std::size_t point = body.find('.');
    ASSERT_NE(point, std::string_view::npos);
    const std::string_view whole = body.substr(0, point);
    const std::string_view fraction = body.substr(point + 1);
    ASSERT_TRUE(whole == "0" || !whole.starts_with('0'));
    // A whole number keeps exactly one zero after the point: "100.0" passes, while "100.",
    // "100.00" and "1.50" fail.
    ASSERT_TRUE(fraction == "0" || (!fraction.empty() && fraction.back() != '0'));
  }
}

TEST(FloatText, RandomBitPatternsRoundTripWithFewestDigits) {
  // The fixed seed makes a failure repeatable, since the standard defines this engine's output
  // exactly.
  std::mt19937_64 bits(20240611);
  int checked = 0;
  while (checked < 200000) {
    const double x = std::bit_cast<double>(bits());
    // Skipped patterns do not count towards the total. A NaN could not pass the bit comparison,
    // because its text carries neither sign nor payload.
    if (!std::isfinite(x)) continue;
    ++checked;
    check_float_text(x);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Random bit patterns rarely land in the plain range; this draws magnitudes across it, and
// across both of its edges.
TEST(FloatText, RandomPlainRangeValuesRoundTripWithFewestDigits) {
  std::mt19937_64 random(7);
  // The draw is of the power of ten, so each decade is equally likely. A uniform draw of the
  // values themselves would almost never give anything below 1.
  std::uniform_real_distribution<double> decade(-6.0, 18.0);
  std::uniform_int_distribution<int> digits(1, 17);
  for (int i = 0; i < 200000; ++i) {
    double x = std::pow(10.0, decade(random));
    // Short digit strings are the ones whose layout (padding zeros) is easiest to get wrong.
    if (i % 2 == 0) {
      char buffer[64];
      // In scientific form the precision counts digits after the point, so subtracting one gives 1
      // to 17 significant digits. With three digits, 123456.7 becomes "1.23e+05" and is read back
      // as 123000.
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, x,
                                        std::chars_format::scientific, digits(random) - 1);
      std::from_chars(buffer, result.ptr, x);
    }
    // Steps of three against steps of two give both the shortened and the full-length values
    // negative cases.
    if (i % 3 == 0) x = -x;
    check_float_text(x);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Quoted text

struct QuotedCase {
  std::string name;
  // An owning string with its own length can hold the NUL case, which a C string would cut short.
  std::string text;
  std::string expected;
};
void PrintTo(const QuotedCase& c, std::ostream* out) {
  *out << c.name;
}

// Bytes above ASCII are spelled as hex escapes, so expected texts that keep them can't be raw
// strings. The invalid-byte literal is split because "\xffb" would be read as one longer escape. A
// combining mark is escaped even after a letter, while the precomposed letter stays, and each byte
// of an encoded surrogate gets its own replacement.
std::vector<QuotedCase> quoted_cases() {
  return {
      {"Plain", "abc", R"("abc")"},
      {"Empty", "", R"("")"},
      {"Backslash", "a\\b", R"("a\\b")"},
      {"DoubleQuote", "a\"b", R"("a\"b")"},
      {"SingleQuoteKept", "it's", R"("it's")"},
      {"Tab", "\t", R"("\t")"},
      {"CarriageReturn", "\r", R"("\r")"},
      {"LineFeed", "\n", R"("\n")"},
      {"Nul", std::string("a\0b", 3), R"("a\0b")"},
      {"SpaceKept", "a b", R"("a b")"},
      {"ControlU0001", "\x01", R"("\u{1}")"},
      {"ControlU001F", "\x1f", R"("\u{1f}")"},
      {"Delete", "\x7f", R"("\u{7f}")"},
      {"C1ControlNextLine", "\xc2\x85", R"("\u{85}")"},
      {"FormatZeroWidthSpace", "\xe2\x80\x8b", R"("\u{200b}")"},
      {"FormatSoftHyphen", "\xc2\xad", R"("\u{ad}")"},
      {"FormatZeroWidthJoiner", "\xe2\x80\x8d", R"("\u{200d}")"},
      {"FormatByteOrderMark", "\xef\xbb\xbf", R"("\u{feff}")"},
      {"LineSeparator", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"ParagraphSeparator", "\xe2\x80\xa9", R"("\u{2029}")"},
      {"NonBreakingSpace", "\xc2\xa0", R"("\u{a0}")"},
      {"IdeographicSpace", "\xe3\x80\x80", R"("\u{3000}")"},
      {"CombiningAcuteAfterLetter", "e\xcc\x81", R"("e\u{301}")"},
      {"CombiningMarkAlone", "\xcc\x81", R"("\u{301}")"},
      {"VariationSelector", "\xef\xb8\x8f", R"("\u{fe0f}")"},
      {"PrivateUse", "\xee\x80\x80", R"("\u{e000}")"},
      {"SupplementaryPrivateUse", "\xf4\x8f\xbf\xbd", R"("\u{10fffd}")"},
      {"Unassigned", "\xcd\xb8", R"("\u{378}")"},
      {"Noncharacter", "\xef\xbf\xbf", R"("\u{ffff}")"},
      {"PrecomposedLetterKept", "\xc3\xa9", "\"\xc3\xa9\""},
      {"HanKept", "\xe6\x97\xa5", "\"\xe6\x97\xa5\""},
      {"EmojiKept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"InvalidByteShownAsReplacement",
       "a\xff"
       "b",
       R"("a\u{fffd}b")"},
      {"EncodedSurrogateShownAsReplacements", "\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},
      {"MixedEscapes", "\"\\\t\x01\xc3\xa9", "\"\\\"\\\\\\t\\u{1}\xc3\xa9\""},
  };
}

class QuotedText : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedText, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(quoted_text(GetParam().text), GetParam().expected);
  EXPECT_EQ(quoted_size(GetParam().text), GetParam().expected.size());
}

INSTANTIATE_TEST_SUITE_P(Table, QuotedText, ::testing::ValuesIn(quoted_cases()),
                         case_name<QuotedCase>);

}  // namespace
}  // namespace kiv
