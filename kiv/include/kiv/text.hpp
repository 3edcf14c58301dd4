// The text forms used in debug renderings: quoted text and float text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// Appends `text` between double quotes, escaping backslash, quote, tab, CR, LF and NUL with
// their short escapes and every other non-printable or grapheme-extending character as
// \u{hex}. Bytes that are not valid UTF-8 are shown as \u{fffd}.
void append_quoted(std::string_view text, std::string& out);

// The bytes append_quoted would append for `text`.
std::uint64_t quoted_size(std::string_view text);

// Appends the float text of `x`: "NaN", "inf", "-inf", exponent form (1e16, 1.5e-5) for
// magnitudes from 1e16 up or below 1e-4, otherwise plain decimal with at least one digit after
// the point (1.0, 0.0001, -0.0). Always the fewest digits that read back to the same double.
void append_float(double x, std::string& out);

}  // namespace kiv
