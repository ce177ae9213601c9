/*
 * Runs templates and expressions that would use up time, memory or stack through the renderer and
 * the parser, and checks that each is refused with a readable message while ordinary input still
 * goes through. The first two tests build a small document around loop tags, fill it from
 * generated lists and read the text of the UserError that comes out. The last one skips documents
 * and hands expression text straight to the parser, so it sees the TemplateError itself.
 */
#include "office/docx_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/user_error.h"
#include "office/template_parser.h"
#include "support/office_fixtures.h"

namespace kvr::office {
namespace {

using kvr::test::make_docx;
using kvr::test::para;
using ::testing::HasSubstr;

// Builds n maps whose one field holds the index as text, so a loop printing that field gives 0, 1,
// 2 and so on. With n of 0 the list is empty.
List rows(std::size_t n)
{
    List out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(Map{{"kvr", std::to_string(i)}});
    return out;
}

// A loop nest that would make a thousand million items fails at once with
// a template error naming the user's file; a long inventory still renders.
TEST(TemplateLimits, RunawayLoopsFailLongListsRender)
{
    // All three loops walk the same list, so the passes grow with its cube: 12 rows give 1728,
    // 1000 rows give 1000000000.
    const std::string nest3 = para({"{% for a in rows %}{% for b in rows %}{% for c in rows %}x{% endfor %}"
                                    "{% endfor %}{% endfor %}"});
    struct Case {
        const char* name;
        std::string body;
        std::size_t rows;
        const char* problem;  // "" renders
    } cases[] = {
        {"three loops over a thousand rows", nest3, 1000, "the loops in the template would repeat more than 1000000 times"},
        {"three loops over the inventory of a small job", nest3, 12, ""},
        {"one loop over a 20,000-row inventory", para({"{% for r in rows %}{{ r.kvr }};{% endfor %}"}), 20000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZipPackage pkg = make_docx(c.body);
        const Context ctx{{"rows", rows(c.rows)}};
        // Stays empty unless the render throws, which is how the cases that should render are told
        // apart below.
        std::string message;
        try {
            _render_or_explain(pkg, ctx, "/home/ann/Templates - Edit These/Report Template.docx");
        } catch (const UserError& e) {
            message = e.what();
        }
        // An empty string starts with its terminating zero, so this is false for the cases that
        // should render.
        if (*c.problem) {
            // The path passed in has folders, but the message is expected to show just the file
            // name in the brackets.
            EXPECT_THAT(message, HasSubstr("There's a formatting problem in your report template (Report "
                                           "Template.docx)"));
            EXPECT_THAT(message, HasSubstr(c.problem));
        } else {
            EXPECT_EQ(message, "");
        }
    }
}

// Few passes can still make a huge document when each pass writes much.
TEST(TemplateLimits, OutputPastTheCapFails)
{
    const std::size_t side = 17;  // 17 x 17 passes of 1 MiB: past the cap
    // The product is taken before the shift, giving 289 MiB. At 289 passes the loop limit of
    // 1000000 is far off, so the size cap has to stop this render.
    ASSERT_GT(side * side << 20, MAX_RENDERED_BYTES);
    ZipPackage pkg = make_docx(para({"{% for a in k %}{% for b in k %}{{ big }}{% endfor %}{% endfor %}"}));
    const Context ctx{{"k", rows(side)}, {"big", std::string(std::size_t{1} << 20, 'x')}};
    try {
        _render_or_explain(pkg, ctx, "Report Template.docx");
        // Reached when nothing was thrown; without it the test would pass with no check made.
        ADD_FAILURE() << "rendered past the cap";
    } catch (const UserError& e) {
        EXPECT_THAT(e.what(), HasSubstr("the filled-in template would be larger than 256 MB"));
    }
}

// A tag nested thousands deep (brackets, signs, "not", fields) is refused
// with a message instead of running out of stack; ordinary nesting parses.
TEST(TemplateLimits, DeepNestingFailsWithAMessage)
{
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"brackets 20 deep", repeat("(", 20) + "a" + repeat(")", 20), true},
        {"brackets 50000 deep", repeat("(", 50000) + "a" + repeat(")", 50000), false},
        {"unclosed brackets", repeat("(", 50000), false},
        {"signs", repeat("-", 50000) + "1", false},
        {"nots", repeat("not ", 50000) + "a", false},
        {"a field chain", "m" + repeat(".k", 50000), false},
        {"an index chain", "xs" + repeat("[0]", 50000), false},
        {"an index of an index", repeat("xs[", 50000) + "0" + repeat("]", 50000), false},
        {"a short field chain", "m.k.k.k", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)parse_expression(c.text);
            // Reached when the parser accepted the text, so a deep case that parses fails here.
            EXPECT_TRUE(c.parses);
        } catch (const TemplateError& e) {
            EXPECT_FALSE(c.parses) << e.what();
            EXPECT_THAT(e.what(), HasSubstr("nested more than 64 levels deep"));
        }
    }
}

}  // namespace
}  // namespace kvr::office
