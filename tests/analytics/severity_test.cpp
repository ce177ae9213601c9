#include <gtest/gtest.h>

#include <string>

#include "analytics/analytics.h"
#include "analytics/severity.h"

namespace kvr::analytics {
namespace {

// The P-scale, the 1-to-10 bands and the tier labels must name the same
// colour for the same tier wherever a report or the grid shows it.
TEST(SeverityTiers, EveryScaleAgreesWithTheTierColours)
{
    for (const PScaleRow& row : P_SCALE) {
        SCOPED_TRACE(row.p);
        EXPECT_EQ(tier_color(row.label), row.color);
        EXPECT_STREQ(tier_of_level(row.severity), row.label);
    }
    struct Case {
        double level;
        const char* tier;
    } const cases[] = {
        {10, REPAIR_IMMEDIATELY}, {8, REPAIR_IMMEDIATELY}, {7.99, REPAIR_REQUIRED}, {6, REPAIR_REQUIRED},
        {5.5, POTENTIAL_PROBLEM}, {4, POTENTIAL_PROBLEM},  {3.9, REFERENCE_ONLY},   {-2, REFERENCE_ONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(tier_of_level(c.level), c.tier);
        EXPECT_EQ(band_color(c.level), tier_color(c.tier));
    }
    EXPECT_EQ(tier_color("  repaired ON site "), COLOR_REPAIRED);
    EXPECT_EQ(tier_color("Normal"), COLOR_REFERENCE);
    EXPECT_FALSE(tier_color("Urgent"));
    EXPECT_FALSE(tier_color(""));
}

}  // namespace
}  // namespace kvr::analytics
