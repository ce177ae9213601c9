/*
 * Fills in Word templates that carry {{ }} and {% %} tags in their text. Opening a template
 * compiles the document body, headers and footers: Compiler joins tags that Word split over runs
 * and turns the XML into literal text and tags, and build_tree() nests these into nodes. Rendering
 * copies the package, and a Renderer walks the nodes with the context's values, writes each part
 * back and adds the pictures it needs. Broken tags surface as TemplateError, unusable files as
 * UserError, and _render_or_explain() turns the first into the second.
 */
#include "office/docx_template.h"

#include <climits>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include "base/user_error.h"
#include "office/ooxml.h"
#include "office/xml_guard.h"
#include "office/template_eval.h"

namespace kvr::office {

namespace internal {

// One piece of a compiled part; kind decides which of the other fields mean anything. Blocks hold
// their contents by value, so the root vector owns the whole tree, and rendering only reads it.
struct Node {
    enum class Kind { Text, Print, If, For };
    Kind kind = Kind::Text;
    std::string text;        // Text: literal XML
    ExprPtr expr;            // Print: the value; For: the list
    bool in_run = false;     // Print: the tag sits in a run's w:t, so markup can be spliced in
    std::string rpr;         // Print: the run properties of that run
    std::vector<std::pair<ExprPtr, std::vector<Node>>> branches;  // If; a null condition is the else
    std::string var;         // For
    std::vector<Node> body;  // For
};

struct CompiledPart {
    std::string name;
    std::vector<Node> nodes;
    // Only such parts can lose whole rows or paragraphs, so only they go through
    // repair_structure() after rendering.
    bool removes_blocks = false;  // has {%p %} or {%tr %} tags
};

}  // namespace internal

namespace {

using internal::CompiledPart;
using internal::Node;

using ooxml::is_w;
using ooxml::W_NS;
constexpr const char* REL_IMAGE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
// Written by hand because libxml2 does not keep the declaration as a node, so emit() never meets
// it.
constexpr const char* XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

// ---------------------------------------------------------------- escaping

// Appends `s` escaped for XML text. Characters XML 1.0 forbids (control
// characters pasted from other programs) are dropped and invalid UTF-8 bytes
// become U+FFFD, since either would make Word refuse the whole document.
void append_escaped(std::string& out, std::string_view s, bool attribute = false)
{
    // The loop has no step of its own: each branch moves i past what it consumed, one byte for
    // ASCII or a bad byte, the whole sequence for a good one.
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            // In an attribute a raw line feed or tab would be read back as a space, so there these
            // characters are written as references.
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            case '\r': out += attribute ? "&#13;" : "\r"; break;
            default:
                if (c >= 0x20)
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The sequence length follows from the lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
        // 4. A stray continuation byte, or 0xC0 and 0xC1, which could only start an overlong form,
        // gives 0.
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            // The bytes E2 82 AC give 0x2000, 0x80 and 0x2C, together U+20AC. The test after it
            // turns away overlong forms, surrogates and the two noncharacters that XML forbids.
            const unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            ok = cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
        } else if (ok && len == 4) {
            // The first two bytes settle the range, as the low 12 bits cannot carry a value across
            // either limit. F4 90 gives 0x110000, which is too high; F0 8F gives 0xF000, which is
            // overlong.
            const unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so a good character right after a broken one is still
            // found.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
}

// A value's text inside an open <w:t>: line feeds become line breaks and
// tabs become tab stops, as typed in Word.
void append_run_text(std::string& out, std::string_view s)
{
    size_t start = 0;
    // Runs one step past the end so that the last piece is written by the same code as the others.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '\n' && s[i] != '\r' && s[i] != '\t')
            continue;
        append_escaped(out, s.substr(start, i - start));
        if (i < s.size()) {
            if (s[i] == '\t')
                out += "</w:t><w:tab/><w:t xml:space=\"preserve\">";
            else {
                // A carriage return with its line feed makes one break, not two. For "a\r\nb" the
                // output is a, one break, b.
                if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                    ++i;
                out += "</w:t><w:br/><w:t xml:space=\"preserve\">";
            }
        }
        start = i + 1;
    }
}

// ---------------------------------------------------------------- libxml2 helpers

std::string qualified_name(const xmlChar* name, xmlNsPtr ns)
{
    // The prefix is kept as the document wrote it, since the declarations are also written out
    // with their own prefixes.
    std::string q;
    if (ns && ns->prefix) {
        q = reinterpret_cast<const char*>(ns->prefix);
        q += ':';
    }
    q += reinterpret_cast<const char*>(name);
    return q;
}

// Joins the element's direct text and CDATA children; text in nested elements is left out.
std::string text_of(xmlNodePtr element)
{
    std::string s;
    for (xmlNodePtr c = element->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            s += reinterpret_cast<const char*>(c->content);
    return s;
}

void set_text(xmlNodePtr element, const std::string& text)
{
    if (text.size() > static_cast<size_t>(INT_MAX))  // libxml2 takes int sizes
        throw std::length_error("a text of the document is over 2 GiB long");
    // Emptied first and then filled with the Add call, because xmlNodeSetContent() expects escaped
    // content while the Add call takes the text literally, so an ampersand survives.
    xmlNodeSetContent(element, nullptr);
    xmlNodeAddContentLen(element, reinterpret_cast<const xmlChar*>(text.data()),
                         static_cast<int>(text.size()));
}

using DocPtr = ooxml::XmlDoc;

// ---------------------------------------------------------------- finding tags

struct FoundTag {
    size_t begin, end;  // byte range in the paragraph text, delimiters included
};

// Up to 40 bytes of the text from the given place, for error messages, with an ellipsis when more
// follows.
std::string snippet(std::string_view text, size_t from)
{
    std::string s(text.substr(from, 40));
    if (from + 40 < text.size())
        s += "…";
    return s;
}

// Tags in the joined text of one paragraph. A tag left open, or a closing
// "}}" / "%}" with no opening, means the user broke a tag while editing.
std::vector<FoundTag> find_tags(std::string_view text)
{
    std::vector<FoundTag> tags;
    size_t i = 0;
    while (i + 1 < text.size()) {
        const char a = text[i], b = text[i + 1];
        if (a == '{' && (b == '{' || b == '%')) {
            const std::string_view closer = b == '{' ? "}}" : "%}";
            // The first matching closer ends the tag, and the scan goes on behind it, so braces
            // inside a tag are not looked at again. In "a {{ b }} c" the tag starts at 2, its
            // closer is found at 7 and the range is 2 to 9.
            const size_t end = text.find(closer, i + 2);
            if (end == std::string_view::npos)
                throw TemplateError("the tag '" + snippet(text, i) + "' is not closed (its '" +
                                    std::string(closer) + "' is missing)");
            tags.push_back({i, end + 2});
            i = end + 2;
        } else if ((a == '}' && b == '}') || (a == '%' && b == '}')) {
            // The message shows up to 30 bytes of what stands before the stray closer, so the user
            // can find the place in Word.
            const size_t from = i >= 30 ? i - 30 : 0;
            throw TemplateError("'" + std::string(text.substr(i, 2)) + "' has no matching '" +
                                (a == '}' ? "{{" : "{%") + "' in the text '" +
                                std::string(text.substr(from, i + 2 - from)) + "'");
        } else {
            // A single brace or percent sign is ordinary text.
            ++i;
        }
    }
    return tags;
}

// ---------------------------------------------------------------- compiling

struct RawToken {
    // Separates the two uses of the struct: literal tokens fill only text, tag tokens fill the
    // fields below it.
    bool is_tag = false;
    std::string text;  // literal XML
    Tag tag;
    std::string chain;  // element path of the tag's place, to check pairs
    bool in_run = false;
    std::string rpr;
};

// Turns one parsed part into a flat list of literal text and tags. join_paragraph() first edits
// the tree and records where tags sit in m_hoisted and m_tagged; emit() then writes the tree out
// and looks these records up.
class Compiler {
public:
    explicit Compiler(xmlDocPtr doc) : m_doc(doc) {}

    // Meant for one call per object: it moves the tokens out, and emit() moves the hoisted tags
    // into them.
    std::vector<RawToken> run()
    {
        std::vector<xmlNodePtr> paragraphs;
        // The paragraphs are gathered before the first one is edited, and all are joined before
        // anything is written, because emit() needs the complete records of tags.
        collect_paragraphs(xmlDocGetRootElement(m_doc), paragraphs);
        for (xmlNodePtr p : paragraphs)
            join_paragraph(p);
        m_out += XML_DECL;
        for (xmlNodePtr n = m_doc->children; n; n = n->next)
            emit(n, true);
        flush();
        return std::move(m_tokens);
    }

    // The document as XML text, without tag processing.
    static std::string serialize_document(xmlDocPtr doc)
    {
        // A fresh compiler has no tag records, so braces in the text come out as plain text, with
        // the same escaping that run() uses.
        Compiler c(doc);
        c.m_out += XML_DECL;
        for (xmlNodePtr n = doc->children; n; n = n->next)
            c.emit(n, false);
        return std::move(c.m_out);
    }

    // Whether run() found {%p %} or {%tr %} tags.
    bool hoisted_any() const { return !m_hoisted.empty(); }

private:
    static void collect_paragraphs(xmlNodePtr n, std::vector<xmlNodePtr>& out)
    {
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            if (is_w(n, "p"))
                out.push_back(n);
            // Goes on below a paragraph too, because a text box inside it holds paragraphs of its
            // own.
            collect_paragraphs(n->children, out);
        }
    }

    // The w:t elements of a paragraph, leaving out those of paragraphs nested
    // in it (text boxes), which are paragraphs of their own.
    static void collect_texts(xmlNodePtr n, std::vector<xmlNodePtr>& out)
    {
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE || is_w(n, "p"))
                continue;
            if (is_w(n, "t"))
                out.push_back(n);
            else
                collect_texts(n->children, out);
        }
    }

    // Moves every tag whole into the w:t where it starts, so that a tag Word
    // split over several runs reads as one, in the formatting of its first run.
    void join_paragraph(xmlNodePtr p)
    {
        std::vector<xmlNodePtr> ts;
        collect_texts(p->children, ts);
        if (ts.empty())
            return;
        std::string joined;
        std::vector<size_t> starts;
        std::vector<std::string> texts;
        for (xmlNodePtr t : ts) {
            starts.push_back(joined.size());
            texts.push_back(text_of(t));
            joined += texts.back();
        }
        // Text without any brace cannot hold a tag or a stray closer, which spares most paragraphs
        // the work below.
        if (joined.find_first_of("{}") == std::string::npos)
            return;
        const std::vector<FoundTag> tags = find_tags(joined);
        if (tags.empty())
            return;

        // Gives the last w:t that starts at or before pos. Empty elements share their start with
        // the next one: with starts 0, 3, 3 position 3 gives index 2, the element that really
        // holds the character.
        auto node_at = [&](size_t pos) {
            return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
        };
        // Notes for each byte of the joined text which w:t it will end up in, at first the one it
        // came from.
        std::vector<size_t> owner(joined.size());
        for (size_t k = 0; k < ts.size(); ++k) {
            const size_t end = k + 1 < ts.size() ? starts[k + 1] : joined.size();
            std::fill(owner.begin() + starts[k], owner.begin() + end, k);
        }
        for (const FoundTag& tag : tags) {
            const size_t k = node_at(tag.begin);
            // The whole tag goes to the element where it begins. The texts "a {", "{x}" and "} b"
            // join to "a {{x}} b" with the tag at 2 to 7, and become "a {{x}}", an empty text and
            // " b".
            std::fill(owner.begin() + tag.begin, owner.begin() + tag.end, k);
            Tag parsed = parse_tag(std::string_view(joined).substr(tag.begin, tag.end - tag.begin));
            if (parsed.level != TagLevel::Inline) {
                // A row or paragraph tag climbs to the nearest enclosing w:tr or w:p. A paragraph
                // is always found, since the text was collected below one; a row may be missing,
                // and then the tag is an error.
                xmlNodePtr holder = ts[k]->parent;
                const char* want = parsed.level == TagLevel::Row ? "tr" : "p";
                while (holder && !is_w(holder, want))
                    holder = holder->parent;
                if (!holder)
                    throw TemplateError("the tag '" + parsed.source + "' is not inside a table row");
                // Several such tags in one row or paragraph queue up in reading order. Everything
                // else in that row or paragraph disappears, because emit() writes the tags in its
                // place.
                m_hoisted[holder].push_back(std::move(parsed));
            } else if (m_tagged.insert(ts[k]).second) {
                // Done even when the text itself stays as it is: a value filled in later may begin
                // or end with spaces, which Word would otherwise drop.
                xmlNodeSetSpacePreserve(ts[k], 1);
            }
        }
        std::vector<std::string> fresh(ts.size());
        for (size_t i = 0; i < joined.size(); ++i)
            fresh[owner[i]] += joined[i];
        for (size_t k = 0; k < ts.size(); ++k) {
            // Elements whose text did not change are left alone, so their spacing attribute stays
            // as Word wrote it.
            if (fresh[k] != texts[k]) {
                set_text(ts[k], fresh[k]);
                xmlNodeSetSpacePreserve(ts[k], 1);
            }
        }
    }

    void flush()
    {
        // Turns the literal XML gathered so far into a token. An empty buffer adds none, so two
        // adjoining tags have no text token between them.
        if (!m_out.empty()) {
            RawToken t;
            t.text = std::move(m_out);
            m_tokens.push_back(std::move(t));
            m_out.clear();
        }
    }

    std::string chain_text() const
    {
        std::string s;
        for (const auto& c : m_chain) {
            s += '/';
            s += c;
        }
        return s;
    }

    void emit_tag(Tag tag, bool in_run, std::string rpr)
    {
        // The text before the tag has to become a token first, or it would end up behind the tag.
        flush();
        RawToken t;
        t.is_tag = true;
        t.tag = std::move(tag);
        // Taken from the elements open at this moment. For a row or paragraph tag that excludes
        // the row or paragraph itself, as emit() has not entered it yet.
        t.chain = chain_text();
        t.in_run = in_run;
        t.rpr = std::move(rpr);
        m_tokens.push_back(std::move(t));
    }

    static void serialize_plain(xmlNodePtr n, std::string& out)
    {
        // A separate compiler keeps this text out of the caller's buffer and leaves its element
        // path untouched.
        Compiler c(n->doc);
        c.emit(n, false);
        out += c.m_out;
    }

    void emit(xmlNodePtr n, bool with_tags)
    {
        switch (n->type) {
        case XML_ELEMENT_NODE:
            break;
        case XML_TEXT_NODE:
            // The parser has resolved entities, so the content is plain characters and must be
            // escaped again. CDATA is written the same way, as normal text.
            if (n->content)
                append_escaped(m_out, reinterpret_cast<const char*>(n->content));
            return;
        case XML_CDATA_SECTION_NODE:
            if (n->content)
                append_escaped(m_out, reinterpret_cast<const char*>(n->content));
            return;
        case XML_COMMENT_NODE:
            m_out += "<!--";
            if (n->content)
                m_out += reinterpret_cast<const char*>(n->content);
            m_out += "-->";
            return;
        case XML_PI_NODE:
            m_out += "<?";
            m_out += reinterpret_cast<const char*>(n->name);
            if (n->content && *n->content) {
                m_out += ' ';
                m_out += reinterpret_cast<const char*>(n->content);
            }
            m_out += "?>";
            return;
        // Other node kinds, such as a document type declaration, are left out of the output.
        default:
            return;
        }

        if (with_tags) {
            // Looked up before the opening tag is written, so that nothing of the replaced element
            // reaches the output.
            auto h = m_hoisted.find(n);
            if (h != m_hoisted.end()) {
                // A {%tr %} or {%p %} tag stands for its whole row or paragraph.
                for (Tag& tag : h->second)
                    emit_tag(std::move(tag), false, {});
                return;
            }
        }

        const std::string qname = qualified_name(n->name, n->ns);
        m_out += '<';
        m_out += qname;
        // nsDef lists only the namespaces declared on this very element, so each declaration is
        // written where it stood. A missing address comes out as an empty one.
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
            m_out += ns->prefix ? " xmlns:" : " xmlns";
            if (ns->prefix)
                m_out += reinterpret_cast<const char*>(ns->prefix);
            m_out += "=\"";
            append_escaped(m_out, ns->href ? reinterpret_cast<const char*>(ns->href) : "", true);
            m_out += '"';
        }
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            m_out += ' ';
            m_out += qualified_name(a->name, a->ns);
            m_out += "=\"";
            // libxml2 keeps an attribute's value as child nodes, so its pieces are written one
            // after the other.
            for (xmlNodePtr v = a->children; v; v = v->next)
                if (v->content)
                    append_escaped(m_out, reinterpret_cast<const char*>(v->content), true);
            m_out += '"';
        }
        if (!n->children) {
            m_out += "/>";
            return;
        }
        m_out += '>';
        // The name stays on the path exactly while the children are written, so a tag among them
        // records this element as open.
        m_chain.push_back(qname);
        if (with_tags && m_tagged.count(n))
            emit_tagged_text(n);
        else
            for (xmlNodePtr c = n->children; c; c = c->next)
                emit(c, with_tags);
        m_chain.pop_back();
        m_out += "</";
        m_out += qname;
        m_out += '>';
    }

    // Writes a w:t that holds inline tags: the text around them as literal XML, each tag as a
    // token. The tags are whole here, so the text can be searched and parsed again on its own.
    void emit_tagged_text(xmlNodePtr t)
    {
        const std::string text = text_of(t);
        // Pictures and rich text have to close the surrounding run, which works only if the text
        // sits directly in one. The run's properties go along so the run can be reopened with the
        // same look.
        const bool in_run = is_w(t->parent, "r");
        std::string rpr;
        if (in_run)
            for (xmlNodePtr c = t->parent->children; c; c = c->next)
                if (is_w(c, "rPr"))
                    serialize_plain(c, rpr);
        size_t pos = 0;
        for (const FoundTag& ft : find_tags(text)) {
            append_escaped(m_out, std::string_view(text).substr(pos, ft.begin - pos));
            emit_tag(parse_tag(std::string_view(text).substr(ft.begin, ft.end - ft.begin)), in_run, rpr);
            pos = ft.end;
        }
        append_escaped(m_out, std::string_view(text).substr(pos));
    }

    xmlDocPtr m_doc;
    // Literal XML since the last flush.
    std::string m_out;
    std::vector<RawToken> m_tokens;
    std::vector<std::string> m_chain;
    // Rows and paragraphs to be replaced, each with the tags that take its place.
    std::unordered_map<xmlNodePtr, std::vector<Tag>> m_hoisted;
    // The w:t elements with inline tags; emit() hands only these to emit_tagged_text().
    std::set<xmlNodePtr> m_tagged;
};

// The closing tag the user should add, for error messages: a row loop gives "{%tr endfor %}", an
// inline condition "{% endif %}".
std::string closer_for(const Tag& t)
{
    const char* lvl = t.level == TagLevel::Row ? "tr " : t.level == TagLevel::Paragraph ? "p " : " ";
    return std::string("{%") + lvl + (t.kind == TagKind::For ? "endfor" : "endif") + " %}";
}

// Builds the tree of one part and checks that every block is closed and that
// its opening and closing tags stand at the same place of the document
// structure (a block that opens in one table cell and closes in another, or
// inside a table and outside it, would cut the XML apart).
std::vector<Node> build_tree(std::vector<RawToken> tokens)
{
    // A block that is still open: its unfinished node, the opening tag for messages, the opener's
    // place and whether its else has come.
    struct Frame {
        Node node;
        Tag opener;
        std::string chain;
        bool seen_else = false;
    };
    std::vector<Node> root;
    std::vector<Frame> stack;
    // The list that new nodes go into: the loop body or latest branch of the innermost open block,
    // or the root. It is asked for anew each time because pushing or popping the stack invalidates
    // the reference.
    auto body = [&]() -> std::vector<Node>& {
        if (stack.empty())
            return root;
        Node& n = stack.back().node;
        return n.kind == Node::Kind::For ? n.body : n.branches.back().second;
    };
    auto check_place = [&](const Frame& f, const RawToken& t) {
        // With equal paths, every element closed between the two tags is opened again under the
        // same name. The text between them can therefore be left out or repeated and the XML still
        // nests properly.
        if (f.chain != t.chain)
            throw TemplateError("'" + f.opener.source + "' and '" + t.tag.source +
                                "' are in different places of the document (for example one in a table "
                                "cell and the other outside it); a block must open and close in the same "
                                "paragraph, table cell or table");
    };

    for (RawToken& t : tokens) {
        if (!t.is_tag) {
            std::vector<Node>& b = body();
            if (!b.empty() && b.back().kind == Node::Kind::Text)
                b.back().text += t.text;
            else {
                Node n;
                n.text = std::move(t.text);
                b.push_back(std::move(n));
            }
            continue;
        }
        const Tag& tag = t.tag;
        switch (tag.kind) {
        // Both kinds make the same node; print() decides by the type of the value what is written.
        case TagKind::Print:
        case TagKind::Rich: {
            Node n;
            n.kind = Node::Kind::Print;
            n.expr = tag.expr;
            n.in_run = t.in_run;
            n.rpr = std::move(t.rpr);
            body().push_back(std::move(n));
            break;
        }
        case TagKind::If:
        case TagKind::For: {
            Frame f;
            f.opener = tag;
            f.chain = t.chain;
            if (tag.kind == TagKind::If) {
                f.node.kind = Node::Kind::If;
                f.node.branches.emplace_back(tag.expr, std::vector<Node>{});
            } else {
                f.node.kind = Node::Kind::For;
                f.node.expr = tag.expr;
                f.node.var = tag.loop_var;
            }
            stack.push_back(std::move(f));
            break;
        }
        case TagKind::Elif:
        case TagKind::Else: {
            // Only the innermost open block counts, so an else inside a loop does not reach the
            // condition around that loop.
            if (stack.empty() || stack.back().node.kind != Node::Kind::If)
                throw TemplateError("'" + tag.source + "' has no '{% if %}' before it" +
                                    (stack.empty() ? std::string()
                                                   : " (the open block is '" + stack.back().opener.source + "')"));
            Frame& f = stack.back();
            if (f.seen_else)
                throw TemplateError("'" + tag.source + "' comes after the '{% else %}' of '" +
                                    f.opener.source + "'");
            // Each branch is cut at this tag, so an elif or else has to stand at the same place as
            // the opener, just like the closing tag.
            check_place(f, t);
            f.seen_else = tag.kind == TagKind::Else;
            // A null condition marks the else branch, which render_nodes() takes without
            // evaluating anything.
            f.node.branches.emplace_back(tag.kind == TagKind::Elif ? tag.expr : ExprPtr(), std::vector<Node>{});
            break;
        }
        case TagKind::EndIf:
        case TagKind::EndFor: {
            const bool is_if = tag.kind == TagKind::EndIf;
            if (stack.empty())
                throw TemplateError("'" + tag.source + "' has no matching '" +
                                    (is_if ? "{% if %}" : "{% for %}") + "' before it");
            Frame& f = stack.back();
            // Blocks must close from the inside out; the message names the closer that is due
            // first.
            if ((f.node.kind == Node::Kind::If) != is_if)
                throw TemplateError("'" + tag.source + "' was found where '" + f.opener.source +
                                    "' needs its '" + closer_for(f.opener) + "' first");
            check_place(f, t);
            // Moved out before the pop, which destroys the frame that f refers to. After the pop
            // body() is the list of the enclosing block.
            Node done = std::move(f.node);
            stack.pop_back();
            body().push_back(std::move(done));
            break;
        }
        }
    }
    // With several blocks left open the message names the innermost one.
    if (!stack.empty())
        throw TemplateError("'" + stack.back().opener.source + "' is never closed (its '" +
                            closer_for(stack.back().opener) + "' is missing)");
    return root;
}

std::once_flag g_xml_init;

std::shared_ptr<const CompiledPart> compile_part(const std::string& name, const std::string& xml,
                                                 const std::string& template_name)
{
    // libxml2 wants its global set-up done once before several threads use it, and templates may
    // be compiled on more than one.
    std::call_once(g_xml_init, [] { xmlInitParser(); });
    xml_guard::Problem problem;
    DocPtr doc(xml_guard::parse(xml, name, true, problem));
    if (!doc) {
        // A malformed part calls for a backup. For other faults, saving the document again in Word
        // is offered as well.
        if (problem.fault == xml_guard::Fault::malformed)
            throw UserError("The Word template '" + template_name + "' is damaged: its part " + name + " " +
                            problem.describe() + ". Restore the template from a backup.");
        throw UserError("The Word template '" + template_name + "' cannot be used: its part " + name + " " +
                        problem.describe() + ". Restore the template from a backup, or open it in Word and save "
                        "it again as .docx.");
    }
    auto part = std::make_shared<CompiledPart>();
    part->name = name;
    Compiler compiler(doc.get());
    part->nodes = build_tree(compiler.run());
    // Asked after run() has filled the records. Their entries remain even though the tags
    // themselves were moved into the tokens.
    part->removes_blocks = compiler.hoisted_any();
    return part;
}

// ---------------------------------------------------------------- pictures

std::uint32_t be32(const std::string& b, size_t i)
{
    // Each byte is made unsigned before the shift; a plain char may be signed, and 0xFF would then
    // fill the upper bits. The caller has to make sure that four bytes are there from i on.
    return (std::uint32_t(static_cast<unsigned char>(b[i])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[i + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[i + 2])) << 8) | static_cast<unsigned char>(b[i + 3]);
}
unsigned be16(const std::string& b, size_t i)
{
    return (unsigned(static_cast<unsigned char>(b[i])) << 8) | static_cast<unsigned char>(b[i + 1]);
}
unsigned le16(const std::string& b, size_t i)
{
    return (unsigned(static_cast<unsigned char>(b[i + 1])) << 8) | static_cast<unsigned char>(b[i]);
}

// Goes by the leading bytes, not by the file's name, so a misnamed picture still gets the right
// type. An empty result means a format that is not embedded.
std::string image_extension(const std::string& bytes)
{
    if (bytes.starts_with("\x89PNG"))
        return "png";
    if (bytes.starts_with("\xFF\xD8"))
        return "jpeg";
    if (bytes.starts_with("GIF8"))
        return "gif";
    if (bytes.starts_with("BM"))
        return "bmp";
    return {};
}

std::string content_type_for(const std::string& ext)
{
    return ext == "jpeg" ? "image/jpeg" : "image/" + ext;
}

// ---------------------------------------------------------------- repairs

bool has_child(xmlNodePtr n, const char* local)
{
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (is_w(c, local))
            return true;
    return false;
}

// Works from the inside out: nested content is repaired before the cell around it is checked, so a
// cell that ended in a removed table still gets its paragraph.
void repair_blocks(xmlNodePtr n, bool& changed)
{
    for (xmlNodePtr c = n ? n->children : nullptr; c;) {
        // Fetched first, as c may be freed below.
        xmlNodePtr next = c->next;
        if (is_w(c, "tbl") && !has_child(c, "tr")) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
            changed = true;
        } else if (c->type == XML_ELEMENT_NODE) {
            repair_blocks(c, changed);
        }
        c = next;
    }
    if (is_w(n, "tc")) {
        // Trailing text nodes such as white space do not count; the last element decides.
        xmlNodePtr last = n->last;
        while (last && last->type != XML_ELEMENT_NODE)
            last = last->prev;
        if (!is_w(last, "p")) {
            xmlNewChild(n, n->ns, reinterpret_cast<const xmlChar*>("p"), nullptr);
            changed = true;
        }
    }
}

// Conditions on whole rows and paragraphs can leave a table without rows or
// a table cell without a paragraph at its end; Word refuses to open either.
// Such tables are removed and such cells get an empty paragraph.
// The rows of a long table (an inventory of thousands of assets) are
// repaired one at a time, outside the tree (row_stash.h).
void repair_structure(std::string& xml)
{
    // Holds rows taken out of long tables, so that the parsed tree stays small.
    ooxml::RowStash stash;
    const std::string skeleton = ooxml::stash_rows(xml, stash);
    xml_guard::Problem problem;
    DocPtr doc(xml_guard::parse(stash.empty() ? xml : skeleton, "rendered.xml", true, problem));
    // Output that cannot be parsed is left as it was rendered.
    if (!doc)
        return;
    bool changed = false;
    repair_blocks(xmlDocGetRootElement(doc.get()), changed);
    // The stashed rows are not in the tree that was just repaired, so their cells get the same
    // treatment here. The callback's answer tells whether its row was changed.
    for (auto& group : stash.groups)
        ooxml::edit_rows(stash, group, [&](xmlNode* tr) {
            bool row_changed = false;
            if (tr)
                repair_blocks(tr, row_changed);
            changed = changed || row_changed;
            return row_changed;
        });
    // With nothing to repair the rendered text stays byte for byte, and writing the tree out again
    // is saved.
    if (changed)
        xml = ooxml::restore_rows(Compiler::serialize_document(doc.get()), stash);
}

// ---------------------------------------------------------------- rendering

class Renderer {
public:
    // Writes into the given package, which has to outlive the renderer. One renderer serves all
    // parts of a render, so pictures, drawing ids and the count of loop passes are shared;
    // finish() comes after the last part.
    explicit Renderer(ZipPackage& pkg) : m_pkg(pkg) {}

    void render_part(const CompiledPart& part, const Context& ctx)
    {
        m_part = part.name;
        // Part names come from is_template_part(), so a slash is present. For "word/header1.xml"
        // the relationships are in "word/_rels/header1.xml.rels".
        const size_t slash = m_part.rfind('/');
        m_rels_name = m_part.substr(0, slash + 1) + "_rels/" + m_part.substr(slash + 1) + ".rels";
        // Relationship ids are valid only inside one part, so what the previous part used is
        // forgotten, while m_media keeps the picture files already stored.
        m_rels.reset();
        m_part_images.clear();
        std::string out;
        out.reserve(64 * 1024);
        Scope scope(ctx);
        render_nodes(part.nodes, scope, out);
        if (part.removes_blocks)
            repair_structure(out);
        m_pkg.set(part.name, std::move(out));
        // Set only when the part received a picture; otherwise its relationships stay untouched.
        if (m_rels)
            m_pkg.set(m_rels_name, std::move(*m_rels));
    }

    // Declares the content type of each picture format used, without which Word would reject the
    // package. Without pictures nothing changes.
    void finish()
    {
        if (m_exts.empty())
            return;
        const std::string* ct = m_pkg.find("[Content_Types].xml");
        if (!ct)
            return;
        std::string types = *ct;
        // File extensions count without regard to case here, so the search runs on a lower-case
        // copy while the insertion goes into the original text.
        std::string lower = types;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t open = types.find("<Types");
        const size_t insert_at = open == std::string::npos ? std::string::npos : types.find('>', open);
        if (insert_at == std::string::npos)
            return;
        std::string add;
        // A format the template already declares is skipped, since a second entry for it would
        // make the package invalid.
        for (const std::string& ext : m_exts)
            if (lower.find("extension=\"" + ext + "\"") == std::string::npos)
                add += "<Default Extension=\"" + ext + "\" ContentType=\"" + content_type_for(ext) + "\"/>";
        if (!add.empty()) {
            types.insert(insert_at + 1, add);
            m_pkg.set("[Content_Types].xml", std::move(types));
        }
    }

private:
    void render_nodes(const std::vector<Node>& nodes, Scope& scope, std::string& out)
    {
        for (const Node& n : nodes) {
            // Checked before each node, so a runaway loop stops soon after the limit is passed
            // instead of using up the memory.
            if (out.size() > MAX_RENDERED_BYTES)
                throw TemplateError("the filled-in template would be larger than " +
                                    std::to_string(MAX_RENDERED_BYTES >> 20) +
                                    " MB (is a loop inside another loop repeating far too often?)");
            switch (n.kind) {
            case Node::Kind::Text:
                out += n.text;
                break;
            case Node::Kind::Print:
                print(n, evaluate(*n.expr, scope), out);
                break;
            case Node::Kind::If:
                for (const auto& [cond, body] : n.branches) {
                    // The first branch that holds is rendered and the rest are not even evaluated.
                    // If none holds, nothing is written.
                    if (!cond || evaluate(*cond, scope).truthy()) {
                        render_nodes(body, scope, out);
                        break;
                    }
                }
                break;
            case Node::Kind::For: {
                const Value list = evaluate(*n.expr, scope);
                // A list gives its items and a map its keys; any other value gives no passes at
                // all, so looping over it leaves the block empty.
                List items;
                if (list.is_list())
                    items = list.as_list();
                else if (list.is_map())
                    for (const auto& kv : list.as_map())
                        items.emplace_back(kv.first);
                const size_t count = items.size();
                for (size_t i = 0; i < count; ++i) {
                    // The count runs on over all loops and parts and is never reset, so nested
                    // loops add up: 1000 items inside 1000 items make 1,001,000 passes.
                    if (++m_passes > MAX_LOOP_PASSES)
                        throw TemplateError("the loops in the template would repeat more than " +
                                            std::to_string(MAX_LOOP_PASSES) + " times (is the loop '" +
                                            n.var + "' inside another loop by mistake?)");
                    // In the second of three passes index is 2, index0 is 1, first and last are
                    // false, length is 3 and revindex is 2.
                    Map loop{{"index", Value(i + 1)},      {"index0", Value(i)},
                             {"first", Value(i == 0)},      {"last", Value(i + 1 == count)},
                             {"length", Value(count)},      {"revindex", Value(count - i)}};
                    scope.push("loop", Value(std::move(loop)));
                    scope.push(n.var, items[i]);
                    render_nodes(n.body, scope, out);
                    // Two pops for the two pushes above, so that neither the loop variable nor
                    // "loop" is visible after the block.
                    scope.pop();
                    scope.pop();
                }
                break;
            }
            }
        }
    }

    // Closes the run of the tag, writes `runs` (whole w:r elements) and
    // reopens a run with the tag's formatting for the text after the tag.
    static void splice_runs(const Node& n, const std::string& runs, std::string& out)
    {
        // Runs cannot be nested in Word's markup, so the tag's own run ends here and a new one
        // begins for the text behind the tag.
        out += "</w:t></w:r>";
        out += runs;
        out += "<w:r>";
        out += n.rpr;
        out += "<w:t xml:space=\"preserve\">";
    }

    void print(const Node& n, const Value& v, std::string& out)
    {
        if (const InlineImage* img = v.as_image()) {
            // Without a surrounding run there is nothing to close and reopen, so the picture is
            // left out.
            if (!n.in_run)
                return;
            const std::string drawing = picture_markup(*img);
            // A picture that cannot be used has empty markup, and the tag then leaves no trace in
            // the document.
            if (!drawing.empty())
                splice_runs(n, "<w:r>" + n.rpr + drawing + "</w:r>", out);
            return;
        }
        if (const RichText* rt = v.as_rich()) {
            if (!n.in_run) {
                // Outside a run the formatting cannot be expressed, so only the characters are
                // kept.
                append_escaped(out, rt->plain_text());
                return;
            }
            std::string runs;
            for (const RichRun& r : rt->runs)
                runs += rich_run_markup(r);
            splice_runs(n, runs, out);
            return;
        }
        append_run_text(out, v.to_text());
    }

    static std::string rich_run_markup(const RichRun& r)
    {
        // The properties appear in the order Word's schema prescribes. They come from the rich run
        // alone; the formatting of the tag's run is not mixed in.
        std::string x = "<w:r><w:rPr>";
        if (!r.font.empty()) {
            std::string f;
            append_escaped(f, r.font, true);
            x += "<w:rFonts w:ascii=\"" + f + "\" w:hAnsi=\"" + f + "\" w:cs=\"" + f + "\"/>";
        }
        if (r.bold)
            x += "<w:b/><w:bCs/>";
        if (r.italic)
            x += "<w:i/><w:iCs/>";
        if (!r.color.empty()) {
            x += "<w:color w:val=\"";
            append_escaped(x, r.color, true);
            x += "\"/>";
        }
        // Word counts w:sz in half points, and the size is passed on unchanged, so 24 gives 12
        // point text. Zero or less leaves the size to the document.
        if (r.size > 0)
            x += "<w:sz w:val=\"" + std::to_string(r.size) + "\"/><w:szCs w:val=\"" + std::to_string(r.size) + "\"/>";
        if (!r.highlight.empty()) {
            x += "<w:highlight w:val=\"";
            append_escaped(x, r.highlight, true);
            x += "\"/>";
        }
        if (r.underline)
            x += "<w:u w:val=\"single\"/>";
        x += "</w:rPr><w:t xml:space=\"preserve\">";
        append_run_text(x, r.text);
        x += "</w:t></w:r>";
        return x;
    }

    // The media part for a picture file, added once per package.
    std::string media_for(const std::filesystem::path& path, int& w, int& h)
    {
        // A picture used many times is read and stored once per path. Failures return an empty
        // name and are not remembered, so the next use tries the file again.
        const std::string key = path.string();
        auto it = m_media.find(key);
        if (it != m_media.end()) {
            w = it->second.w;
            h = it->second.h;
            return it->second.name;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return {};
        // One read of the whole file: a character iterator over a picture of
        // a megabyte took longer than the rest of a sheet's rendering.
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        // Covers an empty file and a failed tellg(), which answers -1, as well as a read that
        // comes up short.
        if (size <= 0 || !in.read(bytes.data(), size))
            return {};
        const std::string ext = image_extension(bytes);
        const auto [pw, ph] = image_pixel_size(bytes);
        // The height is later worked out from these two numbers, so a picture without a known size
        // cannot be placed.
        if (ext.empty() || pw <= 0 || ph <= 0)
            return {};
        std::string name;
        // Counts on until the name is free, since the template may already contain media under
        // such a name.
        do
            name = "word/media/kvrimg" + std::to_string(++m_media_number) + "." + ext;
        while (m_pkg.contains(name));
        // The bytes are moved away here, so type and size have to be read from them beforehand.
        m_pkg.set(name, std::move(bytes));
        m_exts.insert(ext);
        m_media[key] = {name, pw, ph};
        w = pw;
        h = ph;
        return name;
    }

    std::string relationship_for(const std::string& media)
    {
        // A picture repeated within the part shares one relationship.
        auto it = m_part_images.find(media);
        if (it != m_part_images.end())
            return it->second;
        // The part's relationships are loaded at its first picture. They are changed in memory and
        // written back by render_part().
        if (!m_rels) {
            const std::string* existing = m_pkg.find(m_rels_name);
            m_rels = existing ? *existing
                              : std::string(XML_DECL) +
                                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                                    "relationships\"></Relationships>";
        }
        std::string& rels = *m_rels;
        // Finds the highest number among the ids of the form rId with digits and takes the next:
        // rId1, rId3 and rId12 lead to rId13. Ids of another form cannot clash with the new one.
        int max_id = 0;
        for (size_t p = rels.find("Id=\"rId"); p != std::string::npos; p = rels.find("Id=\"rId", p + 1)) {
            int v = 0;
            for (size_t q = p + 7; q < rels.size() && std::isdigit(static_cast<unsigned char>(rels[q])); ++q)
                v = v * 10 + (rels[q] - '0');
            max_id = std::max(max_id, v);
        }
        const std::string rid = "rId" + std::to_string(max_id + 1);
        // Targets are relative to the part's folder, so "word/media/kvrimg1.png" seen from
        // "word/document.xml" becomes "media/kvrimg1.png".
        const std::string target = media.substr(m_part.substr(0, m_part.rfind('/') + 1).size());
        const std::string rel = "<Relationship Id=\"" + rid + "\" Type=\"" + REL_IMAGE + "\" Target=\"" + target + "\"/>";
        const size_t close = rels.rfind("</Relationships>");
        if (close != std::string::npos) {
            rels.insert(close, rel);
        } else {
            // A relationship part written as an empty element: rewrite it whole.
            rels = std::string(XML_DECL) +
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rel +
                   "</Relationships>";
        }
        m_part_images[media] = rid;
        return rid;
    }

    std::string picture_markup(const InlineImage& img)
    {
        // Written as a negated comparison so that a width that is not a number is refused together
        // with zero and negative ones.
        if (img.path.empty() || !(img.width_mm > 0))
            return {};
        int pw = 0, ph = 0;
        const std::string media = media_for(img.path, pw, ph);
        if (media.empty())
            return {};
        const std::string rid = relationship_for(media);
        const long long cx = std::llround(img.width_mm * 36000.0);  // EMU per mm
        // Keeps the picture's proportions: 50 mm wide is 1,800,000 units, and at 800 by 600 pixels
        // the height becomes 1,350,000.
        const long long cy = std::llround(static_cast<double>(cx) * ph / pw);
        // Raised for every drawing in the whole render, so a picture repeated by a loop gets a new
        // id each time.
        const std::string id = std::to_string(++m_drawing_id);
        const std::string ext = "<wp:extent cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"/>";
        std::string name;
        append_escaped(name, img.path.filename().string(), true);
        // The drawing namespaces are declared in the markup itself, so it works in parts whose
        // root does not declare them. Only the w prefix is taken from the surrounding document.
        return "<w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\" "
               "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">" +
               ext + "<wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/><wp:docPr id=\"" + id +
               "\" name=\"Picture " + id + "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks "
               "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" noChangeAspect=\"1\"/>"
               "</wp:cNvGraphicFramePr><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
               "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
               "<pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:nvPicPr>"
               "<pic:cNvPr id=\"" + id + "\" name=\"" + name + "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>"
               "<a:blip r:embed=\"" + rid + "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/>"
               "<a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
               "<a:ext cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"/></a:xfrm>"
               "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>"
               "</wp:inline></w:drawing>";
    }

    // A stored picture: its part name and its size in pixels.
    struct Media {
        std::string name;
        int w = 0, h = 0;
    };
    ZipPackage& m_pkg;
    std::string m_part, m_rels_name;
    // Empty until the current part gets its first picture.
    std::optional<std::string> m_rels;
    std::map<std::string, std::string> m_part_images;  // media part -> relationship id in this part
    std::map<std::string, Media> m_media;              // picture file -> media part
    // Picture formats added during this render, for finish() to declare.
    std::set<std::string> m_exts;
    int m_media_number = 0;
    int m_drawing_id = 5000;  // clear of the ids Word gives the template's own drawings
    std::size_t m_passes = 0;
};

// Adds the names an expression reads, except those that an enclosing loop supplies.
void collect_names(const Expr& e, const std::vector<std::string>& bound, std::set<std::string>& out)
{
    if (e.kind == Expr::Kind::Name && std::find(bound.begin(), bound.end(), e.name) == bound.end())
        out.insert(e.name);
    for (const auto& a : e.args)
        collect_names(*a, bound, out);
}

void collect_names(const std::vector<Node>& nodes, std::vector<std::string>& bound, std::set<std::string>& out)
{
    for (const Node& n : nodes) {
        // The list of a loop is searched before the loop variable is bound, so in a loop over x
        // that also calls its variable x, the outer x is still reported.
        if (n.expr)
            collect_names(*n.expr, bound, out);
        for (const auto& [cond, body] : n.branches) {
            if (cond)
                collect_names(*cond, bound, out);
            collect_names(body, bound, out);
        }
        if (n.kind == Node::Kind::For) {
            bound.push_back(n.var);
            bound.push_back("loop");
            collect_names(n.body, bound, out);
            // Takes off the two names again, so they stay hidden only within the loop's body.
            bound.resize(bound.size() - 2);
        }
    }
}

// Accepts the body and the headers and footers directly under "word/". The search from position 5,
// just after that folder name, turns away anything in a subfolder.
bool is_template_part(const std::string& name)
{
    if (name == "word/document.xml")
        return true;
    for (const char* prefix : {"word/header", "word/footer"})
        if (name.starts_with(prefix) && name.ends_with(".xml") && name.find('/', 5) == std::string::npos)
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- public API

std::pair<int, int> image_pixel_size(const std::string& b)
{
    // A PNG holds width and height, big-endian, at bytes 16 and 20 of its leading IHDR chunk,
    // hence the minimum of 24 bytes.
    if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.compare(12, 4, "IHDR") == 0)
        return {static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20))};
    if (b.size() >= 10 && b.starts_with("GIF8"))
        return {static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8))};
    if (b.size() >= 26 && b.starts_with("BM")) {
        const auto w = static_cast<std::int32_t>(le16(b, 18) | (le16(b, 20) << 16));
        const auto h = static_cast<std::int32_t>(le16(b, 22) | (le16(b, 24) << 16));
        // A bitmap stored from top to bottom has a negative height; only the amount matters here.
        return {std::abs(w), std::abs(h)};
    }
    if (b.size() >= 4 && b.starts_with("\xFF\xD8")) {
        // Walks the JPEG's segments from behind the start marker until it meets the frame header,
        // which holds the size.
        size_t i = 2;
        while (i + 4 <= b.size()) {
            if (static_cast<unsigned char>(b[i]) != 0xFF) {
                ++i;
                continue;
            }
            const unsigned char m = static_cast<unsigned char>(b[i + 1]);
            // Extra 0xFF bytes may pad the space before a marker; the last one belongs to it.
            if (m == 0xFF) {
                ++i;
                continue;
            }
            // These markers stand alone, without a length field, so only their two bytes are
            // skipped.
            if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
                i += 2;
                continue;
            }
            const unsigned len = be16(b, i + 2);
            // 0xC4, 0xC8 and 0xCC lie in the range of the frame headers but mark other things,
            // such as Huffman tables.
            const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
            // Marker, length and one precision byte come before the height. The bytes FF C0 00 11
            // 08 02 58 03 20 give height 600 and width 800.
            if (sof && i + 9 <= b.size())
                return {static_cast<int>(be16(b, i + 7)), static_cast<int>(be16(b, i + 5))};
            // Picture data or the end follows, and no frame header was seen. A length under 2
            // cannot be right, as it counts its own two bytes.
            if (m == 0xD9 || m == 0xDA || len < 2)
                break;
            // The length does not include the marker, so a segment of length 16 takes up 18 bytes.
            i += 2 + len;
        }
    }
    // Also the answer for unknown formats and data that is cut short; media_for() refuses such a
    // picture.
    return {0, 0};
}

ZipPackage open_word_document(const std::filesystem::path& path)
{
    std::error_code ec;
    // The error code keeps exists() from throwing, so a path that cannot be examined is reported
    // as missing too.
    if (!std::filesystem::exists(path, ec))
        throw UserError("Missing template: " + path.string() + "\nThe Word template '" +
                        path.filename().string() + "' was not found in " +
                        path.parent_path().string() + ". Restore it from a backup and build again.");
    ZipPackage pkg;
    try {
        pkg = ZipPackage::open(path);
    } catch (const ZipError& e) {
        throw UserError("'" + path.filename().string() + "' is not a Word document (.docx): " + e.what() +
                        ". Open it in Word, save it as a Word Document (.docx) and build again.");
    }
    if (!pkg.contains("word/document.xml"))
        throw UserError("'" + path.filename().string() +
                        "' is not a Word document (.docx): it has no document body. Open it in Word, "
                        "save it as a Word Document (.docx) and build again.");
    return pkg;
}

DocxTemplate DocxTemplate::open(const std::filesystem::path& path)
{
    return from_package(open_word_document(path), path.filename().string());
}

DocxTemplate DocxTemplate::from_package(ZipPackage package, const std::string& name)
{
    // Checked here as well because a package can arrive without having passed through
    // open_word_document().
    if (!package.contains("word/document.xml"))
        throw UserError("'" + name + "' is not a Word document (.docx): it has no document body.");
    DocxTemplate t;
    t.m_name = name;
    for (const std::string& part : package.names()) {
        if (!is_template_part(part))
            continue;
        const std::string& xml = package.get(part);
        // Braces are rare in Word markup; a part without any holds no tag,
        // not even one split over runs.
        if (xml.find('{') == std::string::npos && xml.find('}') == std::string::npos)
            continue;
        t.m_parts.push_back(compile_part(part, xml, name));
    }
    // Moved only after the loop, whose names and texts are read from the package.
    t.m_package = std::move(package);
    return t;
}

ZipPackage DocxTemplate::render(const Context& context) const
{
    // Every render works on its own copy, so one compiled template can be rendered again and again
    // with different contexts.
    ZipPackage out = m_package;
    Renderer r(out);
    for (const auto& part : m_parts)
        r.render_part(*part, context);
    r.finish();
    return out;
}

std::vector<std::string> DocxTemplate::variables() const
{
    // The set removes duplicates and puts the names in order.
    std::set<std::string> names;
    std::vector<std::string> bound;
    for (const auto& part : m_parts)
        collect_names(part->nodes, bound, names);
    return {names.begin(), names.end()};
}

void DocxTemplate::render_to(const Context& context, const std::filesystem::path& out_path) const
{
    // The file is written only after rendering has succeeded, so a broken tag does not touch an
    // existing output.
    render(context).save(out_path);
}

std::string template_problem_message(const std::filesystem::path& template_path, const std::string& problem)
{
    const std::string name = template_path.empty() ? "the report template" : template_path.filename().string();
    return "There's a formatting problem in your report template (" + name +
           ") that is stopping the report from building.\n\nProblem: " + problem +
           "\n\nThis usually means a {{ ... }} or {% ... %} tag was accidentally changed or deleted while "
           "editing the Word template. Open it in Word (Tools \xE2\x96\xB8 Edit Templates), fix or restore that "
           "tag, then build again. Your other edits are safe.";
}

// The template is compiled from a copy and the result assigned at the end, so the caller's package
// keeps its contents when anything throws. A UserError passes through as it is.
void _render_or_explain(ZipPackage& package, const Context& context, const std::filesystem::path& template_path)
{
    const std::string name = template_path.empty() ? "the report template" : template_path.filename().string();
    try {
        package = DocxTemplate::from_package(package, name).render(context);
    } catch (const TemplateError& e) {
        // The original error stays nested inside the new one, so a caller can still reach the bare
        // problem text.
        std::throw_with_nested(UserError(template_problem_message(template_path, e.what())));
    }
}

void render_docx(const std::filesystem::path& template_path, const Context& context,
                 const std::filesystem::path& out_path)
{
    ZipPackage pkg = open_word_document(template_path);
    _render_or_explain(pkg, context, template_path);
    pkg.save(out_path);
}

}  // namespace kvr::office
