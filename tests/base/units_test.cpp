/*
 * Exercises unit conversion and formatting with direct calls and tables of cases. Readings start
 * out in Celsius and metres; a conversion gives a number, and a formatter turns it into fixed
 * decimals, with a symbol unless told otherwise. A missing reading stays missing through a
 * conversion and becomes an empty string when formatted, while an unknown unit falls back to
 * Celsius or metres.
 */
#include <gtest/gtest.h>

#include "base/units.h"

namespace kvr::units {
namespace {

TEST(Units, ConversionsAndFormats)
{
    EXPECT_DOUBLE_EQ(*conv_temp(0, "F"), 32.0);
    EXPECT_DOUBLE_EQ(*conv_temp(100, "F"), 212.0);
    EXPECT_DOUBLE_EQ(*conv_temp(25, "C"), 25.0);
    EXPECT_DOUBLE_EQ(*conv_temp(25, "K"), 25.0);
    // The offset of 32 is left out for a difference: 10 gives 18 here, while a temperature of 10
    // would give 50.
    EXPECT_DOUBLE_EQ(*conv_delta(10, "F"), 18.0);
    EXPECT_DOUBLE_EQ(*conv_distance(1, "ft"), 3.280839895);
    EXPECT_FALSE(conv_temp(std::nullopt, "F"));
    EXPECT_FALSE(conv_delta(std::nullopt, "F"));
    EXPECT_FALSE(conv_distance(std::nullopt, "ft"));

    // 58.2 in Celsius is 58.2 * 1.8 + 32 = 136.76, which one decimal shows as 136.8.
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt_temp(58.2, "C"), "58.2 \u00B0C"},
        {fmt_temp(58.2, "F"), "136.8 \u00B0F"},
        {fmt_temp(58.2, "f"), "136.8 \u00B0F"},
        {fmt_delta(10, "F"), "18.0 \u00B0F"},  // a difference is only scaled
        {fmt_temp(-40, "F"), "-40.0 \u00B0F"},
        {fmt_temp(std::nullopt, "F"), ""},
        {fmt_delta(std::nullopt, "C"), ""},
        {fmt_distance(std::nullopt, "ft"), ""},
        {fmt_temp(58.2, "F", 1, false), "136.8"},
        {fmt_distance(2.5, "ft"), "8.20 ft"},
        {fmt_distance(2.5, "m"), "2.50 m"},
        {fmt_distance(2.5, "yd"), "2.50 m"},
        {fmt_temp(0.25, "C", 1, false), "0.2"},  // halves to even on the binary value
        {fmt_temp(0.35, "C", 1, false), "0.3"},  // 0.35 is stored just below
        {fmt_temp(-0.04, "C"), "0.0 \u00B0C"},  // no "-0.0" for a reading that rounds to zero
        {fmt_temp(-0.05, "C", 1, false), "-0.1"},
        {fixed(-0.4, 0), "0"},
        {fixed(-0.0, 2), "0.00"},
        {temp_symbol("x"), "\u00B0C"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Units, NormUnits)
{
    struct Case {
        std::optional<Units> in;
        std::string temp, distance;
    } cases[] = {
        {std::nullopt, "C", "m"},
        {Units{"f", "FT"}, "F", "ft"},
        {Units{"K", "yd"}, "C", "m"},
        {Units{"", ""}, "C", "m"},
    };
    for (const auto& c : cases) {
        Units u = norm_units(c.in);
        EXPECT_EQ(u.temp, c.temp);
        EXPECT_EQ(u.distance, c.distance);
    }
    // A bare string carries only the temperature unit, so the distance takes its default of
    // metres.
    EXPECT_EQ(norm_units("f").temp, "F");
    EXPECT_EQ(norm_units("f").distance, "m");
}

}  // namespace
}  // namespace kvr::units
