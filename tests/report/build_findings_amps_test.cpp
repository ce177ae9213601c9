#include <map>
#include <string>

#include <gtest/gtest.h>

#include "report/build_findings.h"

namespace kvr::report {
namespace {

using Amps = std::map<std::string, std::string>;

struct AmpsCase {
    const char* comments;
    Amps expected;
};

TEST(ParseAmps, RecognisedForms)
{
    const AmpsCase cases[] = {
        // One "Phase" prefix for all three.
        {"Phase A: 206A, B: 200A, C: 195A", {{"A", "206A"}, {"B", "200A"}, {"C", "195A"}}},
        {"phase a=12.5 / Ph. B - 13 ; phase C: 14A", {{"A", "12.5A"}, {"B", "13A"}, {"C", "14A"}}},
        // A and B only.
        {"Phase A: 20A, B: 19A", {{"A", "20A"}, {"B", "19A"}, {"C", ""}}},
        // Each phase on its own, missing ones empty.
        {"PhA - 20 PhB - 19A", {{"A", "20A"}, {"B", "19A"}, {"C", ""}}},
        {"Loose lug. C phase = 31.5 amps", {{"A", ""}, {"B", ""}, {"C", "31.5A"}}},
        // "Current Draw" gives the same current on every phase.
        {"Current Draw: 68A", {{"A", "68A"}, {"B", "68A"}, {"C", "68A"}}},
        {"current draw 7.5 a measured", {{"A", "7.5A"}, {"B", "7.5A"}, {"C", "7.5A"}}},
        // Bare upper-case amps, all the same.
        {"68A on each phase", {{"A", "68A"}, {"B", "68A"}, {"C", "68A"}}},
        {"L1 40A, L2 40 A, L3 40A", {{"A", "40A"}, {"B", "40A"}, {"C", "40A"}}},
        // Bare amps that differ, lower-case amps, no current at all.
        {"L1 40A, L2 41A", {}},
        {"drawing 68a", {}},
        {"Breaker warm. No significant thermal irregularities found.", {}},
        {"", {}},
        // A rating written in the comment counts as a bare current.
        {"Fuse 600V 30A", {{"A", "30A"}, {"B", "30A"}, {"C", "30A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments);
        EXPECT_EQ(parse_amps(c.comments), c.expected);
    }
}

TEST(RatedAmps, FirstUpperCaseAmpsOfTheRating)
{
    const std::pair<const char*, const char*> cases[] = {
        {"347/600V, 800A", "800A"},
        {"120/208V, 1000A", "1000A"},
        {"120V 20A", "20A"},
        {"600V 12.5 A", "12.5A"},
        {"600v 15a", ""},              // lower-case a is not amps
        {"600V:208Y/120V, 15kVA", ""},  // a power, not a current
        {"600v, 50a/3p", ""},
        {"400AF/225AT", ""},           // A does not end a word
        {"", ""},
    };
    for (const auto& [rating, expected] : cases) {
        SCOPED_TRACE(rating);
        EXPECT_EQ(rated_amps(rating), expected);
    }
}

}  // namespace
}  // namespace kvr::report
