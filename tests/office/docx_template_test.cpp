/*
 * Renders small Word packages through the template engine and checks the parts that come out.
 * Input is usually built with para and make_docx, loaded with DocxTemplate::from_package and
 * rendered with a Context; joined_text then reduces the result to its paragraphs divided by "|",
 * while checks on formatting and pictures search the raw XML. Broken templates go through
 * _render_or_explain or render_docx, which report a UserError worded for the person who edits the
 * template. The expression tests skip the document and evaluate parsed expressions directly.
 */
#include "office/docx_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>

#include "base/user_error.h"
#include "office/row_stash.h"
#include "office/template_eval.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

namespace kvr::office {
namespace {

using kvr::test::joined_text;
using kvr::test::make_docx;
using kvr::test::para;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the main document part alone, and by value, because the rendered package is a temporary
// that is gone when the function returns.
std::string render_body(const std::string& body, const Context& ctx)
{
    return DocxTemplate::from_package(make_docx(body), "t.docx").render(ctx).get("word/document.xml");
}

// Holds one value of each kind the expressions deal with, including a nested map. The expected
// texts in several tests depend on these values, so changing count or flag here changes which
// branches they take.
Context sample_context()
{
    return Context{
        {"name", "Plant 4"},
        {"count", 3},
        {"zero", 0},
        {"ratio", 0.5},
        {"empty", ""},
        {"flag", true},
        {"tags", List{"hv", "lv"}},
        {"row", Map{{"kvr", "A-12"}, {"sev", 7}, {"sub", Map{{"x", "deep"}}}}},
    };
}

// ---------------------------------------------------------------- expressions

TEST(TemplateExpression, EvaluatesComparisonsLogicAndLenientLookups)
{
    // Lookups that lead nowhere give an empty value and no error: an index past the end, a field
    // of a missing name, a field of a plain text. Negative indexes count from the end, so tags[-1]
    // is "lv". The words "and" and "or" return one of their operands and not a truth value: "zero
    // or name" skips the 0 and gives "Plant 4", while "empty and name" stops at the empty text.
    struct Case {
        const char* expr;
        const char* expected;  // to_text() of the result
    } const cases[] = {
        {"name", "Plant 4"},
        {"row.kvr", "A-12"},
        {"row.sub.x", "deep"},
        {"row['kvr']", "A-12"},
        {"tags[1]", "lv"},
        {"tags[-1]", "lv"},
        {"tags[5]", ""},
        {"missing", ""},
        {"missing.field.deeper", ""},
        {"row.nope.x", ""},
        {"name.kvr", ""},
        {"count == 3", "True"},
        {"count == 3.0", "True"},
        {"count != 3", "False"},
        {"count < 4 and count >= 3", "True"},
        {"count > 3 or count <= 2", "False"},
        {"-2 < zero", "True"},
        {"ratio > 0.25", "True"},
        {"row.sev >= 7", "True"},
        {"name == 'Plant 4'", "True"},
        {"name == \"Plant 4\"", "True"},
        {"name == \xE2\x80\x98Plant 4\xE2\x80\x99", "True"},  // Word's curly quotes
        {"'a' < 'b'", "True"},
        {"count < 'x'", "False"},        // unordered kinds: false, not an error
        {"missing > 1", "False"},
        {"missing == none", "True"},
        {"not missing", "True"},
        {"not empty and flag", "True"},
        {"not (count == 3)", "False"},
        {"'hv' in tags", "True"},
        {"'mv' not in tags", "True"},
        {"'ant' in name", "True"},
        {"'kvr' in row", "True"},
        {"'x' in missing", "False"},
        {"zero or name", "Plant 4"},
        {"empty and name", ""},
        {"true", "True"},
        {"None", ""},
        {"1.5", "1.5"},
    };
    const Context ctx = sample_context();
    Scope scope(ctx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        // Caught for each case, so an expression that does not parse is reported with its message
        // and the rest of the table still runs.
        try {
            EXPECT_EQ(evaluate(*parse_expression(c.expr), scope).to_text(), c.expected);
        } catch (const TemplateError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(TemplateValue, PrintsNumbersAndTruthLikeTheTemplateLanguage)
{
    // Whole floating-point numbers keep their decimal part, so 3.0 prints as "3.0" and stays
    // distinct from the integer 3. Truth values print with a capital letter.
    EXPECT_EQ(Value(42).to_text(), "42");
    EXPECT_EQ(Value(-7L).to_text(), "-7");
    EXPECT_EQ(Value(58.2).to_text(), "58.2");
    EXPECT_EQ(Value(3.0).to_text(), "3.0");
    EXPECT_EQ(Value(false).to_text(), "False");
    // Empty lists and maps and zero count as false, so a template can test a list by name to see
    // whether it has entries.
    EXPECT_FALSE(Value(List{}).truthy());
    EXPECT_FALSE(Value(Map{}).truthy());
    EXPECT_FALSE(Value(0.0).truthy());
    // A picture value counts as true by its presence; no file is created for it here.
    EXPECT_TRUE(Value(InlineImage{"x.png", 10}).truthy());
}

// ---------------------------------------------------------------- broken tags

TEST(DocxTemplateErrors, BrokenOrUnbalancedTagsStopWithTheTemplateNameAndTheProblem)
{
    // Leaves the table open on purpose: each case that uses it adds its own rows and the closing
    // tag.
    const std::string tbl_open = "<w:tbl><w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/></w:tblGrid>";
    // problem is a part of the expected message, and it quotes the tag as the author wrote it. A
    // block has to open and close in the same kind of place: a loop opened with a row tag cannot
    // end in a paragraph tag, nor can a condition opened in a cell end after the table.
    struct Case {
        const char* what;
        std::string body;
        const char* problem;
    } const cases[] = {
        {"closing braces deleted", para({"Site: {{ site_name }"}), "'{{ site_name }' is not closed"},
        {"opening braces deleted", para({"Site: { site_name }}"}), "'}}' has no matching '{{'"},
        {"endfor without for", para({"{% endfor %}"}), "'{% endfor %}' has no matching '{% for %}'"},
        {"if never closed", para({"{% if a %}x"}) + para({"y"}), "'{% if a %}' is never closed"},
        {"endif where endfor is due", para({"{% for x in xs %}{% endif %}"}),
         "'{% endif %}' was found where '{% for x in xs %}' needs its '{% endfor %}' first"},
        {"else twice", para({"{% if a %}1{% else %}2{% else %}3{% endif %}"}), "comes after the '{% else %}'"},
        {"elif without if", para({"{% elif a %}"}), "'{% elif a %}' has no '{% if %}' before it"},
        {"unknown statement", para({"{% iff a %}"}), "unknown statement 'iff'"},
        {"broken expression", para({"{{ a == }}"}), "a value is missing after '=='"},
        {"unclosed quote", para({"{% if a == 'x %}{% endif %}"}), "a text in quotes is not closed"},
        {"empty print tag", para({"{{ }}"}), "has no variable name"},
        {"malformed loop", para({"{% for in xs %}{% endfor %}"}), "a loop must read 'for item in list'"},
        {"row tag outside a table", para({"{%tr for x in xs %}"}), "is not inside a table row"},
        {"tag split across table cells",
         tbl_open + "<w:tr><w:tc>" + para({"{{ name"}) + "</w:tc><w:tc>" + para({"}}"}) + "</w:tc></w:tr></w:tbl>",
         "'{{ name' is not closed"},
        {"block opening in one cell and closing in the next paragraph outside the table",
         tbl_open + "<w:tr><w:tc>" + para({"{% if a %}"}) + "</w:tc></w:tr></w:tbl>" + para({"{% endif %}"}),
         "are in different places of the document"},
        {"row loop closed by a paragraph tag",
         tbl_open + "<w:tr><w:tc>" + para({"{%tr for x in xs %}"}) + "</w:tc></w:tr></w:tbl>" +
             para({"{%p endfor %}"}),
         "are in different places of the document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipPackage pkg = make_docx(c.body);
        try {
            // The folder in this path does not appear in the expected text; the message names the
            // template by its file name.
            _render_or_explain(pkg, Context{{"xs", List{1}}}, "/somewhere/report_page1.docx");
            // Reached when rendering succeeds. It records the failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const UserError& e) {
            const std::string msg = e.what();
            EXPECT_THAT(msg, HasSubstr("There's a formatting problem in your report template (report_page1.docx) "
                                       "that is stopping the report from building.\n\nProblem: "));
            EXPECT_THAT(msg, HasSubstr(c.problem));
            EXPECT_THAT(msg, HasSubstr("\n\nThis usually means a {{ ... }} or {% ... %} tag was accidentally "
                                       "changed or deleted while editing the Word template. Open it in Word "
                                       "(Tools \xE2\x96\xB8 Edit Templates), fix or restore that tag, then build "
                                       "again. Your other edits are safe."));
            // The language's own error stays attached as the cause.
            try {
                // Throws the attached cause, which the handler below receives. It returns quietly
                // when nothing is attached, and the next line turns that into a failure.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no nested cause";
            } catch (const TemplateError& cause) {
                EXPECT_THAT(cause.what(), HasSubstr(c.problem));
            }
        }
    }
}

TEST(DocxTemplateErrors, MissingOrForeignFilesSaySoAndName)
{
    kvr::test::TempDir dir;
    const auto missing = dir / "report_back.docx";
    // A missing template is reported with its full path, so the user can see where it was looked
    // for; a file of the wrong kind is reported by name.
    EXPECT_THAT([&] { render_docx(missing, {}, dir / "out.docx"); },
                ::testing::ThrowsMessage<UserError>(
                    HasSubstr("Missing template: " + missing.string())));

    const auto text = dir / "notes.docx";
    kvr::test::write_file(text, "just some text, not a package");
    EXPECT_THAT([&] { render_docx(text, {}, dir / "out.docx"); },
                ::testing::ThrowsMessage<UserError>(HasSubstr("'notes.docx' is not a Word document (.docx)")));

    // A zip that is not a Word package (a workbook saved under the wrong name).
    ZipPackage xlsx;
    // A readable zip that has no Word document part, so opening the archive successfully is not
    // enough to be accepted.
    xlsx.set("xl/workbook.xml", "<workbook/>");
    const auto wrong = dir / "book.docx";
    xlsx.save(wrong);
    EXPECT_THAT([&] { render_docx(wrong, {}, dir / "out.docx"); },
                ::testing::ThrowsMessage<UserError>(HasSubstr("'book.docx' is not a Word document (.docx)")));
    // None of the refused templates may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.docx"));
}

// A template's parts never declare entities; one that does is refused by
// name before anything it names is read.
TEST(DocxTemplateErrors, ATemplateDeclaringEntitiesIsRefusedAndNothingItNamesIsRead)
{
    ZipPackage pkg = make_docx(para({"{{ site }} &pw;"}));
    std::string doc = pkg.get("word/document.xml");
    // XML allows a document type only ahead of the root element, so the declaration is inserted
    // right before it, which keeps the part well-formed.
    const std::size_t root = doc.find("<w:document");
    ASSERT_NE(root, std::string::npos);
    doc.insert(root, R"(<!DOCTYPE w:document [<!ENTITY pw SYSTEM "file:///etc/passwd">]>)");
    pkg.set("word/document.xml", doc);
    try {
        _render_or_explain(pkg, Context{{"site", std::string("Mill")}}, "/somewhere/report_page1.docx");
        // Shows the start of the result, so that a failure tells what the entity reference was
        // turned into.
        ADD_FAILURE() << "rendered: " << pkg.get("word/document.xml").substr(0, 400);
    } catch (const UserError& e) {
        const std::string msg = e.what();
        EXPECT_THAT(msg, HasSubstr("report_page1.docx"));
        EXPECT_THAT(msg, HasSubstr("declares a document type or entities"));
        // Text of this form would come from the named file, so finding it would mean the file's
        // contents had reached the message.
        EXPECT_THAT(msg, ::testing::Not(HasSubstr("root:")));
    }
}

// ---------------------------------------------------------------- text

TEST(DocxTemplateText, TagSplitOverRunsIsJoinedAndKeepsTheFirstRunsFormatting)
{
    // As Word writes it after the user retyped part of the tag: four runs,
    // the first bold, the others plain and italic.
    const std::string body =
        "<w:p><w:r><w:t xml:space=\"preserve\">Site: </w:t></w:r>"
        "<w:r><w:rPr><w:b/></w:rPr><w:t>{{ si</w:t></w:r>"
        "<w:r><w:rPr><w:i/></w:rPr><w:t>te_na</w:t></w:r>"
        "<w:proofErr w:type=\"spellStart\"/>"
        "<w:r><w:t xml:space=\"preserve\">me }} (main)</w:t></w:r></w:p>";
    // The pieces "{{ si", "te_na" and "me }}" join to one tag. Its value goes into the run where
    // the tag began, which is bold, and the last run keeps what followed the tag, " (main)".
    const std::string xml = render_body(body, {{"site_name", "North Yard"}});
    EXPECT_EQ(joined_text(xml), "Site: North Yard (main)");
    EXPECT_THAT(xml, HasSubstr("<w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">North Yard</w:t>"));
    // The italic run held nothing but a middle piece of the tag. It stays in place with an empty
    // text and is not removed.
    EXPECT_THAT(xml, HasSubstr("<w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\"/>"));
}

TEST(DocxTemplateText, ValuesPrintAsTypedAndKeepTheDocumentValid)
{
    // Values are escaped when they are printed, so "&amp;" in a value comes out as those five
    // characters. Both kinds of line ending become one line break, forbidden control characters
    // are dropped, and a byte that is not valid UTF-8 becomes the replacement character. The
    // literal before "b" is split because the hex escape would otherwise take the b as another
    // digit.
    struct Case {
        const char* what;
        Value value;
        const char* printed;  // paragraph text after rendering
    } const cases[] = {
        {"markup characters", "A&B <C> \"q\" 'a'", "A&B <C> \"q\" 'a'"},
        {"entity lookalike", "&amp; &lt;", "&amp; &lt;"},
        {"emoji", "hot \xF0\x9F\x94\xA5 spot", "hot \xF0\x9F\x94\xA5 spot"},
        {"right-to-left", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
         "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
        {"line feeds", "line 1\nline 2\r\nline 3", "line 1\nline 2\nline 3"},
        {"tab", "a\tb", "a\tb"},
        {"control characters XML forbids", std::string("a\x01\x1f" "b"), "ab"},
        {"invalid UTF-8", std::string("caf\xE9"), "caf\xEF\xBF\xBD"},
        {"integer", 12, "12"},
        {"null", Value(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The brackets mark both ends of the value, so added or lost blanks would show in the
        // comparison.
        const std::string xml = render_body(para({"[{{ v }}]"}), {{"v", c.value}});
        EXPECT_EQ(joined_text(xml), std::string("[") + c.printed + "]");
    }
}

TEST(DocxTemplateText, ConditionsInlineAndOnWholeParagraphs)
{
    // An inline tag chooses text within its paragraph. A tag with the p mark chooses whole
    // paragraphs, and the paragraph holding the tag itself goes too, so no blank lines are left
    // where the tags stood.
    const std::string body = para({"A{% if count > 5 %}big{% elif count > 2 %}mid{% else %}small{% endif %}Z"}) +
                             para({"{%p if flag %}"}) + para({"shown {{ name }}"}) + para({"{%p else %}"}) +
                             para({"hidden"}) + para({"{%p endif %}"}) +
                             para({"{%p if missing.x %}"}) + para({"never"}) + para({"{%p endif %}"}) +
                             para({"end"});
    // count is 3: the test for more than 5 fails and the one for more than 2 holds, which gives
    // "mid". missing.x counts as false without raising an error.
    EXPECT_EQ(joined_text(render_body(body, sample_context())), "AmidZ|shown Plant 4|end");
    Context other = sample_context();
    other["flag"] = false;
    // 9 satisfies both tests, and the first one that holds wins, giving "big".
    other["count"] = 9;
    EXPECT_EQ(joined_text(render_body(body, other)), "AbigZ|hidden|end");
}

TEST(DocxTemplateText, InlineLoopRepeatsTextWithLoopVariables)
{
    // loop.index starts at 1, and loop.last keeps the comma away from the final item.
    const std::string xml =
        render_body(para({"{% for t in tags %}{{ loop.index }}={{ t }}{% if not loop.last %}, {% endif %}{% endfor %}"}),
                    sample_context());
    EXPECT_EQ(joined_text(xml), "1=hv, 2=lv");
}

// ---------------------------------------------------------------- tables

std::string cell(const std::string& text) { return "<w:tc>" + para({text}) + "</w:tc>"; }
// Each string becomes a cell with one paragraph. An empty string still gives a paragraph, which
// joined_text shows as nothing between two bars.
std::string row(std::initializer_list<std::string> cells)
{
    std::string r = "<w:tr>";
    for (const auto& c : cells)
        r += cell(c);
    return r + "</w:tr>";
}

TEST(DocxTemplateTables, RowLoopRepeatsTheRowsBetweenTheTagRowsAndDropsTheTagRows)
{
    // The rows that hold tr tags only mark where a block starts and ends and are not printed. The
    // condition on r.comments sits inside the loop, so it is decided afresh for each record and
    // adds a second row where it holds.
    const std::string table =
        "<w:tbl><w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/></w:tblGrid>" +
        row({"Asset No.", "Page"}) + row({"{%tr for r in inv_rows %}", ""}) +
        row({"{{ r.kvr }}", "{% if r.page %}p{{ r.page }}{% endif %}"}) +
        row({"{%tr if r.comments %}", ""}) + row({"note", "{{ r.comments }}"}) + row({"{%tr endif %}", ""}) +
        row({"{%tr endfor %}", ""}) + row({"Total", "end"}) + "</w:tbl>";
    // Parsed once and rendered for every case; being const, it cannot carry anything from one case
    // to the next.
    const DocxTemplate tpl = DocxTemplate::from_package(make_docx(table), "back.docx");

    // The second record has an empty page, so its row reads "2" and an empty cell, and its comment
    // adds the row "note|loose lug". The third has neither page nor comments and gives "3 & 4"
    // with an empty cell. A list missing from the context loops zero times, just as an empty one
    // does.
    struct Case {
        const char* what;
        Context ctx;
        const char* text;
    } const cases[] = {
        {"three records, one with comments",
         {{"inv_rows", List{Map{{"kvr", "1"}, {"page", "7"}}, Map{{"kvr", "2"}, {"page", ""}, {"comments", "loose lug"}},
                            Map{{"kvr", "3 & 4"}}}}},
         "Asset No.|Page|1|p7|2||note|loose lug|3 & 4||Total|end"},
        {"empty list", {{"inv_rows", List{}}}, "Asset No.|Page|Total|end"},
        {"list missing from the context", {}, "Asset No.|Page|Total|end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string xml = tpl.render(c.ctx).get("word/document.xml");
        EXPECT_EQ(joined_text(xml), c.text);
        // joined_text would not show a tag left outside a paragraph, so the raw XML is searched as
        // well.
        EXPECT_THAT(xml, Not(HasSubstr("{%")));
    }
}

TEST(DocxTemplateTables, RemovedRowsAndParagraphsNeverLeaveATableOrCellWordRefuses)
{
    const std::string grid = "<w:tblGrid><w:gridCol w:w=\"2000\"/></w:tblGrid>";
    // A table whose every row a condition removes, and a cell whose only
    // paragraph a condition removes.
    const std::string body = "<w:tbl>" + grid + row({"{%tr if show %}"}) + row({"row"}) + row({"{%tr endif %}"}) +
                             "</w:tbl>" + para({"between"}) + "<w:tbl>" + grid + "<w:tr><w:tc>" +
                             para({"{%p if show %}"}) + para({"cell text"}) + para({"{%p endif %}"}) +
                             "</w:tc></w:tr></w:tbl>" + para({"end"});
    const std::string hidden = render_body(body, {{"show", false}});
    // The first table has lost all its rows and is gone entirely. The second keeps its cell, whose
    // empty paragraph is the gap between the two bars.
    EXPECT_EQ(joined_text(hidden), "between||end");
    // The first and last match are the same when exactly one table is left. The closing bracket in
    // the search text keeps w:tblGrid from matching.
    EXPECT_EQ(hidden.find("<w:tbl>"), hidden.rfind("<w:tbl>")) << "the empty table stays:\n" << hidden;
    // Word requires a paragraph in each cell, so an empty one is put in place of those the
    // condition removed.
    EXPECT_THAT(hidden, HasSubstr("<w:tc><w:p/></w:tc>"));

    // The same template with the condition true shows that the repairs leave complete tables
    // alone.
    const std::string shown = render_body(body, {{"show", true}});
    EXPECT_EQ(joined_text(shown), "row|between|cell text|end");
}

// The same repairs on a table of thousands of rows (an asset inventory),
// whose rows are repaired one at a time: every cell a condition emptied gets
// its paragraph back, in every row, and the rest comes through unchanged.
TEST(DocxTemplateTables, LongTablesAreRepairedRowByRow)
{
    const std::string grid = "<w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"2000\"/></w:tblGrid>";
    // The first table loses every row, and the second prints one row for each record, with a
    // second cell whose only content depends on the note.
    const std::string body = "<w:tbl>" + grid + row({"{%tr if show %}"}) + row({"row"}) + row({"{%tr endif %}"}) +
                             "</w:tbl>" + "<w:tbl>" + grid + row({"Asset", "Note"}) + row({"{%tr for r in rows %}"}) +
                             "<w:tr><w:tc>" + para({"{{ r.kvr }}"}) + "</w:tc><w:tc>" + para({"{%p if r.note %}"}) +
                             para({"{{ r.note }}"}) + para({"{%p endif %}"}) + "</w:tc></w:tr>" +
                             row({"{%tr endfor %}"}) + "</w:tbl>";
    // Derived from the constant, so the table grows with it. The factor 3 also makes n / 3 exact:
    // with n = 9, rows 0, 3 and 6 have notes and the other six do not.
    const std::size_t n = 3 * kvr::office::ooxml::kStashRowsOver;
    List rows;
    for (std::size_t i = 0; i < n; ++i) {
        const bool note = i % 3 == 0;
        // The note holds markup characters, so the long table also shows that values are still
        // escaped.
        rows.emplace_back(Map{{"kvr", "A-" + std::to_string(i)}, {"note", note ? "hot & <loose>" : ""}});
    }
    const std::string xml = render_body(body, {{"show", false}, {"rows", rows}});
    EXPECT_EQ(xml.find("<w:tbl>"), xml.rfind("<w:tbl>")) << "the table whose rows all went is gone";
    // No text of this kind may remain in the finished document.
    EXPECT_EQ(xml.find("kvr-rows"), std::string::npos);
    const auto texts = kvr::test::paragraph_texts(xml);
    std::size_t at = 0, notes = 0, empty_cells = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string cell_of = "A-" + std::to_string(i);
        // Each search starts from the previous hit, so the rows must be present and in order. The
        // bracket before and the closing tag after the text keep "A-1" from matching "A-10".
        at = xml.find(">" + cell_of + "</w:t>", at);
        ASSERT_NE(at, std::string::npos) << cell_of;
    }
    // Searches for the escaped form, because this is raw XML. Stepping one character past each hit
    // keeps the search from finding the same one again.
    for (std::size_t from = 0; (from = xml.find("hot &amp; &lt;loose&gt;", from)) != std::string::npos; ++from)
        ++notes;
    for (std::size_t from = 0; (from = xml.find("<w:tc><w:p/></w:tc>", from)) != std::string::npos; ++from)
        ++empty_cells;
    // Every third record has a note and each of the others leaves one repaired cell, so the two
    // counts add up to n.
    EXPECT_EQ(notes, n / 3);
    EXPECT_EQ(empty_cells, n - n / 3);
    // Reading the paragraphs also proves the part well-formed. The number is a lower bound, as
    // each row has at least the paragraph with its asset.
    EXPECT_GE(texts.size(), n);
}

// ---------------------------------------------------------------- rich text

TEST(DocxTemplateRichText, RichRunCarriesItsFormattingAndTheTextAroundKeepsTheRunsOwn)
{
    // Two pieces with different formatting for one tag; each must become a run of its own, and
    // fields left unset must not appear in its properties.
    RichText rt;
    rt.add({.text = "Repair Required", .color = "ED7D31", .bold = true, .size = 32, .font = "Calibri"});
    rt.add({.text = " now", .highlight = "yellow"});
    // The r after the opening braces marks a rich text tag. Its value brings whole runs, so the
    // surrounding run has to be split around it.
    const std::string body = "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>Rating: {{r fault_rating }}!</w:t></w:r></w:p>";
    const std::string xml = render_body(body, {{"fault_rating", rt}});
    EXPECT_EQ(joined_text(xml), "Rating: Repair Required now!");
    // The properties are compared as one string because WordprocessingML prescribes the order of
    // these elements. The size is in half-points, so 32 means 16 pt.
    EXPECT_THAT(xml, HasSubstr("<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>"
                               "<w:b/><w:bCs/><w:color w:val=\"ED7D31\"/><w:sz w:val=\"32\"/><w:szCs w:val=\"32\"/>"
                               "</w:rPr><w:t xml:space=\"preserve\">Repair Required</w:t></w:r>"));
    EXPECT_THAT(xml, HasSubstr("<w:highlight w:val=\"yellow\"/></w:rPr><w:t xml:space=\"preserve\"> now</w:t>"));
    // The text after the tag is back in a run with the tag's own formatting.
    EXPECT_THAT(xml, HasSubstr("<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">!</w:t></w:r>"));

    // A plain text value in a rich tag prints as text; an unknown one as nothing.
    EXPECT_EQ(joined_text(render_body(body, {{"fault_rating", "Normal"}})), "Rating: Normal!");
    // With the name missing from the context, the tag disappears and the text on both sides stays.
    EXPECT_EQ(joined_text(render_body(body, {})), "Rating: !");
}

// ---------------------------------------------------------------- pictures

class DocxTemplatePictures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One picture is twice as wide as high and the other twice as high as wide, so a swapped
        // or ignored aspect ratio gives a wrong size below.
        QImage img(200, 100, QImage::Format_RGB32);
        img.fill(Qt::red);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its pictures.
        ASSERT_TRUE(img.save(QString::fromStdString((m_dir / "wide.png").string()), "PNG"));
        QImage tall(60, 120, QImage::Format_RGB32);
        tall.fill(Qt::blue);
        ASSERT_TRUE(tall.save(QString::fromStdString((m_dir / "tall.jpg").string()), "JPEG"));
    }
    // Each test gets its own directory, since googletest creates a new fixture object for every
    // test.
    kvr::test::TempDir m_dir;
};

TEST_F(DocxTemplatePictures, PictureIsPlacedAtItsWidthWithItsAspectRatioAndItsPartsAdded)
{
    // The first picture is placed twice here and once more in the header, under another name, to
    // show that its file is stored once.
    const std::string body = para({"IR: {{ ir_image }} VIS: {{ digital_image }}"}) + para({"again {{ ir_image }}"});
    const std::string header = para({"{{ logo }}"});
    // The number is the width in millimetres; the height follows from the pixels of the file.
    const Context ctx{{"ir_image", InlineImage{m_dir / "wide.png", 88}},
                      {"digital_image", InlineImage{m_dir / "tall.jpg", 50}},
                      {"logo", InlineImage{m_dir / "wide.png", 20}}};
    const ZipPackage out = DocxTemplate::from_package(make_docx(body, header), "page1.docx").render(ctx);
    const std::string& doc = out.get("word/document.xml");

    // 88 mm = 3 168 000 EMU; a 2:1 picture is half as high.
    EXPECT_THAT(doc, HasSubstr("<wp:extent cx=\"3168000\" cy=\"1584000\"/>"));
    // 50 mm at 36 000 EMU each is 1 800 000, and a 60 by 120 picture is twice as high.
    EXPECT_THAT(doc, HasSubstr("<wp:extent cx=\"1800000\" cy=\"3600000\"/>"));
    // A picture adds no text, so just the blanks around its tag remain.
    EXPECT_EQ(joined_text(doc), "IR:  VIS: |again ");

    // One media part per file, however often it is placed.
    EXPECT_TRUE(out.contains("word/media/kvrimg1.png"));
    // Numbered by file and not by placement. The extension of the part is jpeg although the file
    // on disk ends in jpg.
    EXPECT_TRUE(out.contains("word/media/kvrimg2.jpeg"));
    EXPECT_FALSE(out.contains("word/media/kvrimg3.png"));
    const std::string& rels = out.get("word/_rels/document.xml.rels");
    EXPECT_THAT(rels, HasSubstr("Target=\"media/kvrimg1.png\""));
    EXPECT_THAT(rels, HasSubstr("Target=\"media/kvrimg2.jpeg\""));
    // Each image extension needs a content type entry, as a package part without a declared type
    // is invalid.
    EXPECT_THAT(out.get("[Content_Types].xml"), HasSubstr("<Default Extension=\"png\" ContentType=\"image/png\"/>"));
    EXPECT_THAT(out.get("[Content_Types].xml"), HasSubstr("<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"));

    // The header part gets its own relationship part for its picture.
    EXPECT_THAT(out.get("word/header1.xml"), HasSubstr("<wp:extent cx=\"720000\" cy=\"360000\"/>"));
    // Relationships belong to the part that uses them, so the header needs its own entry even
    // though it points to the same media file as the body.
    EXPECT_THAT(out.get("word/_rels/header1.xml.rels"), HasSubstr("Target=\"media/kvrimg1.png\""));
    kvr::test::paragraph_texts(out.get("word/header1.xml"));  // well-formed
}

TEST_F(DocxTemplatePictures, MissingOrUnreadablePictureRendersAsNothing)
{
    // This file exists but holds no image, whereas gone.png is never written; the two must look
    // the same in the result.
    kvr::test::write_file(m_dir / "broken.png", "not an image");
    // The tag d is left out of the context, so a missing file, an unreadable one, an empty text
    // and an unknown name are covered in one paragraph.
    const Context ctx{{"a", InlineImage{m_dir / "gone.png", 88}},
                      {"b", InlineImage{m_dir / "broken.png", 88}},
                      {"c", ""}};
    const ZipPackage out =
        DocxTemplate::from_package(make_docx(para({"[{{ a }}{{ b }}{{ c }}{{ d }}]"})), "p.docx").render(ctx);
    EXPECT_EQ(joined_text(out.get("word/document.xml")), "[]");
    // Neither an empty drawing nor a media part may be left over for a picture that could not be
    // used.
    EXPECT_THAT(out.get("word/document.xml"), Not(HasSubstr("w:drawing")));
    EXPECT_FALSE(out.contains("word/media/kvrimg1.png"));
}

TEST(ImagePixelSize, ReadsHeadersOfTheCommonFormats)
{
    kvr::test::TempDir dir;
    for (const char* fmt : {"PNG", "JPEG", "BMP"}) {
        SCOPED_TRACE(fmt);
        // Width and height differ, so returning them in the wrong order would be noticed.
        QImage img(37, 23, QImage::Format_RGB32);
        img.fill(Qt::green);
        const auto path = dir / (std::string("x.") + fmt);
        ASSERT_TRUE(img.save(QString::fromStdString(path.string()), fmt));
        // The function takes the contents of the file and not its path.
        EXPECT_EQ(image_pixel_size(kvr::test::read_file(path)), std::make_pair(37, 23));
    }
    // The length is given because the literal contains zero bytes, at the first of which the
    // string would otherwise end. A GIF stores its width and height low byte first: 0x25 is 37 and
    // 0x17 is 23.
    EXPECT_EQ(image_pixel_size(std::string("GIF89a\x25\x00\x17\x00", 10)), std::make_pair(37, 23));
    // Data that ends before the size is reached gives 0 by 0 and no exception.
    EXPECT_EQ(image_pixel_size("\xFF\xD8\xFF"), std::make_pair(0, 0));
    EXPECT_EQ(image_pixel_size(""), std::make_pair(0, 0));
}

}  // namespace
}  // namespace kvr::office
