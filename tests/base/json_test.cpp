/*
 * Checks the depth limit that guards the JSON parser, first by asking json_too_deep_at for the
 * offending offset, then through the two parse functions. One of these throws where the other
 * gives a discarded value, both for deep nesting and for bad syntax.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kvr::base {
namespace {

// For example, nested(2) gives [[1]].
std::string nested(std::size_t depth, const std::string& inner = "1")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDepth, CountsOnlyTheBracketsThatNest)
{
    // `at` is the zero-based offset of the first bracket past the limit. In the escaped backslash
    // case the five characters before the run already open one level, so the last bracket of the
    // run is the one too many, at 5 + limit - 1.
    const std::size_t limit = kMaxJsonDepth;
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> at;
    } cases[] = {
        {"flat object", R"({"a": 1, "b": [1, 2], "c": {"d": null}})", std::nullopt},
        {"at the limit", nested(limit), std::nullopt},
        {"one past the limit", nested(limit + 1), limit},
        {"objects count as arrays do", std::string(limit, '{') + "[" , limit},
        {"closed levels free their depth", nested(limit) + "," + nested(limit), std::nullopt},
        {"brackets inside strings", "[\"" + std::string(limit + 5, '[') + "\"]", std::nullopt},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(limit + 5, '{') + "\"]", std::nullopt},
        {"an escaped backslash ends before the quote",
         "[\"\\\\\"" + std::string(limit, '['), limit + 4},
        {"stray closers don't buy depth", std::string(10, ']') + nested(limit + 1), 10 + limit},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_too_deep_at(c.text), c.at);
    }
}

TEST(JsonDepth, TooDeepIsAParseErrorOrDiscardedLikeBadSyntax)
{
    // Deep enough that copying or printing the parsed value would overflow the stack.
    const std::string deep = R"({"company_name": )" + nested(300000) + "}";
    try {
        (void)parse_json<nlohmann::ordered_json>(deep);
        FAIL() << "no parse error";
    } catch (const nlohmann::json::parse_error& e) {
        // The text before the first array is 17 characters long. With the object as level 1, the
        // 256th array is level 257, at offset 17 + 255, or byte 273 counted from one.
        EXPECT_EQ(e.byte, 17u + kMaxJsonDepth);  // one-based, the object is the first level
        EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(parse_json_or_discarded<nlohmann::json>(deep).is_discarded());

    // What the library itself reads comes through unchanged, errors included.
    EXPECT_EQ(parse_json<nlohmann::json>(nested(kMaxJsonDepth)).dump().size(), 2 * kMaxJsonDepth + 1);
    EXPECT_THROW((void)parse_json<nlohmann::json>("{\"a\":"), nlohmann::json::parse_error);
    EXPECT_TRUE(parse_json_or_discarded<nlohmann::ordered_json>("{\"a\":").is_discarded());
    // ordered_json keeps b before a; the plain json type would sort the keys.
    EXPECT_EQ(parse_json_or_discarded<nlohmann::ordered_json>(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace kvr::base
