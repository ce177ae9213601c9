/*
 * Joins separate Word documents into one report and finishes the result. merge_docx opens the
 * front document as the master and, for each inspection sheet and then the back matter, closes the
 * current section, takes over the page setup and appends the body with the parts it refers to.
 * Running headers and footers follow once all sections exist, then the cover is cut off from them,
 * and last the flushed XML text is given spacers between tables. That order matters, since each
 * later step works on what the earlier ones left in the master. The remaining functions apply
 * single steps, or table clean-up and page links, to a file in place.
 */
#include "report/docx_assembly.h"

#include "report/optional_step.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/text.h"

namespace kvr::report {

namespace fs = std::filesystem;
using namespace internal;
using namespace office::ooxml;

namespace {

using base::trim;

// libxml2's XML_DOM_RECONNS_REMOVEREDUND, which its headers leave out.
constexpr int kRemoveRedundantNs = 1;

// The first two go into the relationships of the document, the last two into the package's content
// types; apply_running_hf has to register a new part in both places.
const char* const HEADER_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/header";
const char* const FOOTER_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer";
const char* const HEADER_CT = "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml";
const char* const FOOTER_CT = "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml";

// The size test comes first because the subtraction would wrap around for a string shorter than
// the tail.
bool ends_with(const std::string& s, std::string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "media/image1.png" gives "image1.png"; a target without a slash comes back whole.
std::string last_segment(const std::string& target)
{
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Matches by namespace address, not by prefix, so w:id on a bookmark is not taken for a
// relationship id, and a document that binds the relationships namespace to another prefix still
// works.
bool is_rid_attr(const xmlAttr* a)
{
    if (!a->ns || !a->ns->href || std::strcmp(reinterpret_cast<const char*>(a->ns->href), R_NS) != 0)
        return false;
    const char* n = reinterpret_cast<const char*>(a->name);
    return std::strcmp(n, "embed") == 0 || std::strcmp(n, "link") == 0 || std::strcmp(n, "id") == 0;
}

std::string attr_value(const xmlAttr* a)
{
    return a->children && a->children->content ? reinterpret_cast<const char*>(a->children->content)
                                               : std::string{};
}

// Walks the given node and also the siblings after it, so a caller that wants a single element
// must pass its children and look at its own attributes separately. Ids are listed as often as
// they occur.
void collect_rids(xmlNode* node, std::vector<std::string>& out)
{
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        for (xmlAttr* a = node->properties; a; a = a->next)
            if (is_rid_attr(a))
                out.push_back(attr_value(a));
        collect_rids(node->children, out);
    }
}

// Each attribute is looked up once by its old value, so new ids may overlap old ones: with rId1 to
// rId2 and rId2 to rId7, an rId1 becomes rId2 and stays so. Ids not in the map are left alone.
// Like collect_rids, it also runs on through the siblings that follow the node.
void remap_rids(xmlNode* node, const std::map<std::string, std::string>& map)
{
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        for (xmlAttr* a = node->properties; a; a = a->next)
            if (is_rid_attr(a)) {
                auto it = map.find(attr_value(a));
                if (it != map.end())
                    xmlSetNsProp(node, a->ns, a->name, BAD_CAST it->second.c_str());
            }
        remap_rids(node->children, map);
    }
}

// The new element goes last under its parent, so the order of the calls is the order in the
// markup, and callers must add children in the order the schema wants.
xmlNode* add_w(xmlNode* parent, const char* local)
{
    xmlNode* n = new_w(parent, local);
    xmlAddChild(parent, n);
    return n;
}

xmlNode* add_w_val(xmlNode* parent, const char* local, const std::string& val)
{
    xmlNode* n = add_w(parent, local);
    set_w_attr(n, "val", val);
    return n;
}

// Without xml:space="preserve" Word drops blanks at the ends, and "Page " would run into the
// number.
xmlNode* add_text(xmlNode* run, const char* local, const std::string& text)
{
    xmlNode* t = add_w(run, local);
    xmlNodeSetSpacePreserve(t, 1);
    xmlNodeAddContent(t, BAD_CAST text.c_str());
    return t;
}

xmlNode* last_sectpr(xmlDoc* doc)
{
    auto all = descendants_w(xmlDocGetRootElement(doc), "sectPr");
    return all.empty() ? nullptr : all.back();
}

// Text edits on whole packages are only safe when the result still parses.
void save_package(WordPackage& pkg, const fs::path& path) { pkg.flush().save(path); }

}  // namespace

namespace internal {

// Null when the document has no section properties at all; _copy_pgsetup accepts that and then
// changes nothing.
xmlNode* first_sectpr(xmlDoc* document)
{
    auto all = descendants_w(body_of(document), "sectPr");
    return all.empty() ? nullptr : all.front();
}

// Ends the current section so that what is appended next lands in a new one. Word keeps the
// properties of an inner section in its last paragraph and those of the last section at the end of
// the body. So a copy of the final sectPr goes into a new paragraph for the content so far, and
// the original stays at the end to serve the content to come.
void start_new_section(xmlDoc* document)
{
    xmlNode* body = body_of(document);
    xmlNode* sect = final_sectpr(body);
    if (!sect) {
        sect = new_w(body, "sectPr");
        xmlAddChild(body, sect);
    }
    xmlNode* p = new_w(body, "p");
    xmlAddPrevSibling(sect, p);  // in the tree first, so new children find the namespace
    xmlNode* ppr = add_w(p, "pPr");
    xmlNode* copy = xmlDocCopyNode(sect, document, 1);
    xmlAddChild(ppr, copy);
    xmlDOMWrapReconcileNamespaces(nullptr, copy, kRemoveRedundantNs);
    // The new section should not repeat the old one's references or break type. Without references
    // it inherits the headers and footers of the section before it, and without a type it begins
    // on a new page.
    for (xmlNode* c : element_children(sect))
        if (is_w(c, "headerReference") || is_w(c, "footerReference") || is_w(c, "type"))
            unlink_free(c);
}

// Gives the destination section the paper size and margins of the source. Nothing happens when
// either section is null, and an element the source lacks leaves the destination's own in place.
void _copy_pgsetup(xmlNode* src_sectpr, xmlNode* dst_sectpr)
{
    if (!src_sectpr || !dst_sectpr)
        return;
    for (const char* name : {"pgSz", "pgMar"}) {
        xmlNode* s = first_w(src_sectpr, name);
        if (!s)
            continue;
        xmlNode* d = first_w(dst_sectpr, name);
        if (!d) {
            // Section properties have a fixed child order, so the copy is put in by SECTPR_ORDER
            // instead of at the end. Its namespaces are reconciled afterwards, when it has a
            // parent whose declarations it can use.
            xmlNode* copy = xmlDocCopyNode(s, dst_sectpr->doc, 1);
            insert_ordered(dst_sectpr, copy, SECTPR_ORDER);
            xmlDOMWrapReconcileNamespaces(nullptr, copy, kRemoveRedundantNs);
            continue;
        }
        for (xmlAttr* a = s->properties; a; a = a->next) {
            const std::string v = attr_value(a);
            // Attributes such as w:w and w:orient carry a namespace, which has to be passed on;
            // xmlSetProp would write them without one.
            if (a->ns)
                set_attr(d, reinterpret_cast<const char*>(a->ns->href),
                         reinterpret_cast<const char*>(a->ns->prefix),
                         reinterpret_cast<const char*>(a->name), v);
            else
                xmlSetProp(d, a->name, BAD_CAST v.c_str());
        }
    }
}

// Call it after start_new_section and before _append_body: the empty bookmark then stands between
// the paragraph that ends the previous section and the first block of the sheet, where
// move_bookmark_into_sheet picks it up. Start and end are paired by the id, which therefore must
// be unique in the document.
void _insert_sheet_bookmark(xmlDoc* document, const std::string& name, int id)
{
    xmlNode* body = body_of(document);
    xmlNode* start = new_w(body, "bookmarkStart");
    xmlNode* end = new_w(body, "bookmarkEnd");
    insert_block(body, start);
    insert_block(body, end);
    set_w_attr(start, "id", std::to_string(id));
    set_w_attr(start, "name", name);
    set_w_attr(end, "id", std::to_string(id));
}

namespace {

// Declares on the master's root every namespace the source's root declares,
// so rows carried as text keep their meaning. False, and nothing changed,
// when a prefix is already bound to another namespace (or the source has a
// default namespace).
bool adopt_namespaces(WordPackage& master, const WordPackage& source)
{
    xmlNode* root = xmlDocGetRootElement(master.document.get());
    const xmlNode* src_root = xmlDocGetRootElement(source.document.get());
    std::vector<const xmlNs*> missing;
    for (const xmlNs* ns = src_root->nsDef; ns; ns = ns->next) {
        if (!ns->prefix || !ns->href)
            return false;
        const xmlNs* have = nullptr;
        for (const xmlNs* m = root->nsDef; m; m = m->next)
            if (m->prefix && std::strcmp(reinterpret_cast<const char*>(m->prefix),
                                         reinterpret_cast<const char*>(ns->prefix)) == 0)
                have = m;
        if (!have)
            missing.push_back(ns);
        else if (!have->href || std::strcmp(reinterpret_cast<const char*>(have->href),
                                            reinterpret_cast<const char*>(ns->href)) != 0)
            return false;
    }
    // Declaring waits until every source prefix has passed the check; adding them inside the loop
    // could leave the master half changed when a later prefix conflicts.
    for (const xmlNs* ns : missing)
        xmlNewNs(root, ns->href, ns->prefix);
    return true;
}

}  // namespace

// Appends the source's blocks to the master in three passes: collect the relationship ids in use,
// carry over the parts behind them under free names, then copy the blocks with the ids rewritten.
// The source's final sectPr is left out, so the caller must first have opened a section and set
// its page setup. Only parts reached through relationship ids are carried; style names in the
// blocks are resolved by the master's styles. The source's stashed rows are moved out, so it
// cannot be appended a second time.
void _append_body(WordPackage& master, WordPackage& source)
{
    // Rows the source keeps as text (row_stash.h) are carried as text, under
    // the master's namespace declarations; where those would give a prefix
    // another meaning, the source is read whole after all.
    XmlDoc whole;
    if (!source.stash.empty() && !adopt_namespaces(master, source))
        whole = parse_xml(restore_rows(serialize_xml(source.document.get()), source.stash),
                          source.name + ": word/document.xml");
    // When the source was read whole, its rows are already in the tree. The empty stash keeps the
    // loops over groups below from handling them a second time.
    RowStash none;
    RowStash& stash = whole ? none : source.stash;
    xmlNode* src_body = body_of(whole ? whole.get() : source.document.get());
    xmlNode* src_final = final_sectpr(src_body);
    std::vector<xmlNode*> blocks;
    for (xmlNode* c : element_children(src_body))
        if (c != src_final)
            blocks.push_back(c);

    std::vector<std::string> ids;
    // The block's own attributes are read here because collect_rids(b) would run on into the
    // following blocks and the final sectPr, and the source's header and footer parts would be
    // carried along with the body.
    for (xmlNode* b : blocks) {
        for (xmlAttr* a = b->properties; a; a = a->next)
            if (is_rid_attr(a))
                ids.push_back(attr_value(a));
        collect_rids(b->children, ids);
    }
    // Stashed rows are not in the tree, so pictures used only there would be missed without this
    // pass. The callback only reads, hence the false.
    for (RowGroup& group : stash.groups)
        edit_rows(stash, group, [&](xmlNode* tr) {
            if (tr)
                collect_rids(tr, ids);
            return false;
        });

    // Old id to new id. A picture used five times under one id is copied once, because an id
    // already in the map is skipped. An id without a relationship gets no entry, and remap_rids
    // then leaves it unchanged.
    std::map<std::string, std::string> map;
    for (const auto& id : ids) {
        if (map.count(id))
            continue;
        const Relationship* rel = source.rels.find(id);
        if (!rel)
            continue;
        if (rel->external) {
            map[id] = master.rels.relate(rel->type, rel->target, true);
            continue;
        }
        const std::string member = resolve_target("word", rel->target);
        const std::string* bytes = source.zip.find(member);
        if (!bytes)
            continue;  // cannot be carried; the reference stays as it was
        const std::string ext = extension_of(member);
        const std::string dot_ext = ext.empty() ? std::string{} : "." + ext;
        std::string fresh;
        if (ends_with(rel->type, "/image")) {
            fresh = master.free_member("word/media/kvrmerge", dot_ext);
        } else {
            // The number at the end is cut off so that free_member gets the bare stem:
            // "word/charts/chart12.xml" is asked for as "word/charts/chart" with ".xml". Otherwise
            // a new number would be added to the old one.
            std::string stem = member.substr(0, member.size() - dot_ext.size());
            while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back())))
                stem.pop_back();
            fresh = master.free_member(stem, dot_ext);
        }
        master.zip.set(fresh, *bytes);
        master.types.cover(fresh, source.types.type_of(member));
        // Relationship targets of the document are relative to word/, so "word/media/a.png" is
        // written as "media/a.png". A part outside that folder gets a leading slash, which makes
        // the target absolute in the package.
        const std::string target = fresh.rfind("word/", 0) == 0 ? fresh.substr(5) : "/" + fresh;
        map[id] = master.rels.relate(rel->type, target, false);
    }

    xmlNode* body = body_of(master.document.get());
    for (xmlNode* b : blocks) {
        xmlNode* copy = xmlDocCopyNode(b, master.document.get(), 1);
        if (!copy)
            throw std::bad_alloc();
        // The ids are rewritten while the copy still stands alone. Once inserted it can have
        // siblings, and remap_rids would walk on into them and change ids that belong to the
        // master.
        remap_rids(copy, map);
        insert_block(body, copy);
        // The copy declares the namespaces it uses on itself; drop those the
        // document root already declares.
        xmlDOMWrapReconcileNamespaces(nullptr, copy, kRemoveRedundantNs);
        // The table's stashed rows move to the master under a new number.
        for (xmlNode* c = copy->children; c; c = c->next) {
            // A child of the copied block that stands for stashed rows yields the number of its
            // group. Other children, and numbers beyond the list, are passed over.
            const auto g = stash_marker(stash, c);
            if (!g || *g >= stash.groups.size())
                continue;
            RowGroup rows = std::move(stash.groups[*g]);
            // The rows were not part of the tree that remap_rids went through above, so their ids
            // are rewritten here. With an empty map there is nothing to rewrite and the rows are
            // left untouched.
            if (!map.empty())
                edit_rows(stash, rows, [&](xmlNode* tr) {
                    if (!tr)
                        return false;
                    remap_rids(tr, map);
                    return true;
                });
            // One marker name serves the whole master: the first source that brings rows supplies
            // it, and placeholders from later sources are renamed to it below.
            if (master.stash.marker.empty())
                master.stash.marker = stash.marker;
            xmlNodeSetName(c, BAD_CAST master.stash.marker.c_str());
            // The size before push_back is the index the group is about to get: with two groups
            // stored, the placeholder says 2 and the rows land at index 2. Swapping the two lines
            // would put every number off by one.
            xmlNodeSetContent(c, BAD_CAST std::to_string(master.stash.groups.size()).c_str());
            master.stash.groups.push_back(std::move(rows));
        }
    }
    // Refreshed at the end because adopt_namespaces may have added declarations to the root, and
    // the stashed rows depend on them.
    master.stash.ns_decls = ns_declarations(xmlDocGetRootElement(master.document.get()));
}

// Adds a right-aligned "Page X of Y" paragraph at the end of the footer. It uses the first font
// size found in the footer, or 16 when there is none; sizes are in half-points, so 16 means 8 pt.
// The string is replaced only in the last line, so an exception on the way leaves it as it was.
void _footer_add_page_number(std::string& footer_xml)
{
    XmlDoc doc = parse_xml(footer_xml, "footer");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    std::string size = "16";
    auto sizes = descendants_w(root, "sz");
    if (!sizes.empty())
        size = attr(sizes.front(), W_NS, "val").value_or("16");

    xmlNode* p = add_w(root, "p");
    xmlNode* ppr = add_w(p, "pPr");
    add_w_val(ppr, "pStyle", "Footer");
    add_w_val(ppr, "jc", "right");
    // Each piece gets a run of its own with the size repeated, since run properties apply to one
    // run only. rPr is added before any content because it must come first in the run.
    auto run = [&]() {
        xmlNode* r = add_w(p, "r");
        xmlNode* rpr = add_w(r, "rPr");
        add_w_val(rpr, "sz", size);
        add_w_val(rpr, "szCs", size);
        return r;
    };
    // The field is written without a stored result; the program that lays out the document works
    // out the number for each page.
    auto field = [&](const char* instr) {
        set_w_attr(add_w(run(), "fldChar"), "fldCharType", "begin");
        add_text(run(), "instrText", instr);
        set_w_attr(add_w(run(), "fldChar"), "fldCharType", "end");
    };
    add_text(run(), "t", "Page ");
    field(" PAGE ");
    add_text(run(), "t", " of ");
    field(" NUMPAGES ");
    footer_xml = serialize_xml(doc.get());
}

// Gives every section of the merged document the default header and footer of the source's last
// section, in place of whatever was there. Both pieces are read and prepared before the merged
// package is touched, so it is unchanged when the source has neither (the result is false) or when
// preparing the footer throws.
bool apply_running_hf(WordPackage& merged, const WordPackage& source)
{
    struct Piece {
        std::string xml;
        std::optional<std::string> rels;
        std::vector<std::pair<std::string, std::string>> pictures;  // member, bytes
    };
    xmlNode* sect = last_sectpr(source.document.get());
    // Reads one header or footer with its relationships and pictures out of the source. References
    // for first or even pages are skipped; a default reference whose relationship or part is not
    // found gives nothing.
    auto take = [&](const char* ref_name, const char* prefix) -> std::optional<Piece> {
        if (!sect)
            return std::nullopt;
        for (xmlNode* ref : children(sect, W_NS, ref_name)) {
            if (attr(ref, W_NS, "type").value_or("") != "default")
                continue;
            const Relationship* rel = source.rels.find(attr(ref, R_NS, "id").value_or(""));
            if (!rel)
                return std::nullopt;
            const std::string name = last_segment(rel->target);
            const std::string* xml = source.zip.find("word/" + name);
            if (!xml)
                return std::nullopt;
            Piece piece{*xml, std::nullopt, {}};
            const std::string rels_member = "word/_rels/" + name + ".rels";
            if (const std::string* rb = source.zip.find(rels_member)) {
                Relationships rels = Relationships::from(rb, source.name + ": " + rels_member);
                // Loops over a copy of the list because retarget edits the original on the way.
                for (const auto& r : std::vector<Relationship>(rels.all())) {
                    if (r.external || r.target.rfind("media/", 0) != 0)
                        continue;
                    const std::string file = last_segment(r.target);
                    const std::string* pic = source.zip.find("word/" + r.target);
                    if (!pic)
                        continue;
                    // The prefix keeps equal names apart: image1.png used by both header and
                    // footer becomes kvrhdr_image1.png and kvrftr_image1.png, and neither
                    // overwrites an image1.png of the merged document.
                    const std::string copied = std::string(prefix) + file;
                    piece.pictures.emplace_back("word/media/" + copied, *pic);
                    rels.retarget(r.id, "media/" + copied);
                }
                piece.rels = rels.serialize();
            }
            return piece;
        }
        return std::nullopt;
    };
    std::optional<Piece> header = take("headerReference", "kvrhdr_");
    std::optional<Piece> footer = take("footerReference", "kvrftr_");
    // A footer that does not parse would damage the merged document too.
    if (footer)
        _footer_add_page_number(footer->xml);
    if (!header && !footer)
        return false;

    // The part names are fixed, so a second run over the same document overwrites the parts of the
    // first instead of adding more.
    auto write = [&](const Piece& piece, const std::string& part) {
        merged.zip.set("word/" + part, piece.xml);
        if (piece.rels)
            merged.zip.set("word/_rels/" + part + ".rels", *piece.rels);
        for (const auto& [member, bytes] : piece.pictures)
            merged.zip.set(member, bytes);
    };
    if (header)
        write(*header, "header_kvr.xml");
    if (footer)
        write(*footer, "footer_kvr.xml");

    if (!merged.types.has_default("png"))
        merged.types.add_default("png", "image/png");
    if (header && !merged.types.has_override("word/header_kvr.xml"))
        merged.types.add_override("word/header_kvr.xml", HEADER_CT);
    if (footer && !merged.types.has_override("word/footer_kvr.xml"))
        merged.types.add_override("word/footer_kvr.xml", FOOTER_CT);

    // An empty id stands for a piece the source did not supply; such a piece gets no part and no
    // reference.
    const std::string header_id = header ? merged.rels.add(HEADER_TYPE, "header_kvr.xml", false) : "";
    const std::string footer_id = footer ? merged.rels.add(FOOTER_TYPE, "footer_kvr.xml", false) : "";

    auto sects = descendants_w(xmlDocGetRootElement(merged.document.get()), "sectPr");
    for (std::size_t i = 0; i < sects.size(); ++i) {
        xmlNode* s = sects[i];
        // References of both kinds go, even when the source supplies only one, so no section keeps
        // a header or footer from its own piece.
        for (xmlNode* c : element_children(s))
            if (is_w(c, "headerReference") || is_w(c, "footerReference") || is_w(c, "titlePg"))
                unlink_free(c);
        auto prepend_ref = [&](const char* local, const std::string& id) {
            xmlNode* ref = new_w(s, local);
            if (s->children)
                xmlAddPrevSibling(s->children, ref);
            else
                xmlAddChild(s, ref);
            set_w_attr(ref, "type", "default");
            set_attr(ref, R_NS, "r", "id", id);
        };
        // Each call puts its reference at the very front, so the footer goes in first for the
        // header to end up before it. References have to lead the other section properties.
        if (footer)
            prepend_ref("footerReference", footer_id);
        if (header)
            prepend_ref("headerReference", header_id);
        // titlePg asks for a separate first-page header and footer. None is supplied, and the
        // first section has no earlier one to inherit from, so the first page of the report stays
        // blank there.
        if (i == 0)
            insert_ordered(s, new_w(s, "titlePg"), SECTPR_ORDER);
    }

    // Takes out the relationships and parts of the old headers and footers, which no section
    // refers to any more. The loop runs over a copy because remove changes the list.
    for (const auto& r : std::vector<Relationship>(merged.rels.all())) {
        if (!(ends_with(r.type, "/header") || ends_with(r.type, "/footer")))
            continue;
        if (r.id == header_id || r.id == footer_id)
            continue;
        merged.rels.remove(r.id);
        const std::string file = last_segment(r.target);
        if ((header && file == "header_kvr.xml") || (footer && file == "footer_kvr.xml"))
            continue;  // just written: an older merge's parts are replaced, not lost
        merged.zip.remove("word/" + file);
        merged.zip.remove("word/_rels/" + file + ".rels");
        merged.types.remove_override("word/" + file);
    }
    return true;
}

// Puts the pages before the table of contents into a section of their own without header or
// footer. As the first section it has nothing to inherit, so those pages stay blank there. It must
// run after apply_running_hf, which would otherwise give this section references like all the
// others. Returns false, with nothing changed, when the document has no section properties or the
// heading is not found.
bool clear_cover_hf(WordPackage& pkg, const std::string& toc_heading)
{
    xmlNode* body = body_of(pkg.document.get());
    xmlNode* first = first_sectpr(pkg.document.get());
    if (!first)
        return false;
    xmlNode* toc = nullptr;
    for (xmlNode* p : descendants_w(body, "p")) {
        // Only a heading written in one piece of text counts: a heading split
        // over runs does not show in the markup as the plain text.
        for (xmlNode* t : descendants_w(p, "t")) {
            if (w_text(t).find(toc_heading) != std::string::npos) {
                toc = p;
                break;
            }
        }
        if (toc)
            break;
    }
    if (!toc)
        return false;
    // A section break has to be a paragraph directly in the body. If the heading sits inside a
    // content control or a table cell, this climbs to the outer block, and the break goes in front
    // of that.
    while (toc->parent && toc->parent != body)
        toc = toc->parent;
    if (toc->parent != body)
        return false;

    xmlNode* p = new_w(body, "p");
    xmlAddPrevSibling(toc, p);
    xmlNode* ppr = add_w(p, "pPr");
    xmlNode* sect = add_w(ppr, "sectPr");
    // Size and margins are copied from the section that held the cover so far, so the split does
    // not change the layout of its pages.
    for (const char* name : {"pgSz", "pgMar"})
        if (xmlNode* src = first_w(first, name)) {
            xmlNode* copy = xmlDocCopyNode(src, pkg.document.get(), 1);
            xmlAddChild(sect, copy);
        }
    set_w_attr(add_w(sect, "cols"), "space", "720");
    xmlDOMWrapReconcileNamespaces(nullptr, p, kRemoveRedundantNs);

    // With the new break in front, the section that used to be first is now sects[1]. Its titlePg
    // would blank the header on the first page of the contents, which is no longer the first page
    // of the report.
    auto sects = descendants_w(body, "sectPr");
    if (sects.size() > 1)
        for (xmlNode* c : children(sects[1], W_NS, "titlePg"))
            unlink_free(c);
    return true;
}

// Word joins two tables that follow each other directly into one, so a paragraph of almost no
// height is put between them. The work is done on the text: only white space may stand between the
// two tags, and the opening tag must be exactly "<w:tbl>", without attributes. Returns false and
// leaves the string alone when no such pair is found.
bool separate_adjacent_tables(std::string& xml)
{
    static const std::string end_tag = "</w:tbl>";
    static const std::string start_tag = "<w:tbl>";
    static const std::string spacer =
        "<w:p><w:pPr><w:spacing w:after=\"0\" w:line=\"1\" w:lineRule=\"exact\"/>"
        "<w:rPr><w:sz w:val=\"2\"/><w:szCs w:val=\"2\"/></w:rPr></w:pPr></w:p>";
    std::string out;
    std::size_t pos = 0;
    bool changed = false;
    while (true) {
        const std::size_t hit = xml.find(end_tag, pos);
        if (hit == std::string::npos)
            break;
        const std::size_t after = hit + end_tag.size();
        std::size_t next = after;
        while (next < xml.size() && std::isspace(static_cast<unsigned char>(xml[next])))
            ++next;
        out.append(xml, pos, after - pos);
        // At the end of the text next equals the size; compare allows that position and finds no
        // match.
        if (xml.compare(next, start_tag.size(), start_tag) == 0) {
            out += spacer;
            changed = true;
        }
        // Continues right behind the end tag, not at next, so the skipped white space is copied in
        // the following round or with the tail.
        pos = after;
    }
    if (!changed)
        return false;
    out.append(xml, pos, std::string::npos);
    xml.swap(out);
    return true;
}

}  // namespace internal

namespace {
// LibreOffice ties a bookmark that stands between blocks to the paragraph
// before it, which here is the previous section's last line: a link would
// land one page early. Inside the sheet's first paragraph it marks the
// sheet's first line for Word and LibreOffice alike.
void move_bookmark_into_sheet(xmlDoc* doc)
{
    xmlNode* body = body_of(doc);
    auto starts = children(body, W_NS, "bookmarkStart");
    if (starts.empty())
        return;
    // Bookmarks of earlier sheets that were moved now sit inside paragraphs and are no longer
    // children of the body, so the search does not find them again.
    xmlNode* start = starts.back();
    xmlNode* end = xmlNextElementSibling(start);
    if (!is_w(end, "bookmarkEnd"))
        return;
    // With no block behind the bookmark, or only the section properties, there is no paragraph to
    // move it into, and it stays where it is.
    xmlNode* block = xmlNextElementSibling(end);
    if (!block || is_w(block, "sectPr"))
        return;
    auto paras = descendants_w(block, "p");
    if (paras.empty())
        return;
    xmlNode* p = paras.front();
    xmlUnlinkNode(start);
    xmlUnlinkNode(end);
    // Paragraph properties must remain the first child, so the bookmark goes right after them;
    // without them it goes before the first element, or into the empty paragraph.
    xmlNode* ppr = first_w(p, "pPr");
    if (ppr) {
        xmlAddNextSibling(ppr, start);
    } else if (xmlNode* first = xmlFirstElementChild(p)) {
        xmlAddPrevSibling(first, start);
    } else {
        xmlAddChild(p, start);
    }
    xmlAddNextSibling(start, end);
}
}  // namespace

// Builds the report in memory and writes it once, to out_docx; the input files are only read. Per
// sheet the order is fixed: open the section, set its page, place the bookmark, append the body,
// then move the bookmark into it. Sheets count from 1, so the third gets the bookmark irsheet_3
// with id 1003.
fs::path merge_docx(const fs::path& front_docx, const std::vector<fs::path>& sheet_docxs,
                    const std::optional<fs::path>& back_docx, const fs::path& out_docx,
                    const NoteLogFn& log)
{
    WordPackage master = WordPackage::open(front_docx);
    xmlDoc* doc = master.document.get();
    std::optional<WordPackage> first_sheet;
    int i = 0;
    for (const auto& sheet : sheet_docxs) {
        ++i;
        WordPackage src = WordPackage::open(sheet);
        start_new_section(doc);
        _copy_pgsetup(first_sectpr(src.document.get()), final_sectpr(body_of(doc)));
        optional_step(log, "The link target of inspection sheet " + std::to_string(i), [&] {
            _insert_sheet_bookmark(doc, "irsheet_" + std::to_string(i), 1000 + i);
        });
        _append_body(master, src);
        move_bookmark_into_sheet(doc);
        // The first sheet is kept after its body was appended, because its header and footer are
        // needed once all sections are in place. Later sheets are dropped at the end of their
        // round.
        if (i == 1)
            first_sheet = std::move(src);
    }
    std::error_code ec;
    // No path, an empty path and a file that does not exist all mean a report without back matter;
    // the error_code form of exists keeps a failed lookup from throwing.
    if (back_docx && !back_docx->empty() && fs::exists(*back_docx, ec)) {
        // The back matter carries the asset inventory, one row per asset.
        WordPackage src = WordPackage::open(*back_docx, kStashRowsOver);
        start_new_section(doc);
        _copy_pgsetup(last_sectpr(src.document.get()), final_sectpr(body_of(doc)));
        _append_body(master, src);
    }
    // Without these the report keeps whatever headers the pieces brought.
    if (first_sheet)
        optional_step(log, "The running header and footer",
                      [&] { apply_running_hf(master, *first_sheet); });
    optional_step(log, "Clearing the header and footer of the cover pages",
                  [&] { clear_cover_hf(master, "Table of Contents"); });
    // The tree is written back into the package here and the rest works on its text, so further
    // edits to the tree have to go above this line.
    office::ZipPackage& zip = master.flush();
    std::string xml = zip.get(DOCUMENT_PART);
    if (separate_adjacent_tables(xml))
        zip.set(DOCUMENT_PART, std::move(xml));
    zip.save(out_docx);
    return out_docx;
}

// Adds one document as a new section at the end of another and overwrites the target file. Both
// are opened and joined in memory first, so an exception before the save leaves the target as it
// was.
void _append_section_docx(const fs::path& target_docx, const fs::path& section_docx)
{
    WordPackage target = WordPackage::open(target_docx);
    WordPackage src = WordPackage::open(section_docx);
    start_new_section(target.document.get());
    _copy_pgsetup(first_sectpr(src.document.get()), final_sectpr(body_of(target.document.get())));
    _append_body(target, src);
    save_package(target, target_docx);
}

// The file form of the step above: the merged file is rewritten only when something changed, and
// its path is returned either way.
fs::path apply_running_hf(const fs::path& merged_docx, const fs::path& source_docx)
{
    WordPackage merged = WordPackage::open(merged_docx);
    WordPackage source = WordPackage::open(source_docx);
    if (internal::apply_running_hf(merged, source))
        save_package(merged, merged_docx);
    return merged_docx;
}

void _clear_cover_hf(const fs::path& docx, const std::string& toc_heading)
{
    WordPackage pkg = WordPackage::open(docx);
    if (clear_cover_hf(pkg, toc_heading))
        save_package(pkg, docx);
}

// Works on the document's text without parsing it, and leaves the file untouched when no two
// tables meet.
fs::path _separate_adjacent_tables(const fs::path& docx_path)
{
    office::ZipPackage zip = office::ZipPackage::open(docx_path);
    std::string xml = zip.get(DOCUMENT_PART);
    if (separate_adjacent_tables(xml)) {
        zip.set(DOCUMENT_PART, std::move(xml));
        zip.save(docx_path);
    }
    return docx_path;
}

void _drop_empty_tables(const fs::path& docx_path)
{
    WordPackage pkg = WordPackage::open(docx_path);
    auto tables = descendants_w(body_of(pkg.document.get()), "tbl");
    bool changed = false;
    // Innermost first, so a table emptied of its nested tables is judged
    // by its own rows only.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        xmlNode* tbl = *it;
        if (first_w(tbl, "tr"))
            continue;
        // The parent is read before the table is freed, since the pointer in the table is gone
        // afterwards.
        xmlNode* parent = tbl->parent;
        unlink_free(tbl);
        changed = true;
        // A cell must end with a paragraph.
        if (is_w(parent, "tc") && !first_w(parent, "p"))
            add_w(parent, "p");
    }
    if (changed)
        save_package(pkg, docx_path);
}

namespace {
// The cell covers the grid columns from start up to, but not including, start + span.
struct GridCell {
    xmlNode* tc;
    int start;
    int span;
};

// Finds the grid column of each cell by adding up the spans before it: cells spanning 1, 2 and 1
// columns start at 0, 1 and 3. A span that is missing, zero or not a number counts as 1, so
// positions always move forward.
std::vector<GridCell> grid_cells(xmlNode* tr)
{
    std::vector<GridCell> out;
    int pos = 0;
    for (xmlNode* tc : children(tr, W_NS, "tc")) {
        int span = 1;
        if (xmlNode* gs = first_w(first_w(tc, "tcPr"), "gridSpan"))
            span = std::max(1, std::atoi(attr(gs, W_NS, "val").value_or("1").c_str()));
        out.push_back({tc, pos, span});
        pos += span;
    }
    return out;
}

// Joins the cell's own paragraphs with line breaks and trims the ends; paragraphs of a table
// nested in the cell are not included.
std::string cell_text(xmlNode* tc)
{
    std::string out;
    bool first = true;
    for (xmlNode* p : children(tc, W_NS, "p")) {
        if (!first)
            out += "\n";
        out += w_text(p);
        first = false;
    }
    return trim(out);
}
}  // namespace

// Turns the page cells of one table into links to bookmarks in the same document. The table is the
// first whose top row has a cell reading page_header and cells for all the texts in need; without
// one the file is not touched. Anchors go by position: anchors[0] belongs to the first row below
// the header, and an empty anchor leaves its row without a link.
void _link_table_pages(const fs::path& docx_path, const std::vector<std::string>& anchors,
                       const std::set<std::string>& need, const std::string& page_header)
{
    WordPackage pkg = WordPackage::open(docx_path, kStashRowsOver);
    xmlNode* table = nullptr;
    int page_col = -1;
    for (xmlNode* tbl : descendants_w(body_of(pkg.document.get()), "tbl")) {
        xmlNode* head = first_w(tbl, "tr");
        if (!head)
            continue;
        std::set<std::string> texts;
        int col = -1;
        for (const auto& c : grid_cells(head)) {
            const std::string t = cell_text(c.tc);
            texts.insert(t);
            if (col < 0 && t == page_header)
                col = c.start;
        }
        // A table without the page column is ruled out at once, even when need is empty.
        bool all = col >= 0;
        for (const auto& n : need)
            all = all && texts.count(n);
        if (all) {
            table = tbl;
            page_col = col;
            break;
        }
    }
    if (!table)
        return;
    bool changed = false;
    // Goes through for_each_row with the stash because a long table keeps rows outside the tree.
    // The callback returns true only for a row it has changed.
    for_each_row(pkg.stash, table, [&](std::size_t row, xmlNode* tr) {
        if (row == 0)
            return false;  // the header
        const std::size_t k = row - 1;
        if (k >= anchors.size() || anchors[k].empty())
            return false;
        auto cells = grid_cells(tr);
        if (cells.empty())
            return false;
        // The cell is found by grid column, since merged cells shift the plain count: with
        // page_col 3, a cell with start 1 and span 3 covers it (1 <= 3 < 4). A row with no cell
        // over that column uses its last one.
        xmlNode* tc = cells.back().tc;
        for (const auto& c : cells)
            if (c.start <= page_col && page_col < c.start + c.span) {
                tc = c.tc;
                break;
            }
        // The text is read before the runs holding it are removed, as it becomes the text of the
        // link. An empty cell gets no link, because there would be nothing to click.
        const std::string text = cell_text(tc);
        xmlNode* p = first_w(tc, "p");
        if (text.empty() || !p)
            return false;
        for (xmlNode* r : children(p, W_NS, "r"))
            unlink_free(r);
        xmlNode* link = add_w(p, "hyperlink");
        set_w_attr(link, "anchor", anchors[k]);
        xmlNode* r = add_w(link, "r");
        xmlNode* rpr = add_w(r, "rPr");
        // LibreOffice writes a link into the PDF only when its run carries
        // a hyperlink character style; Word shows the same either way.
        add_w_val(rpr, "rStyle", "Hyperlink");
        add_w_val(rpr, "color", "0563C1");
        add_w_val(rpr, "sz", "16");
        add_w_val(rpr, "u", "single");
        add_text(r, "t", text);
        changed = true;
        return true;
    });
    if (changed)
        save_package(pkg, docx_path);
}

}  // namespace kvr::report
