#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace kvr::base {
namespace {

TEST(Trim, RemovesEveryKindOfBlankAtTheEndsOnly)
{
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"ascii blanks", " \t\r\n\v\f12.0 \n", "12.0"},
        {"inner blanks kept", "  Panel  A ", "Panel  A"},
        // Typed into a workbook cell or copied from a web page.
        {"no-break space", "\u00A0MCC-1\u00A0", "MCC-1"},
        {"ideographic and thin spaces", "\u3000\u2009IR_0042\u202F", "IR_0042"},
        {"line separator", "Label\u2028", "Label"},
        {"file separator control", "\x1C" "a\x1F", "a"},
        {"only blanks", " \u00A0\t", ""},
        {"empty", "", ""},
        {"non-blank letters kept", "\u00C4rzte", "\u00C4rzte"},
        // A broken byte is not a space: it stays rather than vanishing.
        {"invalid utf-8 kept", " \xC3 ", "\xC3"},
        {"truncated sequence at the end", "ab\xE2\x80", "ab\xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.in), c.want);
        EXPECT_EQ(trim_view(c.in), c.want);
    }
}

TEST(Lower, UnicodeAndAsciiOnly)
{
    struct Case {
        std::string in, unicode, ascii;
    } cases[] = {
        {"IR_0042.JPG", "ir_0042.jpg", "ir_0042.jpg"},
        {"\u00C4RZTE", "\u00E4rzte", "\u00C4rzte"},
        {"", "", ""},
        {"\xC3", "\xC3", "\xC3"},  // never loses a byte on ASCII-only lowering
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lower(c.in), c.unicode);
        EXPECT_EQ(lower_ascii(c.in), c.ascii);
    }
}

}  // namespace
}  // namespace kvr::base
