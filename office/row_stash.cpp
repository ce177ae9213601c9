/*
 * Scans document text without building a tree, cuts the rows of long tables out as strings, and
 * later edits them one by one or puts them back. stash_rows walks the markup with next_tag, tracks
 * depth on a stack of open names and leaves a numbered marker for each cut. for_each_row and
 * edit_rows reach the stashed rows through that number, parsing a row inside a temporary wrapper
 * that carries the root's namespace declarations. The RowStash ties the steps together, so
 * restore_rows needs the stash whose markers are in the text, and has to run after the edits.
 */
#include "office/row_stash.h"

#include <charconv>
#include <cstdio>
#include <random>
#include <cstring>
#include <memory>

#include "office/ooxml.h"
#include "office/xml_guard.h"

namespace kvr::office::ooxml {

namespace {

// A marker name no document holds by chance.
std::string fresh_marker(std::string_view text)
{
    // Sixteen hex digits and the terminating zero fill the 17 bytes. If the text already holds the
    // name, the loop draws another, so restore_rows cannot confuse a marker with text the document
    // had when it was cut.
    std::random_device rd;
    for (;;) {
        char token[17];
        std::snprintf(token, sizeof token, "%08x%08x", rd(), rd());
        std::string name = std::string("kvr-rows-") + token;
        if (text.find(name) == std::string_view::npos)
            return name;
    }
}

// One piece of markup as the scan below meets it.
struct Tag {
    // bad is the starting value and stays when markup is unclosed or is a document type. end is
    // then 0, so the caller must stop instead of continuing from it. other covers comments, CDATA
    // and processing instructions, whose content must not be read as tags.
    enum class Kind { start, end, empty, other, bad } kind = Kind::bad;
    std::size_t begin = 0, end = 0;  // [begin, end) of the markup
    std::string_view name;           // qualified name of an element tag
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next markup at or after `from`; false at the end of the text.
bool next_tag(std::string_view x, std::size_t from, Tag& t)
{
    const std::size_t lt = x.find('<', from);
    if (lt == std::string_view::npos)
        return false;
    t = Tag{};
    t.begin = lt;
    // Leaves t as bad when the closing text never comes. The search starts behind the opener, so
    // the dashes that open a comment cannot also close it.
    const auto skip_to = [&](std::string_view close, std::size_t at) {
        const std::size_t e = x.find(close, at);
        if (e == std::string_view::npos)
            return;
        t.kind = Tag::Kind::other;
        t.end = e + close.size();
    };
    // The order of these tests matters: comments and CDATA begin with the same two characters as a
    // document type, so the longer openers are tried first.
    if (x.compare(lt, 4, "<!--") == 0) {
        skip_to("-->", lt + 4);
    } else if (x.compare(lt, 9, "<![CDATA[") == 0) {
        skip_to("]]>", lt + 9);
    } else if (x.compare(lt, 2, "<?") == 0) {
        skip_to("?>", lt + 2);
    } else if (x.compare(lt, 2, "<!") == 0) {
        // A document type: not markup this stash touches.
    } else if (x.compare(lt, 2, "</") == 0) {
        const std::size_t e = x.find('>', lt + 2);
        if (e != std::string_view::npos) {
            std::string_view name = x.substr(lt + 2, e - lt - 2);
            // White space may stand before the closing bracket but must not count in the name,
            // which stash_rows compares with that of the start tag.
            while (!name.empty() && is_space(name.back()))
                name.remove_suffix(1);
            t.kind = Tag::Kind::end;
            t.name = name;
            t.end = e + 1;
        }
    } else {
        std::size_t i = lt + 1;
        while (i < x.size() && !is_space(x[i]) && x[i] != '/' && x[i] != '>')
            ++i;
        t.name = x.substr(lt + 1, i - lt - 1);
        // A closing bracket inside a quoted value does not end the tag, so the scan remembers
        // which quote is open. The other quote character is plain text until then.
        char quote = 0;
        for (; i < x.size(); ++i) {
            const char c = x[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (i < x.size() && !t.name.empty()) {
            // i stands on the closing bracket, so the character before it decides. A slash at the
            // end of a quoted value is followed by its quote and does not make the element empty.
            t.kind = x[i - 1] == '/' ? Tag::Kind::empty : Tag::Kind::start;
            t.end = i + 1;
        }
    }
    return true;
}

// The attributes of a start tag, as (name, value) pairs.
std::vector<std::pair<std::string_view, std::string_view>> attributes(std::string_view tag)
{
    // The pairs are views into the tag, with entities left undecoded. Reading ends at the first
    // thing that is not a name, an equals sign and a quoted value, be it the end of the tag or a
    // broken attribute; pairs read up to there are kept.
    std::vector<std::pair<std::string_view, std::string_view>> out;
    std::size_t i = 1;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '/' && tag[i] != '>')
        ++i;
    for (;;) {
        while (i < tag.size() && is_space(tag[i]))
            ++i;
        const std::size_t name_at = i;
        while (i < tag.size() && tag[i] != '=' && !is_space(tag[i]) && tag[i] != '/' && tag[i] != '>')
            ++i;
        const std::string_view name = tag.substr(name_at, i - name_at);
        while (i < tag.size() && is_space(tag[i]))
            ++i;
        if (name.empty() || i >= tag.size() || tag[i] != '=')
            return out;
        ++i;
        while (i < tag.size() && is_space(tag[i]))
            ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\''))
            return out;
        const char quote = tag[i++];
        const std::size_t value_at = i;
        const std::size_t close = tag.find(quote, i);
        if (close == std::string_view::npos)
            return out;
        out.emplace_back(name, tag.substr(value_at, close - value_at));
        i = close + 1;
    }
}

// The colon is part of the prefix test, so an attribute called xmlnsx does not count as a
// declaration.
bool declares_namespaces(std::string_view tag)
{
    for (const auto& [name, value] : attributes(tag))
        if (name == "xmlns" || name.substr(0, 6) == "xmlns:")
            return true;
    return false;
}

struct Child {
    std::size_t begin, end;
    bool row;
};

// The span [begin, end) that a marker replaces, and the index of the group holding its text.
struct Cut {
    std::size_t begin, end, group;
};

}  // namespace

std::string stash_rows(std::string_view x, RowStash& stash, std::size_t over)
{
    // Results collect here and reach the caller's stash by the move at the end, so whenever the
    // text comes back unchanged the stash is as it was passed in.
    RowStash found;
    std::vector<Cut> cuts;
    // The size of this stack is the position in the document: 1 inside the root, 2 inside the
    // body, 3 inside a table that stands directly in the body.
    std::vector<std::string_view> open;  // names of the elements around the scan
    Tag t;
    std::size_t pos = 0;
    bool root_ok = false;
    // The top-level table being read: its direct children.
    bool in_table = false, table_ok = false;
    std::vector<Child> children;
    std::size_t child_begin = 0;
    bool child_row = false;
    while (next_tag(x, pos, t)) {
        if (t.kind == Tag::Kind::bad)
            return std::string(x);
        pos = t.end;
        if (t.kind == Tag::Kind::other)
            continue;
        const std::string_view markup = x.substr(t.begin, t.end - t.begin);
        if (open.empty()) {
            // The root: its declarations are the rows' namespaces.
            if (t.kind != Tag::Kind::start)
                return std::string(x);
            for (const auto& [name, value] : attributes(markup)) {
                if (name == "xmlns:w" && value == W_NS)
                    root_ok = true;
                if (name == "xmlns" || name.substr(0, 6) == "xmlns:")
                    found.ns_decls += " " + std::string(name) + "=\"" + std::string(value) + "\"";
            }
            if (!root_ok)
                return std::string(x);
            open.push_back(t.name);
            continue;
        }
        if (t.kind == Tag::Kind::end) {
            // open holds at least the root here. After a mismatched end tag the depth can no
            // longer be relied on, so the whole text is returned uncut.
            if (open.back() != t.name)
                return std::string(x);
            open.pop_back();
            // Tested after the pop: size 3 means a child of the table has just closed, size 2 the
            // table itself. Rows of a nested table close deeper down and stay part of the outer
            // row's text.
            if (in_table && open.size() == 3) {
                children.push_back({child_begin, t.end, child_row});
            } else if (in_table && open.size() == 2) {
                // The end of a top-level table.
                in_table = false;
                std::size_t rows = 0;
                for (const auto& c : children)
                    rows += c.row ? 1 : 0;
                if (!table_ok || rows <= over)
                    continue;
                // rows is above over, so at least one row exists and both indexes get set. With
                // two property elements and then 300 rows, first is 2, last is 301, and 299 rows
                // go into the group.
                std::size_t first = 0, last = 0;
                bool seen = false;
                for (std::size_t k = 0; k < children.size(); ++k)
                    if (children[k].row) {
                        if (!seen)
                            first = k;
                        seen = true;
                        last = k;
                    }
                RowGroup group;
                // Gaps between children become items that are not rows, so joining the items gives
                // back the cut text byte for byte. If the first row ends at 500 and the next child
                // begins at 502, a two-byte item comes first.
                std::size_t at = children[first].end;
                for (std::size_t k = first + 1; k <= last; ++k) {
                    if (children[k].begin > at)
                        group.push_back({std::string(x.substr(at, children[k].begin - at)), false});
                    group.push_back(
                        {std::string(x.substr(children[k].begin, children[k].end - children[k].begin)),
                         children[k].row});
                    at = children[k].end;
                }
                // The size is read before the push, so it is the index the new group is about to
                // get.
                cuts.push_back({children[first].end, children[last].end, found.groups.size()});
                found.groups.push_back(std::move(group));
            }
            continue;
        }
        // A start or empty-element tag.
        const bool body_child = open.size() == 2 && open[1] == "w:body";
        if (body_child && t.name == "w:tbl" && t.kind == Tag::Kind::start) {
            in_table = true;
            // Rows are later parsed with the root's declarations alone, so a table with
            // declarations of its own stays whole.
            table_ok = !declares_namespaces(markup);
            children.clear();
        } else if (in_table && open.size() == 3) {
            if (declares_namespaces(markup))
                table_ok = false;  // rows that carry their own declarations stay in the tree
            if (t.kind == Tag::Kind::empty) {
                children.push_back({t.begin, t.end, false});
            } else {
                child_begin = t.begin;
                child_row = t.name == "w:tr";
            }
        } else if (open.size() == 1 && t.name == "w:body" && declares_namespaces(markup)) {
            // Declarations on the body would be missing from ns_decls, so nothing below it is cut.
            return std::string(x);
        }
        if (t.kind == Tag::Kind::start)
            open.push_back(t.name);
    }
    if (!open.empty() || cuts.empty())
        return std::string(x);

    found.marker = fresh_marker(x);
    std::string out;
    out.reserve(x.size() / 2);
    std::size_t at = 0;
    // Cuts were added as their tables closed, so they are in document order and do not overlap;
    // c.begin - at relies on that.
    for (const auto& c : cuts) {
        out.append(x.substr(at, c.begin - at));
        out += "<?" + found.marker + " ";
        out += std::to_string(c.group);
        out += "?>";
        at = c.end;
    }
    out.append(x.substr(at));
    stash = std::move(found);
    return out;
}

std::string restore_rows(std::string_view xml, const RowStash& stash)
{
    if (stash.empty())
        return std::string(xml);
    std::size_t total = xml.size();
    for (const auto& g : stash.groups)
        for (const auto& item : g)
            total += item.xml.size();
    const std::string open = "<?" + stash.marker + " ";
    std::string out;
    out.reserve(total);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = xml.find(open, pos);
        const std::size_t close = at == std::string_view::npos ? at : xml.find("?>", at);
        // Covers both a text with no further marker and a marker that is never closed: the rest is
        // copied as it stands.
        if (close == std::string_view::npos) {
            out.append(xml.substr(pos));
            return out;
        }
        out.append(xml.substr(pos, at - pos));
        std::size_t g = 0;
        const char* first = xml.data() + at + open.size();
        const auto [end, ec] = std::from_chars(first, xml.data() + close, g);
        // The number must reach right up to the close and name an existing group: 3 inserts
        // groups[3], while 3x or an index past the end is copied through. Groups are not used up,
        // so a marker met twice writes its rows twice.
        if (ec == std::errc() && end == xml.data() + close && g < stash.groups.size()) {
            for (const auto& item : stash.groups[g])
                out += item.xml;
        } else {
            out.append(xml.substr(at, close + 2 - at));
        }
        pos = close + 2;
    }
}

std::optional<std::size_t> stash_marker(const RowStash& stash, const xmlNode* node)
{
    if (stash.marker.empty() || !node || node->type != XML_PI_NODE || !node->name ||
        reinterpret_cast<const char*>(node->name) != stash.marker || !node->content)
        return std::nullopt;
    const char* text = reinterpret_cast<const char*>(node->content);
    std::size_t g = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), g);
    // Anything after the digits disqualifies the node. The number is not checked against the
    // groups; the caller must do that before indexing, as for_each_row does.
    if (ec != std::errc() || *end != '\0')
        return std::nullopt;
    return g;
}

void edit_rows(const RowStash& stash, RowGroup& group, const std::function<bool(xmlNode*)>& fn)
{
    for (StashItem& item : group) {
        if (!item.row)
            continue;
        const std::string text = "<kvr-rows" + stash.ns_decls + ">" + item.xml + "</kvr-rows>";
        xml_guard::Problem problem;
        // The document lives for one turn of the loop, so fn must not keep the node it is given.
        const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(xml_guard::parse(text, "a table row", true, problem),
                                                                 &xmlFreeDoc);
        xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        xmlNode* tr = root ? xmlFirstElementChild(root) : nullptr;
        // A row that does not parse alone is passed over unchanged (with a
        // null row, so counts stay in step).
        if (!fn(tr) || !tr)
            continue;
        // tr is dumped alone, so the wrapper with its declarations stays out of the stored text,
        // and so would a sibling added by fn. If the dump fails, the item keeps its old text.
        const std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), &xmlBufferFree);
        if (!buf || xmlNodeDump(buf.get(), doc.get(), tr, 0, 0) < 0)
            continue;
        item.xml.assign(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                        static_cast<std::size_t>(xmlBufferLength(buf.get())));
    }
}

std::string ns_declarations(const xmlNode* element)
{
    std::string out;
    for (const xmlNs* ns = element ? element->nsDef : nullptr; ns; ns = ns->next) {
        if (!ns->href)
            continue;
        out += ns->prefix ? " xmlns:" + std::string(reinterpret_cast<const char*>(ns->prefix)) : std::string(" xmlns");
        out += "=\"";
        // Namespace names in Office files are plain addresses; one that is
        // not is written escaped all the same.
        for (const char* c = reinterpret_cast<const char*>(ns->href); *c; ++c) {
            // The tree holds the name decoded, so these characters have to be escaped again to
            // stand in a double-quoted attribute.
            if (*c == '"')
                out += "&quot;";
            else if (*c == '&')
                out += "&amp;";
            else if (*c == '<')
                out += "&lt;";
            else
                out += *c;
        }
        out += "\"";
    }
    return out;
}

void for_each_row(RowStash& stash, xmlNode* tbl, const std::function<bool(std::size_t, xmlNode*)>& fn)
{
    // One count runs through tree rows and stashed rows alike: with the first row in the tree and
    // 299 in the group behind its marker, those get 1 to 299.
    std::size_t index = 0;
    for (xmlNode* c = tbl ? tbl->children : nullptr; c; c = c->next) {
        if (is_w(c, "tr")) {
            // The result is ignored because a row in the tree is edited in place. The next sibling
            // is read after the call, so fn must not free this row.
            fn(index++, c);
            continue;
        }
        const auto g = stash_marker(stash, c);
        if (!g || *g >= stash.groups.size())
            continue;
        // The index goes up for a null row too: if stashed row 5 does not parse, fn is not called
        // for it and the following row is still 6.
        edit_rows(stash, stash.groups[*g], [&](xmlNode* tr) {
            const std::size_t i = index++;
            return tr && fn(i, tr);
        });
    }
}

}  // namespace kvr::office::ooxml
