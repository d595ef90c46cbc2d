// The program's version and the parsing of device version texts.
#pragma once

#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace corvane {

inline constexpr std::string_view kVersionText = "1.0.0";
inline constexpr std::string_view kProductName = "Corvane";

// Major and minor number of a version text such as "17.4.1": the text is split
// at every "." and needs at least two parts, else it fails with "invalid
// version: <text>". The first two parts are decimal integers with an optional
// sign; one that is not fails with the integer parser's text,
// `strconv.Atoi: parsing "x": invalid syntax` (or `... : value out of range`
// beyond the range of int). Further parts are not looked at.
Result<std::pair<int, int>> parseMajorMinor(std::string_view version);

// Whether a device with this version counts as iOS 17.4 or later: major 18 or
// more, or major 17 with a version text that is not less than "17.4" compared
// byte by byte (so "17.10" does not pass). An unreadable version counts as
// major 0.
bool isTunnelFirst(std::string_view version);

}  // namespace corvane
