/*
 * Checks how a severity given as text maps to a colour, with values on both sides of each band
 * edge, and that criticality_colour() agrees wherever there is one.
 */
#include "gui/severity_colours.h"

#include <gtest/gtest.h>

namespace kvr::gui {
namespace {

TEST(SeverityColour, BandsOfOneToTenValues)
{
    struct Case {
        const char* value;
        const char* colour;  // nullptr: no colour
    };
    // Edges belong to the upper band and nothing is rounded: 8 is dark red, 7.99 already orange.
    // Qt parses nan as a number, so it has to be refused separately.
    const Case cases[] = {
        {"10", "#c00000"},  {"8", "#c00000"},   {" 9 ", "#c00000"}, {"7.99", "#ed7d31"},
        {"6", "#ed7d31"},   {"5.5", "#bf9000"}, {"4", "#bf9000"},   {"3.99", "#548235"},
        {"0", "#548235"},   {"-2", "#548235"},  {"", nullptr},      {"high", nullptr},
        {"nan", nullptr},   {"7 (hot)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto got = severity_colour(QString::fromLatin1(c.value));
        if (!c.colour) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->name(), QString::fromLatin1(c.colour));
        EXPECT_EQ(criticality_colour(QString::fromLatin1(c.value)), got);
    }
}

}  // namespace
}  // namespace kvr::gui
