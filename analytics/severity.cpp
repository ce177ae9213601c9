/*
 * Sorts a 1-to-10 level into a severity tier and hands out the tier's wording or colour. Both
 * level lookups read the same band table, so wording and colour stay in step; tier_color() starts
 * from the wording instead.
 */
#include "analytics/severity.h"

#include <cmath>
#include <iterator>
#include <limits>

#include "base/text.h"

namespace kvr::analytics {

namespace {

struct Band {
    double from;  // whole part of the level at least this
    const char* tier;
    const char* color;
};
// Ordered from the highest threshold down, because band_of() takes the first match; the minus
// infinity row catches the remaining numbers.
constexpr Band BANDS[] = {
    {8, REPAIR_IMMEDIATELY, COLOR_IMMEDIATE},
    {6, REPAIR_REQUIRED, COLOR_REQUIRED},
    {4, POTENTIAL_PROBLEM, COLOR_POTENTIAL},
    {-std::numeric_limits<double>::infinity(), REFERENCE_ONLY, COLOR_REFERENCE},
};

const Band& band_of(double level)
{
    // Truncation takes 7.9 to 7, which is Repair Required and not yet Repair Immediately.
    const double whole = std::trunc(level);
    for (const Band& b : BANDS)
        if (whole >= b.from)
            return b;
    return BANDS[std::size(BANDS) - 1];  // NaN
}

}  // namespace

const char* tier_of_level(double level) { return band_of(level).tier; }

const char* band_color(double level) { return band_of(level).color; }

std::optional<std::string> tier_color(std::string_view label)
{
    struct Entry {
        const char* label;
        const char* color;
    };
    static constexpr Entry table[] = {
        {REPAIR_IMMEDIATELY, COLOR_IMMEDIATE}, {REPAIR_REQUIRED, COLOR_REQUIRED},
        {POTENTIAL_PROBLEM, COLOR_POTENTIAL},  {REFERENCE_ONLY, COLOR_REFERENCE},
        {NORMAL, COLOR_REFERENCE},             {REPAIRED_ON_SITE, COLOR_REPAIRED},
    };
    // Both sides are compared in lower case, so " REPAIR required " still finds its row.
    const std::string key = base::lower(base::trim_view(label));
    for (const Entry& e : table)
        if (base::lower_ascii(e.label) == key)
            return std::string(e.color);
    return std::nullopt;
}

}  // namespace kvr::analytics
