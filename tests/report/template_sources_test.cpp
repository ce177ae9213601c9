// Where the report's templates come from: lookup, the combined template and
// its split into the skeletons, the sign-off repair and the logo swap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <QBuffer>
#include <QImage>

#include <regex>

#include "base/user_error.h"
#include "office/docx_template.h"
#include "office/zip_package.h"
#include "report/template_sources.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

// The path comes from the build and points into the source templates, so editing a shipped
// template can make these tests fail. The lookup tests pass its parent as the program folder.
const fs::path k_shipped = KVR_TEMPLATE_DIR;

// The relationship type goes into the XML exactly as spelled here. Whether a relationship is
// external is decided in write_docx by empty bytes, not by this type.
constexpr const char* REL_IMAGE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
constexpr const char* REL_LINK = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";

// Encodes a plain coloured picture to PNG in memory and returns the file's bytes, ready to be
// stored as a package part. A different size or colour gives different bytes, which the tests on
// reusing pictures rely on.
std::string png_bytes(int w, int h, QColor color)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(color);
    QByteArray out;
    QBuffer buf(&out);
    // QImage::save writes only to a device that is already open for writing; without this call the
    // result would be empty.
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out.toStdString();
}

// Puts the whole text into a single run. Tests that need a placeholder broken over several runs
// call para directly with one string per run.
std::string p(const std::string& text) { return kvr::test::para({text}); }

// Builds a paragraph around one inline picture whose blip refers to the relationship `rid`. The
// drawing namespaces are declared on the spot, but the w and r prefixes are not, so the
// surrounding document has to declare them, and its relationships must contain `rid`.
std::string picture(const std::string& rid)
{
    return "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/"
           "wordprocessingDrawing\"><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
           "<a:graphicData><pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
           "<pic:blipFill><a:blip r:embed=\"" +
           rid + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
}

// One relationship of a test document. `target` is relative to the word folder for a stored part,
// and it is copied into the XML as it is, so a web address must arrive already escaped, with &amp;
// for an ampersand.
struct Part {
    std::string rid, type, target, bytes;  // bytes empty: external target
};

// A small Word document with `body` and the relationships (and parts) given.
fs::path write_docx(const fs::path& path, const std::string& body, const std::vector<Part>& parts = {})
{
    // Starts from a complete minimal package and then replaces its relationships and extends its
    // content types, so that pictures in `body` can be resolved.
    office::ZipPackage pkg = kvr::test::make_docx(body);
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const Part& part : parts) {
        rels += "<Relationship Id=\"" + part.rid + "\" Type=\"" + part.type + "\" Target=\"" + part.target + "\"" +
                (part.bytes.empty() ? " TargetMode=\"External\"" : "") + "/>";
        // Relationship targets of the main document are resolved against the folder of
        // document.xml, hence the word/ prefix on the part name: media/image1.png is stored as
        // word/media/image1.png.
        if (!part.bytes.empty())
            pkg.set("word/" + part.target, part.bytes);
    }
    // The relationship part lists just what `parts` holds, so an id that `body` uses has to be
    // among them.
    pkg.set("word/_rels/document.xml.rels", rels + "</Relationships>");
    std::string types = pkg.get("[Content_Types].xml");
    // A package must declare a content type for its parts, and a PNG gets one through its
    // extension. The insertion relies on an Override element being present: without one, find
    // returns npos and insert throws.
    types.insert(types.find("<Override"), "<Default Extension=\"png\" ContentType=\"image/png\"/>");
    pkg.set("[Content_Types].xml", types);
    pkg.save(path);
    return path;
}

// Gives one string per paragraph, in document order. A paragraph that only carries a section break
// shows up as an empty string, which the expected lists of the split tests count on.
std::vector<std::string> body_texts(const fs::path& docx)
{
    return kvr::test::paragraph_texts(office::ZipPackage::open(docx).get("word/document.xml"));
}

// Each block of the body serialised, the final section properties left out,
// and every relationship id replaced by what it points at (the part's bytes
// for pictures): equal when two documents have the same content.
std::vector<std::string> body_content(const fs::path& docx)
{
    const office::ZipPackage pkg = office::ZipPackage::open(docx);
    // Maps a relationship id to a description of what it points at, so that two documents that
    // number their relationships differently can still compare equal.
    std::map<std::string, std::string> target_of;
    {
        const std::string rels = pkg.get("word/_rels/document.xml.rels");
        // Id has to stand before Target inside the element, as it does in what write_docx
        // produces. The [^>]* parts keep a match from running on into the next element.
        const std::regex rel(R"re(<Relationship [^>]*Id="([^"]+)"[^>]*Target="([^"]+)")re");
        for (std::sregex_iterator it(rels.begin(), rels.end(), rel), end; it != end; ++it) {
            const std::string target = (*it)[2];
            // A target without a part of that name, such as a web link, gives a null pointer here
            // and is then compared by its target text.
            const std::string* bytes = pkg.find("word/" + target);
            // Hashing the bytes leaves the part's name out: the same picture stored as image1.png
            // in one document and under another name in the other gives the same text. The hash is
            // compared within one run only, which is all std::hash promises.
            target_of[(*it)[1]] = bytes ? "bytes:" + std::to_string(std::hash<std::string>{}(*bytes)) : target;
        }
    }
    const std::string xml = pkg.get("word/document.xml");
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "d.xml", nullptr, 0);
    // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
    // here and an empty list returned below. The caller asserts that its list is not empty.
    EXPECT_NE(doc, nullptr);
    std::vector<std::string> blocks;
    if (!doc)
        return blocks;
    // Walks the root's children by name, because text nodes or other elements may precede the
    // body. If there is no body, both loops below run zero times and the list stays empty.
    xmlNode* body = xmlDocGetRootElement(doc)->children;
    while (body && (body->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<const char*>(body->name)) != "body"))
        body = body->next;
    // The last element is found in a pass of its own, since trailing text nodes must not count as
    // last. A sectPr is left out only in that position; section breaks inside paragraphs stay part
    // of their block.
    xmlNode* last = nullptr;
    for (xmlNode* c = body ? body->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            last = c;
    for (xmlNode* c = body ? body->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || (c == last && std::string(reinterpret_cast<const char*>(c->name)) == "sectPr"))
            continue;
        // Level 0 and format 0 add no indentation or line breaks, so the text depends on the
        // node's content alone.
        xmlBufferPtr buf = xmlBufferCreate();
        xmlNodeDump(buf, doc, c, 0, 0);
        std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)));
        xmlBufferFree(buf);
        const std::regex rid(R"re(r:(embed|link|id)="([^"]+)")re");
        std::string mapped;
        // This iterator marks the end of the text copied so far and hides the node pointer of the
        // same name. It points into `s`, so `s` must stay unchanged while the matches are
        // replaced.
        auto last = s.cbegin();
        for (std::sregex_iterator it(s.begin(), s.end(), rid), end; it != end; ++it) {
            mapped.append(last, (*it)[0].first);
            // The attribute keeps its name and only the id is exchanged: r:embed="rId4" becomes
            // r:embed="bytes:" followed by the hash. An id without a relationship becomes an empty
            // value.
            mapped += "r:" + (*it)[1].str() + "=\"" + target_of[(*it)[2]] + "\"";
            last = (*it)[0].second;
        }
        // Copies what follows the last match, or the whole block if it refers to no relationship.
        mapped.append(last, s.cend());
        blocks.push_back(mapped);
    }
    // The blocks are copies of the serialised text, so the tree can be freed before they are
    // returned.
    xmlFreeDoc(doc);
    return blocks;
}

// ------------------------------------------------------------ combined template

TEST(CombinedTemplate, SplittingTheShippedCombinationGivesBackTheThreeTemplates)
{
    kvr::test::TempDir dir;
    const fs::path front = k_shipped / "report_front.docx";
    const fs::path page = k_shipped / "report_page1.docx";
    const fs::path back = k_shipped / "report_back.docx";
    // The same three files serve as sources here and as skeletons for the split below, so any
    // difference found later comes from building or splitting.
    const fs::path combined = build_combined(front, page, back, dir / "Report Template.docx", "v9.9 test");

    {
        SCOPED_TRACE("the markers are whole hidden paragraphs, the version stamp is the Comments property");
        const office::ZipPackage pkg = office::ZipPackage::open(combined);
        const std::string xml = pkg.get("word/document.xml");
        for (const char* mark : {MARK_PHOTO, MARK_BACK})
            EXPECT_THAT(xml, HasSubstr(std::string("<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>") + mark +
                                       "</w:t></w:r></w:p>"));
        // The Comments property of a Word file is stored as dc:description in the core properties.
        EXPECT_THAT(pkg.get("docProps/core.xml"), HasSubstr("<dc:description>v9.9 test</dc:description>"));
        // The back template's landscape inventory is the combined template's last section.
        const auto last = xml.rfind("<w:sectPr");
        // Word keeps the last section's properties at the end of the body, so the last sectPr in
        // the text belongs to the last section.
        EXPECT_THAT(xml.substr(last), HasSubstr("w:orient=\"landscape\""));
    }
    const SplitResult s = split_combined(combined, front, page, back, dir / "_templates");
    EXPECT_EQ(s.front, dir / "_templates" / "front.docx");
    const std::pair<fs::path, fs::path> pairs[] = {{front, s.front}, {page, s.page1}, {back, s.back}};
    for (const auto& [original, split] : pairs) {
        SCOPED_TRACE(original.filename().string());
        const auto want = body_content(original);
        // An original that could not be read, or has no blocks, would leave the loop below nothing
        // to compare.
        ASSERT_FALSE(want.empty());
        const auto got = body_content(split);
        EXPECT_EQ(got.size(), want.size());
        // The size check above does not stop the test, so the loop runs to the shorter list to
        // keep both indexes valid.
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            if (got[i] == want[i])
                continue;
            // Finds the first differing character, so that the message shows the 160 characters
            // from there on and not two long blocks. Where one text is just longer, `at` equals
            // the other's size, and substr then gives an empty string.
            std::size_t at = 0;
            while (at < got[i].size() && at < want[i].size() && got[i][at] == want[i][at])
                ++at;
            ADD_FAILURE() << "block " << i << " differs at " << at << ":\n got: " << got[i].substr(at, 160)
                          << "\nwant: " << want[i].substr(at, 160);
            // One extra or missing block shifts all that follow, so only the first difference is
            // reported.
            break;
        }
        // The skeleton's own parts (header, footer, styles) are untouched.
        const office::ZipPackage a = office::ZipPackage::open(original);
        const office::ZipPackage b = office::ZipPackage::open(split);
        for (const std::string& name : a.names()) {
            // The body, its relationships and the content types are the parts that taking over
            // text and pictures may change; the rest must match byte for byte.
            if (name != "word/document.xml" && name != "word/_rels/document.xml.rels" && name != "[Content_Types].xml") {
                EXPECT_EQ(b.find(name) ? *b.find(name) : "(missing)", a.get(name)) << name;
            }
        }
        // Still a template the engine accepts, with the same variables.
        EXPECT_EQ(office::DocxTemplate::open(split).variables(), office::DocxTemplate::open(original).variables());
    }
}

// Edits the combined document's XML as a user would in Word, splits it and compares paragraph
// texts. A marker counts when it is the whole text of its paragraph, blanks aside. If it is
// deleted or has text added, what follows stays with the part before: without the photo marker the
// sheet's text lands in the front part and the sheet is empty.
TEST(CombinedTemplate, AUsersEditLandsInItsPart)
{
    kvr::test::TempDir dir;
    const fs::path f = write_docx(dir / "f.docx", p("Front one") + p("Front two"));
    const fs::path s = write_docx(dir / "s.docx", p("Sheet {{ kvr_no }}"));
    const fs::path b = write_docx(dir / "b.docx", p("Back one"));
    const fs::path combined = build_combined(f, s, b, dir / "c.docx");
    const std::string original = office::ZipPackage::open(combined).get("word/document.xml");
    // Starts at the text element and runs to the end of the paragraph, so a paragraph appended to
    // it becomes the next sibling, inside the sheet part.
    const std::string photo_marker = std::string("<w:t>") + MARK_PHOTO + "</w:t></w:r></w:p>";
    const std::string back_marker_para =
        std::string("<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>") + MARK_BACK + "</w:t></w:r></w:p>";
    const std::string photo_marker_para =
        std::string("<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>") + MARK_PHOTO + "</w:t></w:r></w:p>";
    // Both markers must be there before any case edits them: with a missing one, find would return
    // npos and replace would throw.
    ASSERT_THAT(original, HasSubstr(photo_marker_para));
    ASSERT_THAT(original, HasSubstr(back_marker_para));
    // Works on a fresh copy of the combined XML and changes the first match. The case that deletes
    // both markers therefore looks up the second one in the text already shortened; an offset from
    // the original would be too large.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string xml = original;
        xml.replace(xml.find(from), from.size(), to);
        return xml;
    };
    struct Case {
        const char* name;
        std::string xml;
        // Expected paragraph texts of the three parts. An empty list means that the part has no
        // paragraphs, while an empty string inside a list is a paragraph without text, such as the
        // one holding a section break.
        std::vector<std::string> front, sheet, back;
    } const cases[] = {
        {"as made", original, {"Front one", "Front two"}, {"Sheet {{ kvr_no }}"}, {"Back one"}},
        {"a paragraph typed into the sheet part",
         edited(photo_marker, photo_marker + p("Customer note")),
         {"Front one", "Front two"},
         {"Customer note", "Sheet {{ kvr_no }}"},
         {"Back one"}},
        // The section break that ended the front part is no longer the last
        // block of its group, so it stays.
        {"photo marker deleted", edited(photo_marker_para, ""),
         {"Front one", "Front two", "", "Sheet {{ kvr_no }}"}, {}, {"Back one"}},
        {"both markers deleted", edited(photo_marker_para, "").replace(
             edited(photo_marker_para, "").find(back_marker_para), back_marker_para.size(), ""),
         {"Front one", "Front two", "", "Sheet {{ kvr_no }}", "", "Back one"}, {}, {}},
        {"text typed into a marker", edited(std::string(MARK_BACK) + "</w:t>", std::string(MARK_BACK) + " x</w:t>"),
         {"Front one", "Front two"},
         {"Sheet {{ kvr_no }}", "", std::string(MARK_BACK) + " x", "Back one"},
         {}},
        {"marker with blanks around it", edited(std::string(MARK_BACK) + "</w:t>", std::string(MARK_BACK) + "  </w:t>"),
         {"Front one", "Front two"}, {"Sheet {{ kvr_no }}"}, {"Back one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case, so no edit carries over to the next.
        office::ZipPackage pkg = office::ZipPackage::open(combined);
        pkg.set("word/document.xml", c.xml);
        pkg.save(dir / "edited.docx");
        // The cases share one output folder, so the texts read below depend on the split replacing
        // the files of the case before.
        const SplitResult out = split_combined(dir / "edited.docx", f, s, b, dir / "out");
        EXPECT_EQ(body_texts(out.front), c.front);
        EXPECT_EQ(body_texts(out.page1), c.sheet);
        EXPECT_EQ(body_texts(out.back), c.back);
    }
}

// Follows four relationships through a split. The logo's bytes are already in the skeleton, so its
// picture is pointed at the existing rId4. The two charts share their bytes and become one new
// part with one relationship, and the link is carried over as external.
TEST(CombinedTemplate, PicturesReuseTheSkeletonsAndAreStoredOnce)
{
    kvr::test::TempDir dir;
    // The two pictures need different bytes, because pictures are recognised by content and not by
    // name: logo_copy.png is expected to match image1.png.
    const std::string logo = png_bytes(40, 20, Qt::blue);
    const std::string chart = png_bytes(30, 30, Qt::red);
    // The front skeleton holds the logo; the combined template's front part
    // shows the logo (under another name), one chart twice under two
    // relationships, and a web link.
    const fs::path skel = write_docx(dir / "skel.docx", p("old body"),
                                     {{"rId4", REL_IMAGE, "media/image1.png", logo}});
    // Written by hand so that its ids differ from the skeleton's rId4. An id copied over unchanged
    // would have no relationship in the output.
    const fs::path combined = write_docx(
        dir / "combined.docx",
        picture("rIdA") + picture("rIdB") + picture("rIdC") +
            "<w:p><w:hyperlink r:id=\"rIdL\"><w:r><w:t>site</w:t></w:r></w:hyperlink></w:p>" + p(MARK_PHOTO) +
            p("sheet") + p(MARK_BACK) + p("back"),
        {{"rIdA", REL_IMAGE, "media/logo_copy.png", logo},
         {"rIdB", REL_IMAGE, "media/chart.png", chart},
         {"rIdC", REL_IMAGE, "media/chart_again.png", chart},
         {"rIdL", REL_LINK, "https://example.com/?a=1&amp;b=2", ""}});
    const SplitResult s = split_combined(combined, skel, skel, skel, dir / "out");
    const office::ZipPackage out = office::ZipPackage::open(s.front);
    std::vector<std::string> media;
    for (const std::string& name : out.names())
        if (name.rfind("word/media/", 0) == 0)
            media.push_back(name);
    // logo_copy.png is missing from the list because it was matched to image1.png, and the second
    // chart because it was matched to the first.
    EXPECT_THAT(media, ElementsAre("word/media/image1.png", "word/media/kvrmerge1.png"));
    EXPECT_EQ(out.get("word/media/kvrmerge1.png"), chart);
    const std::string xml = out.get("word/document.xml");
    const std::string rels = out.get("word/_rels/document.xml.rels");
    EXPECT_THAT(xml, HasSubstr("r:embed=\"rId4\""));
    EXPECT_THAT(rels, HasSubstr("Id=\"rId4\" Type=\"" + std::string(REL_IMAGE) + "\" Target=\"media/image1.png\""));
    EXPECT_THAT(rels, HasSubstr("Target=\"media/kvrmerge1.png\""));
    // The ampersand has to come out escaped exactly once; an address unescaped or escaped twice on
    // the way would not match.
    EXPECT_THAT(rels, HasSubstr("Target=\"https://example.com/?a=1&amp;b=2\" TargetMode=\"External\""));
    // Both chart relationships became one.
    const std::regex embeds("r:embed=\"([^\"]+)\"");
    std::vector<std::string> ids;
    for (std::sregex_iterator it(xml.begin(), xml.end(), embeds), end; it != end; ++it)
        ids.push_back((*it)[1]);
    // Three pictures in document order: the logo, then the chart twice. The count is asserted
    // because the next two lines index into the list.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[1]);
    // The sheet part references no picture: nothing was added to its skeleton.
    EXPECT_FALSE(office::ZipPackage::open(s.page1).contains("word/media/kvrmerge1.png"));
}

// The error quotes the file's name without its folder. The call is wrapped in a lambda because
// ThrowsMessage has to run it itself to catch the exception.
TEST(CombinedTemplate, ADocumentThatIsNotWordIsRefusedByName)
{
    kvr::test::TempDir dir;
    kvr::test::write_file(dir / "Report Template.docx", "saved as plain text by mistake");
    const fs::path skel = write_docx(dir / "skel.docx", p("x"));
    EXPECT_THAT([&] { split_combined(dir / "Report Template.docx", skel, skel, skel, dir / "out"); },
                ThrowsMessage<UserError>(HasSubstr("'Report Template.docx' is not a Word document")));
}

// ------------------------------------------------------------ lookup

TEST(TemplateLookup, UserFolderThenTemplatesThenProgramFolder)
{
    kvr::test::TempDir dir;
    const fs::path prog = dir.path();
    fs::create_directories(prog / TEMPLATE_DIR_NAME);
    fs::create_directories(prog / "Templates");
    // a.docx lies in three folders, b.docx in two, c.docx in one and d.docx in none, so each
    // lookup below shows the next step of the search order.
    for (const fs::path& f : {prog / TEMPLATE_DIR_NAME / "a.docx", prog / "Templates" / "a.docx", prog / "a.docx",
                              prog / "Templates" / "b.docx", prog / "b.docx", prog / "c.docx"})
        kvr::test::write_file(f, "x");
    EXPECT_EQ(_find_template(prog, "a.docx"), prog / TEMPLATE_DIR_NAME / "a.docx");
    EXPECT_EQ(_find_template(prog, "b.docx"), prog / "Templates" / "b.docx");
    EXPECT_EQ(_find_template(prog, "c.docx"), prog / "c.docx");
    // A file found nowhere still gives a path in the program folder, which lets the error for a
    // missing template name a place.
    EXPECT_EQ(_find_template(prog, "d.docx"), prog / "d.docx");

    // Skeletons: the resource folder, else the program folder.
    EXPECT_EQ(locate_templates(prog).skel_page1, prog / "report_page1.docx");
    // The folder is created empty, yet the answer changes: for skeletons the folder's existence
    // decides, not that of the file.
    fs::create_directories(prog / RESOURCE_DIR_NAME);
    EXPECT_EQ(locate_templates(prog).skel_page1, prog / RESOURCE_DIR_NAME / "report_page1.docx");
}

// locate_templates returns paths without complaint and require_templates checks them. Here the
// page and back templates are both absent, and the page template is the one named. The message
// also gives the user's template folder, although it does not exist here.
TEST(TemplateLookup, AMissingTemplateSaysWhichAndWhere)
{
    kvr::test::TempDir dir;
    const fs::path prog = dir.path();
    kvr::test::write_file(prog / "report_front.docx", "x");
    const TemplateFiles files = locate_templates(prog);
    EXPECT_THAT([&] { require_templates(files); },
                ThrowsMessage<UserError>(AllOf(
                    HasSubstr("Missing template: " + (prog / "report_page1.docx").string() + "\nNeed 'Report "
                              "Template.docx' (or report_front.docx, report_page1.docx and report_back.docx) next "
                              "to the app.\nRestore the missing file from a backup"),
                    HasSubstr((prog / TEMPLATE_DIR_NAME).string()))));
    // The shipped installation is complete.
    EXPECT_NO_THROW(require_templates(locate_templates(k_shipped.parent_path())));
    EXPECT_TRUE(locate_templates(k_shipped.parent_path()).combined_usable());
}

// Three outcomes: a usable combined template is split into the work folder; with a skeleton
// missing, the separate templates are used and a note is logged; an unreadable combined template
// throws UserError. The cases work on copies of `shipped`, so each changes a single path.
TEST(ResolveBuildTemplates, CombinedWhenUsableSeparateWithoutSkeletonsAndABrokenOneStops)
{
    kvr::test::TempDir dir;
    const TemplateFiles shipped = locate_templates(k_shipped.parent_path());
    std::vector<std::string> log;
    const LogFn keep = [&](const std::string& line) { log.push_back(line); };

    const ResolvedTemplates r = _resolve_build_templates(shipped, dir / "work1", keep);
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(r.combined);
    EXPECT_EQ(*r.combined, shipped.combined);
    EXPECT_EQ(r.front, dir / "work1" / "_templates" / "front.docx");  // current templates need no repair
    EXPECT_EQ(r.page1, dir / "work1" / "_templates" / "page1.docx");
    EXPECT_TRUE(fs::exists(r.back));

    TemplateFiles no_skeleton = shipped;
    // A path to a file that does not exist is enough to make the combined template unusable. The
    // separate back template is another field and stays in place.
    no_skeleton.skel_back = dir / "missing.docx";
    const ResolvedTemplates s = _resolve_build_templates(no_skeleton, dir / "work2", keep);
    EXPECT_THAT(log, ElementsAre("Note: combined template found but skeletons are missing; using the separate "
                                 "templates instead."));
    EXPECT_FALSE(s.combined);
    EXPECT_EQ(s.front, shipped.front);
    EXPECT_EQ(s.page1, shipped.page1);

    // The note from the case above has to go, because the last check expects an empty log.
    log.clear();
    TemplateFiles broken = shipped;
    broken.combined = dir / "Report Template.docx";
    kvr::test::write_file(broken.combined, "not a zip");
    // The user's edits live in the combined template: one that cannot be
    // read stops the build instead of leaving them out unnoticed.
    std::string message;
    // The exception is caught by hand so that two checks can look at one message. If nothing is
    // thrown, the message stays empty and both checks fail.
    try {
        _resolve_build_templates(broken, dir / "work3", keep);
    } catch (const kvr::UserError& e) {
        message = e.what();
    }
    EXPECT_THAT(message, HasSubstr("Your report template Report Template.docx can't be used ('Report "
                                   "Template.docx' is not a Word document"));
    EXPECT_THAT(message, HasSubstr("It is in " + dir.path().string()));
    EXPECT_TRUE(log.empty());
}

// ------------------------------------------------------------ sign-off

TEST(CoverSigner, CoverLetterAndConclusionAreSignedByTheReportAuthor)
{
    kvr::test::TempDir dir;
    // Any log line fails the test, so both the repairs and the templates left alone have to pass
    // without a note.
    const LogFn fail_on_log = [](const std::string& line) { ADD_FAILURE() << "unexpected log: " << line; };
    const std::string cell = "<w:tbl><w:tr><w:tc>" + p("{{ creator_name }}") + "</w:tc></w:tr></w:tbl>";
    const std::string runs_split = kvr::test::para({"{{ creator_", "name }}, ", "{{ creator_credentials }}"});
    // A line such as "Sincerely," or "Approved BY:" opens a window of five paragraphs in which the
    // creator's placeholders become the report author's. With "1" to "5" in between, the name is
    // the sixth and stays. A paragraph with the company placeholder closes the window early but is
    // itself still changed.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> want;  // empty: the template is used as it is
    } const cases[] = {
        {"two paragraphs after Sincerely", p("Sincerely,") + p("") + p("{{ creator_name }}"),
         {"Sincerely,", "", "{{ report_author }}"}},
        {"a table cell is never touched", p("Sincerely,") + cell, {}},
        {"a placeholder split over runs", p("Approved BY:") + runs_split,
         {"Approved BY:", "{{ report_author }}, {{ report_author_credentials }}"}},
        {"the sixth paragraph after is outside the window",
         p("Sincerely,") + p("1") + p("2") + p("3") + p("4") + p("5") + p("{{ creator_name }}"), {}},
        {"the window ends after the company line",
         p("Sincerely,") + p("{{ brand_company }} {{ creator_name }}") + p("{{ creator_name }}"),
         {"Sincerely,", "{{ brand_company }} {{ report_author }}", "{{ creator_name }}"}},
        {"lower-case sincerely starts nothing", p("sincerely,") + p("{{ creator_name }}"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path front = write_docx(dir / "front.docx", c.body);
        // The cases share one output path, so a copy left by the case before could otherwise pass
        // for this case's result.
        fs::remove(dir / "signed" / "_front_signed.docx");
        const fs::path got = _fix_cover_signer(front, dir / "signed", fail_on_log);
        // With nothing to change, the function hands back the very path it was given and not a
        // copy.
        if (c.want.empty()) {
            EXPECT_EQ(got, front);
            continue;
        }
        EXPECT_EQ(got, dir / "signed" / "_front_signed.docx");
        EXPECT_EQ(body_texts(got), c.want);
    }
    {
        SCOPED_TRACE("the repaired paragraph keeps the first run's formatting");
        const fs::path front = write_docx(
            dir / "front.docx", p("Sincerely,") +
                                    "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>{{ creator_</w:t></w:r><w:r><w:rPr><w:i/>"
                                    "</w:rPr><w:t>name }}</w:t></w:r></w:p>");
        // The placeholder is split between a bold and an italic run. The joined text goes into the
        // first run, so it comes out bold.
        const std::string xml =
            office::ZipPackage::open(_fix_cover_signer(front, dir / "signed", fail_on_log)).get("word/document.xml");
        EXPECT_THAT(xml, HasSubstr("<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">{{ report_author }}</w:t></w:r>"));
        // The emptied run renders nothing.
        EXPECT_THAT(xml, HasSubstr("<w:r><w:rPr><w:i/></w:rPr></w:r>"));
    }
    // The shipped front template is current; a file that is no Word document
    // is handed back for the build to report.
    EXPECT_EQ(_fix_cover_signer(k_shipped / "report_front.docx", dir / "signed2", fail_on_log),
              k_shipped / "report_front.docx");
    // A file that cannot be opened gives its own path back without a log line, and no output
    // folder is created for it or for the shipped template.
    kvr::test::write_file(dir / "junk.docx", "junk");
    EXPECT_EQ(_fix_cover_signer(dir / "junk.docx", dir / "signed2", fail_on_log), dir / "junk.docx");
    EXPECT_FALSE(fs::exists(dir / "signed2"));
    {
        SCOPED_TRACE("a signed copy that cannot be written is noted");
        const fs::path front = write_docx(dir / "front.docx", p("Sincerely,") + p("{{ creator_name }}"));
        // A plain file stands where a folder is needed, so creating "signed" beneath it fails
        // whatever rights the user has. The function then returns the original template and logs a
        // note.
        kvr::test::write_file(dir / "a_file", "");
        std::string log;
        EXPECT_EQ(_fix_cover_signer(front, dir / "a_file" / "signed", [&](const std::string& l) { log += l; }), front);
        // The note is checked in two halves because the reason between the brackets varies.
        EXPECT_THAT(log, HasSubstr("Note: the cover letter and conclusion are signed by the thermographer, not the "
                                   "report author ("));
        EXPECT_THAT(log, HasSubstr("); check who signs them in the draft."));
    }
}

// ------------------------------------------------------------ logo

TEST(SwapMediaLogo, LogoTakesThePicturesPlaceWithoutDistortion)
{
    kvr::test::TempDir dir;
    // The picture in the document is square and the logo is three times as wide as high, so
    // stretching it to fit would show in the rows checked below.
    const fs::path docx = write_docx(dir / "sheet.docx", picture("rId4"),
                                     {{"rId4", REL_IMAGE, "media/image1.png", png_bytes(600, 600, Qt::gray)}});
    QImage logo(300, 100, QImage::Format_ARGB32);
    logo.fill(QColor(200, 30, 30));
    ASSERT_TRUE(logo.save(QString::fromStdString((dir / "logo.png").string())));

    // The whole file is kept to show that a missing logo file, a part that does not exist and an
    // empty logo path each return false and leave the document's bytes as they were.
    const std::string before = kvr::test::read_file(docx);
    EXPECT_FALSE(_swap_media_logo(docx, "word/media/image1.png", dir / "none.png"));
    EXPECT_FALSE(_swap_media_logo(docx, "word/media/image9.png", dir / "logo.png"));
    EXPECT_FALSE(_swap_media_logo(docx, "word/media/image1.png", {}));
    EXPECT_EQ(kvr::test::read_file(docx), before);

    ASSERT_TRUE(_swap_media_logo(docx, "word/media/image1.png", dir / "logo.png"));
    const std::string png = office::ZipPackage::open(docx).get("word/media/image1.png");
    const QImage got = QImage::fromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()));
    // The replacement keeps the old picture's pixel size. This is asserted because the pixels read
    // below would otherwise lie outside the image.
    ASSERT_EQ(got.size(), QSize(600, 600));
    // Enlarged to 600 x 200 and centred: 200 transparent rows above and below.
    struct Probe {
        // Rows in pairs on both sides of the logo's edges, 199 and 200 above, 399 and 400 below,
        // so a shift of one row is noticed. They are read in the middle column.
        int y;
        int alpha;
    } const probes[] = {{0, 0}, {199, 0}, {200, 255}, {300, 255}, {399, 255}, {400, 0}, {599, 0}};
    for (const Probe& pr : probes)
        EXPECT_EQ(qAlpha(got.pixel(300, pr.y)), pr.alpha) << "row " << pr.y;
    // The colour is read a few pixels in from the edge. Columns 0 and 599 must be opaque, because
    // a logo enlarged by 2 fills the full width and leaves no margin at the sides.
    EXPECT_EQ(qRed(got.pixel(5, 300)), 200);
    EXPECT_EQ(qAlpha(got.pixel(0, 300)), 255);
    EXPECT_EQ(qAlpha(got.pixel(599, 300)), 255);
}

}  // namespace
}  // namespace kvr::report
