#pragma once

#include <optional>
#include <string>
#include <string_view>

// The severity tiers of a finding and their colours, in one place: the
// P-scale, the workbook's 1-to-10 severity, the report's tier texts and
// table fills, and the desktop grid all read them here.
namespace kvr::analytics {

inline constexpr const char* REPAIR_IMMEDIATELY = "Repair Immediately";
inline constexpr const char* REPAIR_REQUIRED = "Repair Required";
inline constexpr const char* POTENTIAL_PROBLEM = "Potential Problem";
inline constexpr const char* REFERENCE_ONLY = "Reference Only";
inline constexpr const char* REPAIRED_ON_SITE = "Repaired on Site";
inline constexpr const char* NORMAL = "Normal";

// Tier colours, six hexadecimal digits without "#".
inline constexpr const char* COLOR_IMMEDIATE = "C00000";
inline constexpr const char* COLOR_REQUIRED = "ED7D31";
inline constexpr const char* COLOR_POTENTIAL = "BF9000";
inline constexpr const char* COLOR_REFERENCE = "548235";
inline constexpr const char* COLOR_REPAIRED = "2E74B5";

// The tier of a value on the workbook's 1-to-10 scale, whole part counted:
// 8 and up Repair Immediately, 6 and up Repair Required, 4 and up Potential
// Problem, below Reference Only. `level` must be finite.
const char* tier_of_level(double level);

// The colour of a value on the 1-to-10 scale: the colour of its tier.
// `level` must be finite.
const char* band_color(double level);

// The colour of a tier label, matched trimmed and in any case ("Normal" and
// "Reference Only" share green); nothing for any other text.
std::optional<std::string> tier_color(std::string_view label);

}  // namespace kvr::analytics
