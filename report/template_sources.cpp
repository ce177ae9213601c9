/*
 * Finds the Word templates and prepares the front, sheet and back documents a build starts from.
 * The located paths are kept in one value behind a mutex, and _resolve_build_templates either
 * splits the combined template into its skeletons or takes the three separate files; on both ways
 * the front passes through _fix_cover_signer. build_combined goes the other way and joins three
 * templates, with hidden marker paragraphs that split_combined later cuts at. Both move content
 * through _append_block, which carries the referenced parts over first and then copies the XML
 * with its relationship ids rewritten. Edits stay in memory until a package is flushed and saved.
 */
#include "report/template_sources.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include "base/text.h"
#include "base/user_error.h"
#include "decode/finding.h"
#include "office/docx_template.h"
#include "office/zip_package.h"
#include "office/ooxml.h"
#include "report/lanczos.h"
#include "report/optional_step.h"

namespace kvr::report {

namespace {

using office::ZipPackage;
using office::ooxml::body_of;
using office::ooxml::ContentTypes;
using office::ooxml::descendants_w;
using office::ooxml::element_children;
using office::ooxml::extension_of;
using office::ooxml::final_sectpr;
using office::ooxml::insert_block;
using office::ooxml::first_w;
using office::ooxml::is_el;
using office::ooxml::is_w;
using office::ooxml::new_w;
using office::ooxml::parse_xml;
using office::ooxml::R_NS;
using office::ooxml::Relationship;
using office::ooxml::Relationships;
using office::ooxml::rels_name_for;
using office::ooxml::resolve_target;
using office::ooxml::serialize_xml;
using office::ooxml::w_text;
using office::ooxml::WordPackage;
using office::ooxml::XmlDoc;

constexpr const char* MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char* DC_NS = "http://purl.org/dc/elements/1.1/";
// Compared as a whole string: it decides whether a part is shared by content (carry_picture) or
// copied under a new number (carry_part).
constexpr const char* REL_IMAGE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// ------------------------------------------------------------ XML basics

std::string node_text(const xmlNode* n)
{
    // libxml2 hands over an allocated string, which is copied and then freed here. Attributes work
    // too, which is why callers cast an xmlAttr to xmlNode.
    xmlChar* v = xmlNodeGetContent(n);
    if (!v)
        return {};
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// Every element below (and including) n, in document order.
void walk(xmlNode* n, const std::function<void(xmlNode*)>& f)
{
    // The loop also goes on to the siblings after n, so passing p->children covers the whole
    // content of p. The callback must not free its element, because its children and next pointer
    // are read afterwards.
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        f(n);
        walk(n->children, f);
    }
}
// Stays within n and its descendants, unlike walk. Callers need this for a single block, whose
// following siblings may belong to another group.
void walk_one(xmlNode* n, const std::function<void(xmlNode*)>& f)
{
    if (!n || n->type != XML_ELEMENT_NODE)
        return;
    f(n);
    walk(n->children, f);
}

// A paragraph with no run whose properties hold section properties.
bool is_pure_section_break(xmlNode* p)
{
    if (!is_w(p, "p"))
        return false;
    // A run at any depth counts, so a paragraph that has text as well as section properties is not
    // taken for a mere break and is kept.
    bool run = false;
    walk(p->children, [&](xmlNode* e) { run = run || is_w(e, "r"); });
    xmlNode* ppr = first_w(p, "pPr");
    return !run && ppr && first_w(ppr, "sectPr");
}

// A deep copy of `node` (from any document) for `parent` in `doc`, its
// namespaces bound to the declarations in scope there.
xmlNode* clone_into(xmlDocPtr src_doc, xmlNode* node, xmlDocPtr doc, xmlNode* parent)
{
    xmlNode* copy = nullptr;
    // The 1 asks for a deep copy. Giving the future parent lets libxml2 look up namespaces in
    // scope there; the callers still link the copy into the tree themselves.
    if (xmlDOMWrapCloneNode(nullptr, src_doc, node, &copy, doc, parent, 1, 0) != 0 || !copy)
        throw std::runtime_error("could not copy an element of the document");
    return copy;
}

// Declares on the destination root every namespace the source root declares
// under a prefix the destination lacks, and marks the source's ignorable
// prefixes ignorable there too: copied content then means the same thing.
void merge_root_namespaces(xmlDocPtr src, xmlDocPtr dst)
{
    xmlNode* sroot = xmlDocGetRootElement(src);
    xmlNode* droot = xmlDocGetRootElement(dst);
    auto has_prefix = [&](const xmlChar* prefix) {
        for (xmlNs* ns = droot->nsDef; ns; ns = ns->next)
            if (xmlStrEqual(ns->prefix, prefix))
                return true;
        return false;
    };
    // A prefix the destination already declares keeps its binding. The default declaration has no
    // prefix and is not carried, since on the destination's root it would apply to that document's
    // unprefixed elements.
    for (xmlNs* ns = sroot->nsDef; ns; ns = ns->next)
        if (ns->prefix && !has_prefix(ns->prefix))
            xmlNewNs(droot, ns->href, ns->prefix);
    const std::string src_ign = office::ooxml::attr(sroot, MC_NS, "Ignorable").value_or("");
    if (src_ign.empty())
        return;
    std::string dst_ign = office::ooxml::attr(droot, MC_NS, "Ignorable").value_or("");
    std::set<std::string> have;
    // Ignorable is a list separated by spaces: for "w14 w15" the first turn takes "w14" and moves
    // to index 4, the second finds no space, takes "w15" and ends the loop.
    for (std::size_t i = 0; i < dst_ign.size();) {
        const auto sp = dst_ign.find(' ', i);
        have.insert(dst_ign.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
        i = sp == std::string::npos ? dst_ign.size() : sp + 1;
    }
    bool changed = false;
    for (std::size_t i = 0; i < src_ign.size();) {
        const auto sp = src_ign.find(' ', i);
        const std::string p = src_ign.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
        i = sp == std::string::npos ? src_ign.size() : sp + 1;
        // Only a prefix declared on the destination root may be listed, because markup
        // compatibility treats an undeclared one as an error. With "w14" there and "w14 wp14" in
        // the source, the result is "w14 wp14".
        if (!p.empty() && !have.count(p) && has_prefix(BAD_CAST p.c_str())) {
            dst_ign += (dst_ign.empty() ? "" : " ") + p;
            have.insert(p);
            changed = true;
        }
    }
    if (changed) {
        // The attribute itself needs a prefix for its namespace, so one is declared when the
        // destination has none.
        xmlNs* mc = xmlSearchNsByHref(dst, droot, BAD_CAST MC_NS);
        if (!mc)
            mc = xmlNewNs(droot, BAD_CAST MC_NS, BAD_CAST "mc");
        xmlSetNsProp(droot, mc, BAD_CAST "Ignorable", BAD_CAST dst_ign.c_str());
    }
}

// ------------------------------------------------------------ package parts

std::string dir_of(const std::string& part)
{
    // "word/header1.xml" gives "word"; a part at the top of the package gives an empty string.
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? "" : part.substr(0, slash);
}

std::string relative_target(const std::string& from_dir, const std::string& part)
{
    // Relationship targets are written relative to the folder of the part that owns them: from
    // "word", the part "word/media/a.png" becomes "media/a.png".
    return fs::path(part).lexically_relative(from_dir.empty() ? "." : from_dir).generic_string();
}

// Copies the parts that relationships of one package name into another
// package: pictures identical to one already under word/media/ are shared,
// new ones become "word/media/kvrmerge<N>.<ext>", other parts take their
// own name with the smallest free number (and bring their own relationships).
class Carrier {
public:
    // Keeps references only, so both packages and both content type tables must outlive the
    // carrier.
    Carrier(const ZipPackage& src, const ContentTypes& src_types, ZipPackage& dst, ContentTypes& dst_types)
        : m_src(src), m_dst(dst), m_src_types(src_types), m_dst_types(dst_types)
    {
    }

    // The id in `dst_rels` (relationships of a part in `dst_dir`) for the
    // relationship `rel` of a source part in `src_dir`; nothing when it
    // cannot be carried.
    std::optional<std::string> carry(const Relationship& rel, const std::string& src_dir, Relationships& dst_rels,
                                     const std::string& dst_dir)
    {
        // An external target is an address and not a part, so there is nothing to copy and it is
        // passed on unchanged.
        if (rel.external)
            return dst_rels.relate(rel.type, rel.target, true);
        const std::string part = resolve_target(src_dir, rel.target);
        const std::string* bytes = m_src.find(part);
        if (!bytes)
            return std::nullopt;
        std::string new_part;
        if (rel.type == REL_IMAGE)
            new_part = carry_picture(part, *bytes);
        else
            new_part = carry_part(part, *bytes);
        if (new_part.empty())
            return std::nullopt;
        return dst_rels.relate(rel.type, relative_target(dst_dir, new_part), false);
    }

private:
    std::string carry_picture(const std::string& part, const std::string& bytes)
    {
        for (const std::string& name : m_dst.names())
            if (name.rfind("word/media/", 0) == 0 && m_dst.get(name) == bytes)
                return name;
        const std::string ext = extension_of(part);
        std::string name;
        // Takes the first free number for this extension: with kvrmerge1.png present the next PNG
        // becomes kvrmerge2.png, while a JPEG can still be kvrmerge1.jpeg.
        for (int n = 1;; ++n) {
            name = "word/media/kvrmerge" + std::to_string(n) + (ext.empty() ? "" : "." + ext);
            if (!m_dst.contains(name))
                break;
        }
        m_dst.set(name, bytes);
        // Each part of a package needs a content type, so the source's type is registered for the
        // new name along with the bytes.
        m_dst_types.cover(name, m_src_types.type_of(part));
        return name;
    }

    std::string carry_part(const std::string& part, const std::string& bytes)
    {
        // A part reached through several relationships is copied once, and later requests get the
        // first copy's name.
        if (const auto it = m_done.find(part); it != m_done.end())
            return it->second;
        // Splits off the number before the extension: "word/header2.xml" gives "word/header", "2"
        // and ".xml", so the names tried are word/header1.xml, word/header2.xml and so on until
        // one is free.
        static const std::regex numbered(R"(^(.*?)(\d*)(\.[^./]*)?$)");
        std::smatch m;
        std::string head = part, tail;
        if (std::regex_match(part, m, numbered)) {
            head = m[1].str();
            tail = m[3].str();
        }
        std::string name;
        for (int n = 1;; ++n) {
            name = head + std::to_string(n) + tail;
            if (!m_dst.contains(name))
                break;
        }
        // Noted and stored before its relationships are followed: parts that refer to each other
        // then find the entry instead of recursing without end, and the chosen name counts as
        // taken.
        m_done[part] = name;
        m_dst.set(name, bytes);
        m_dst_types.cover(name, m_src_types.type_of(part));
        // Its own relationships (a header's picture) come along.
        Relationships own = Relationships::from(m_src.find(rels_name_for(part)), rels_name_for(part));
        if (!own.all().empty()) {
            // A copy of the list is walked because retarget changes the relationships during the
            // loop.
            const std::vector<Relationship> listed = own.all();
            for (const Relationship& r : listed) {
                if (r.external)
                    continue;
                const std::string target = resolve_target(dir_of(part), r.target);
                const std::string* b = m_src.find(target);
                const std::string moved =
                    !b ? std::string() : r.type == REL_IMAGE ? carry_picture(target, *b) : carry_part(target, *b);
                // Only the target changes and the id stays, so the XML of the copied part needs no
                // rewriting.
                if (!moved.empty())
                    own.retarget(r.id, relative_target(dir_of(name), moved));
            }
            m_dst.set(rels_name_for(name), own.serialize());
        }
        return name;
    }

    const ZipPackage& m_src;
    ZipPackage& m_dst;
    const ContentTypes& m_src_types;
    ContentTypes& m_dst_types;
    // Source part name to its name in the destination. Only carry_part uses it, as pictures are
    // matched by their bytes.
    std::map<std::string, std::string> m_done;
};

// The namespace is checked as well as the name, because an attribute such as w:id on a bookmark is
// a plain number and must not be remapped.
bool is_rid_attr(const xmlAttr* a)
{
    return a->ns && xmlStrEqual(a->ns->href, BAD_CAST R_NS) &&
           (xmlStrEqual(a->name, BAD_CAST "embed") || xmlStrEqual(a->name, BAD_CAST "link") ||
            xmlStrEqual(a->name, BAD_CAST "id"));
}

// Relationship ids referenced anywhere in the blocks, in order of appearance.
std::vector<std::string> _collect_rids(const std::vector<xmlNode*>& blocks)
{
    std::vector<std::string> ids;
    // An id used by several elements is listed once, so its part is carried once.
    std::set<std::string> seen;
    for (xmlNode* b : blocks)
        walk_one(b, [&](xmlNode* e) {
            for (xmlAttr* a = e->properties; a; a = a->next)
                if (is_rid_attr(a)) {
                    const std::string v = node_text(reinterpret_cast<xmlNode*>(a));
                    if (seen.insert(v).second)
                        ids.push_back(v);
                }
        });
    return ids;
}

// Each attribute is looked up once by its old value, so a map of rId1 to rId2 and rId2 to rId3
// does not chain. Ids not in the map stay as they are.
void remap_rids(xmlNode* block, const std::map<std::string, std::string>& map)
{
    // Setting an attribute that exists replaces its value in place, so the attribute list can be
    // walked while it is edited.
    walk_one(block, [&](xmlNode* e) {
        for (xmlAttr* a = e->properties; a; a = a->next)
            if (is_rid_attr(a)) {
                const auto it = map.find(node_text(reinterpret_cast<xmlNode*>(a)));
                if (it != map.end())
                    xmlSetNsProp(e, a->ns, a->name, BAD_CAST it->second.c_str());
            }
    });
}

// A Word package with its document, relationships and content types
// parsed; damage inside it is the user's to repair.
WordPackage open_word(const fs::path& path)
{
    // Outside the try block, so errors from opening the file keep their own message; only failures
    // while reading its parts are reported as damage.
    ZipPackage zip = office::open_word_document(path);
    try {
        return WordPackage::from_zip(std::move(zip), path.filename().string());
    } catch (const std::exception& e) {
        throw UserError("'" + path.filename().string() + "' is damaged: " + e.what() + ".");
    }
}

xmlNode* body(const WordPackage& d) { return body_of(d.document.get()); }

// Appends copies of `blocks` (elements of `src`) to the body of `dst`, with
// the parts they reference carried along.
void _append_block(const WordPackage& src, const std::vector<xmlNode*>& blocks, WordPackage& dst)
{
    // One carrier serves all blocks, so a part that two of them share is copied once.
    Carrier carrier(src.zip, src.types, dst.zip, dst.types);
    std::map<std::string, std::string> relmap;
    // Parts are carried before any XML is copied, since the new ids must be known when the copies
    // are rewritten.
    for (const std::string& id : _collect_rids(blocks))
        if (const Relationship* rel = src.rels.find(id))
            if (auto new_id = carrier.carry(*rel, "word", dst.rels, "word"))
                relmap[id] = *new_id;
    // Must come before the cloning, so that the copies can bind to the declarations added to the
    // destination's root.
    merge_root_namespaces(src.document.get(), dst.document.get());
    xmlNode* dst_body = body(dst);
    for (xmlNode* b : blocks) {
        xmlNode* copy = clone_into(src.document.get(), b, dst.document.get(), dst_body);
        // The ids are rewritten in the copy; the source document stays untouched.
        remap_rids(copy, relmap);
        insert_block(dst_body, copy);
    }
}

// The body's blocks, its final section properties left out.
std::vector<xmlNode*> body_blocks(xmlNode* body)
{
    std::vector<xmlNode*> out = element_children(body);
    // Only a last element that is sectPr is dropped; section properties inside a paragraph belong
    // to that block and stay with it.
    if (!out.empty() && is_w(out.back(), "sectPr"))
        out.pop_back();
    return out;
}

// Ends the current last section with a section-break paragraph carrying its
// properties; the body's final properties then describe a new section that
// starts on a new page and inherits its header and footer.
void start_new_section(WordPackage& d)
{
    xmlNode* b = body(d);
    xmlNode* sect = final_sectpr(b);
    // A body without final section properties gets an empty set, so that there is something to
    // copy and to hold the new section's setup.
    if (!sect) {
        sect = new_w(b, "sectPr");
        xmlAddChild(b, sect);
    }
    xmlNode* p = new_w(b, "p");
    xmlNode* ppr = xmlNewChild(p, p->ns, BAD_CAST "pPr", nullptr);
    // Placed directly before the final properties, which makes it the last paragraph of the
    // section being ended.
    xmlAddPrevSibling(sect, p);
    xmlAddChild(ppr, clone_into(d.document.get(), sect, d.document.get(), ppr));
    // Runs after the copy, so the ended section keeps these entries. A section without references
    // takes over the previous ones, and one without a type starts on a new page by default. The
    // children come as a separate list, so freeing them does not upset the loop.
    for (xmlNode* c : element_children(sect))
        if (is_w(c, "headerReference") || is_w(c, "footerReference") || is_w(c, "type")) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
}

// Page size and margins of one section onto another, in schema order.
void _copy_pgsetup(xmlDocPtr src_doc, xmlNode* src, xmlDocPtr dst_doc, xmlNode* dst)
{
    // Either side may have no section properties, for example a template without any; the setup is
    // then left alone.
    if (!src || !dst)
        return;
    // The elements that come after pgMar in the schema's order; a new pgSz or pgMar goes before
    // the first of them.
    static const std::set<std::string> after_margins = {
        "paperSrc", "pgBorders", "lnNumType", "pgNumType", "cols", "formProt", "vAlign", "noEndnote",
        "titlePg",  "textDirection", "bidi", "rtlGutter", "docGrid", "printerSettings", "sectPrChange"};
    for (const char* local : {"pgSz", "pgMar"}) {
        xmlNode* from = first_w(src, local);
        if (!from)
            continue;
        // An element already there keeps its place and has its attributes overwritten one by one
        // with the source's values.
        if (xmlNode* to = first_w(dst, local)) {
            for (xmlAttr* a = from->properties; a; a = a->next) {
                const std::string v = node_text(reinterpret_cast<xmlNode*>(a));
                xmlNs* ns = a->ns ? xmlSearchNsByHref(dst_doc, to, a->ns->href) : nullptr;
                xmlSetNsProp(to, ns, a->name, BAD_CAST v.c_str());
            }
            continue;
        }
        xmlNode* copy = clone_into(src_doc, from, dst_doc, dst);
        xmlNode* before = nullptr;
        // With only headerReference and cols present, pgSz goes in before cols, and then pgMar
        // before cols too, which leaves it after pgSz as the schema wants.
        for (xmlNode* c : element_children(dst)) {
            const std::string name = reinterpret_cast<const char*>(c->name);
            if (after_margins.count(name) || (std::string(local) == "pgSz" && name == "pgMar")) {
                before = c;
                break;
            }
        }
        if (before)
            xmlAddPrevSibling(before, copy);
        else
            xmlAddChild(dst, copy);
    }
}

// The vanish property hides the paragraph in Word while its text stays in the XML, where
// split_combined looks for it. The caller inserts the returned paragraph.
xmlNode* marker_paragraph(xmlNode* body, const char* text)
{
    xmlNode* p = new_w(body, "p");
    xmlNs* w = p->ns;
    xmlNode* r = xmlNewChild(p, w, BAD_CAST "r", nullptr);
    xmlNode* rpr = xmlNewChild(r, w, BAD_CAST "rPr", nullptr);
    xmlNewChild(rpr, w, BAD_CAST "vanish", nullptr);
    xmlNewTextChild(r, w, BAD_CAST "t", BAD_CAST text);
    return p;
}

// The Comments property of docProps/core.xml set to `stamp`.
void set_comments(ZipPackage& pkg, const std::string& stamp)
{
    static const char* CP_NS = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
    XmlDoc doc;
    if (const std::string* xml = pkg.find("docProps/core.xml"))
        doc = parse_xml(*xml, "docProps/core.xml");
    // A package without core properties is left as it is; none are created for the stamp.
    if (!doc)
        return;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* desc = nullptr;
    for (xmlNode* c : element_children(root))
        if (is_el(c, DC_NS, "description"))
            desc = c;
    if (!desc) {
        xmlNs* dc = xmlSearchNsByHref(doc.get(), root, BAD_CAST DC_NS);
        if (!dc)
            dc = xmlNewNs(root, BAD_CAST DC_NS, BAD_CAST "dc");
        desc = xmlNewChild(root, dc, BAD_CAST "description", nullptr);
    }
    // Cleared first and then added as plain text: xmlNodeAddContent escapes the stamp, whereas
    // xmlNodeSetContent would read an "&" in it as the start of an entity.
    xmlNodeSetContent(desc, nullptr);
    xmlNodeAddContent(desc, BAD_CAST stamp.c_str());
    (void)CP_NS;
    pkg.set("docProps/core.xml", serialize_xml(doc.get()));
}

bool file_exists(const fs::path& p)
{
    // With the error code, a folder that can't be read counts as "no file" instead of throwing.
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

std::mutex g_files_mutex;
// Guarded by g_files_mutex; empty until the first template_files or set_template_files call.
std::optional<TemplateFiles> g_files;

}  // namespace

// ------------------------------------------------------------ locating

bool TemplateFiles::combined_usable() const
{
    // The combined template alone is not enough: split_combined pours its three parts into the
    // three skeletons.
    return file_exists(combined) && file_exists(skel_front) && file_exists(skel_page1) && file_exists(skel_back);
}

fs::path _find_template(const fs::path& program_dir, std::string_view name)
{
    // The first folder that has the file wins, so a copy in the template folder hides one beside
    // the program.
    for (const fs::path& dir : {program_dir / TEMPLATE_DIR_NAME, program_dir / "Templates", program_dir})
        if (file_exists(dir / name))
            return dir / name;
    // Nothing was found; the path beside the program is returned anyway, so that require_templates
    // can name the missing file.
    return program_dir / name;
}

TemplateFiles locate_templates(const fs::path& program, const fs::path& resource_dir)
{
    TemplateFiles t;
    t.combined = _find_template(program, COMBINED_NAME);
    t.front = _find_template(program, FRONT_NAME);
    t.page1 = _find_template(program, PAGE_NAME);
    t.back = _find_template(program, BACK_NAME);
    // Shown to the user when a template is missing; keep it the same as the folders and order in
    // _find_template.
    t.searched = {program / TEMPLATE_DIR_NAME, program / "Templates", program};
    std::error_code ec;
    fs::path res = resource_dir;
    // Without a given folder the resource folder beside the program is used, or the program folder
    // itself if there is none. The skeletons then have the same paths as separate templates lying
    // directly beside the program.
    if (res.empty())
        res = fs::is_directory(program / RESOURCE_DIR_NAME, ec) ? program / RESOURCE_DIR_NAME : program;
    t.skel_front = res / FRONT_NAME;
    t.skel_page1 = res / PAGE_NAME;
    t.skel_back = res / BACK_NAME;
    return t;
}

// Qt can tell the folder only once an application object exists; before that the link to the
// running executable is read, and the current folder is the last resort.
fs::path program_dir()
{
    if (QCoreApplication::instance())
        return fs::path(QCoreApplication::applicationDirPath().toStdString());
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty())
        return exe.parent_path();
    return fs::current_path(ec);
}

// Searches on the first call only; templates moved later go unnoticed until set_template_files
// puts in another value.
const TemplateFiles& template_files()
{
    std::lock_guard lock(g_files_mutex);
    if (!g_files)
        g_files = locate_templates(program_dir());
    return *g_files;
}

void set_template_files(TemplateFiles files)
{
    std::lock_guard lock(g_files_mutex);
    g_files = std::move(files);
}

// Passes when the combined template and its skeletons are there, whatever the state of the
// separate ones. Otherwise the first missing separate template is reported.
void require_templates(const TemplateFiles& files)
{
    if (files.combined_usable())
        return;
    for (const fs::path* p : {&files.front, &files.page1, &files.back}) {
        if (file_exists(*p))
            continue;
        std::string where;
        for (const fs::path& dir : files.searched)
            where += (where.empty() ? "" : ", ") + dir.string();
        throw UserError("Missing template: " + p->string() +
                        "\nNeed 'Report Template.docx' (or report_front.docx, report_page1.docx and "
                        "report_back.docx) next to the app.\nRestore the missing file from a backup (Dropbox "
                        "version history or a .bak copy)." +
                        (where.empty() ? std::string() : "\nLooked in: " + where));
    }
}

// ------------------------------------------------------------ choosing

ResolvedTemplates _resolve_build_templates(const fs::path& work_dir, const LogFn& log)
{
    return _resolve_build_templates(template_files(), work_dir, log);
}

ResolvedTemplates _resolve_build_templates(const TemplateFiles& files, const fs::path& work_dir, const LogFn& log)
{
    auto say = [&](const std::string& line) {
        if (log)
            log(line);
        else
            std::cout << line << std::endl;
    };
    // The combined template comes first; the separate ones are used only if it or a skeleton is
    // absent, not when splitting it fails.
    if (file_exists(files.combined)) {
        if (file_exists(files.skel_front) && file_exists(files.skel_page1) && file_exists(files.skel_back)) {
            try {
                const fs::path dir = work_dir / "_templates";
                fs::create_directories(dir);
                const SplitResult s =
                    split_combined(files.combined, files.skel_front, files.skel_page1, files.skel_back, dir);
                // The signer is corrected in the split copy inside the work folder, so the user's
                // own template is not written to. The last field tells the caller that the
                // combined template was used.
                return {_fix_cover_signer(s.front, dir, log), s.page1, s.back, files.combined};
            } catch (const std::exception& e) {
                // Falling back to the separate templates would build a report
                // without the user's edits, and nobody would notice.
                std::string why = e.what();
                // The text goes between brackets with a full stop after them, so "is damaged." is
                // cut to "is damaged".
                while (!why.empty() && (why.back() == '.' || why.back() == '\n'))
                    why.pop_back();
                throw UserError("Your report template " + files.combined.filename().string() +
                                " can't be used (" + why + ").\nIt is in " + files.combined.parent_path().string() +
                                ". Open it in Word and save it as a Word Document (.docx), or restore it from a "
                                "backup (Dropbox version history or a .bak copy), then build again.");
            }
        } else {
            say("Note: combined template found but skeletons are missing; using the separate templates instead.");
        }
    }
    return {_fix_cover_signer(files.front, work_dir, log), files.page1, files.back, std::nullopt};
}

// ------------------------------------------------------------ split / combine

SplitResult split_combined(const fs::path& combined, const fs::path& front_skel, const fs::path& page_skel,
                           const fs::path& back_skel, const fs::path& out_dir)
{
    const WordPackage comb = open_word(combined);
    // Indexed 0 front, 1 sheet, 2 back. A layout from build_combined reads A, break, photo mark,
    // B, break, back mark, C; the marks are dropped and the groups become A with its break, B with
    // its break, and C.
    std::vector<xmlNode*> groups[3];
    int group = 0;
    for (xmlNode* block : body_blocks(body(comb))) {
        if (is_w(block, "p")) {
            // Trimmed, so spaces around a marker do no harm, but the rest must match exactly;
            // otherwise the marker is kept as ordinary content.
            const std::string text = base::trim(w_text(block));
            if (text == MARK_PHOTO) {
                group = 1;
                continue;
            }
            if (text == MARK_BACK) {
                group = 2;
                continue;
            }
        }
        groups[group].push_back(block);
    }
    // The section breaks the combined layout added end the front and sheet
    // parts; each skeleton brings its own section properties instead.
    for (int g : {0, 1})
        if (!groups[g].empty() && is_pure_section_break(groups[g].back()))
            groups[g].pop_back();

    // Both arrays follow the group numbers, so the three orders must be changed together.
    const fs::path skels[3] = {front_skel, page_skel, back_skel};
    const char* names[3] = {"front.docx", "page1.docx", "back.docx"};
    fs::create_directories(out_dir);
    for (int g = 0; g < 3; ++g) {
        WordPackage skel = open_word(skels[g]);
        xmlNode* skel_body = body(skel);
        // Empties the skeleton but keeps its final section properties, which body_blocks leaves
        // out. The list was made beforehand, so its nodes can be freed while looping.
        for (xmlNode* block : body_blocks(skel_body)) {
            xmlUnlinkNode(block);
            xmlFreeNode(block);
        }
        // Text and comments between blocks go too.
        for (xmlNode* c = skel_body->children; c;) {
            // Read before the node is freed, as its link is gone afterwards.
            xmlNode* next = c->next;
            if (c->type != XML_ELEMENT_NODE) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
            }
            c = next;
        }
        // The groups point into the tree of comb, which therefore has to stay open and unchanged
        // until the last part is written.
        _append_block(comb, groups[g], skel);
        skel.flush().save(out_dir / names[g]);
    }
    return {out_dir / names[0], out_dir / names[1], out_dir / names[2]};
}

fs::path build_combined(const fs::path& front, const fs::path& page1, const fs::path& back, const fs::path& out_path,
                        const std::string& version_stamp)
{
    // The front is the base that the others are added to, so the result keeps its package,
    // including the styles.
    WordPackage master = open_word(front);
    const WordPackage page = open_word(page1);
    const WordPackage tail = open_word(back);
    // Looks through the whole document, so section properties inside a paragraph count too: the
    // sheet gives the setup of its first section, the back that of its last.
    auto first_sectpr = [](const WordPackage& d) {
        const auto all = descendants_w(xmlDocGetRootElement(d.document.get()), "sectPr");
        return all.empty() ? nullptr : all.front();
    };
    auto last_sectpr = [](const WordPackage& d) {
        const auto all = descendants_w(xmlDocGetRootElement(d.document.get()), "sectPr");
        return all.empty() ? nullptr : all.back();
    };

    // The order matters: the old section is closed before the page setup changes, or the front
    // would take on the sheet's size. The marker then opens the new section, which puts the break
    // just before it, where split_combined expects to remove it.
    start_new_section(master);
    _copy_pgsetup(page.document.get(), first_sectpr(page), master.document.get(), final_sectpr(body(master)));
    insert_block(body(master), marker_paragraph(body(master), MARK_PHOTO));
    _append_block(page, body_blocks(body(page)), master);

    // Closes the sheet section with the setup it was just given; the final properties are then
    // free for the back.
    start_new_section(master);
    _copy_pgsetup(tail.document.get(), last_sectpr(tail), master.document.get(), final_sectpr(body(master)));
    insert_block(body(master), marker_paragraph(body(master), MARK_BACK));
    _append_block(tail, body_blocks(body(tail)), master);

    if (!version_stamp.empty())
        set_comments(master.zip, version_stamp);
    master.flush().save(out_path);
    return out_path;
}

// ------------------------------------------------------------ sign-off

fs::path _fix_cover_signer(const fs::path& front, const fs::path& out_dir, const LogFn& log)
{
    // Tells a template that can't be opened, which is passed over silently here, from a failure
    // during the edit, which is noted in the log.
    bool opened = false;
    try {
        WordPackage d = open_word(front);
        opened = true;
        bool changed = false;
        // Paragraphs still to look at. The paragraph with "Sincerely" sets 6 and uses one itself,
        // so it and the next five are covered; another match starts the count again.
        int window = 0;
        for (xmlNode* p : element_children(body(d))) {
            if (!is_w(p, "p"))
                continue;
            const std::string text = w_text(p);
            std::string lowered = text;
            // The cast matters: tolower is undefined for negative values, which bytes above 127
            // can be in a signed char.
            for (char& c : lowered)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (text.find("Sincerely") != std::string::npos || lowered.find("approved by") != std::string::npos)
                window = 6;
            if (window == 0)
                continue;
            --window;
            // The paragraph's own runs (not those of a text box inside it).
            std::vector<xmlNode*> runs;
            walk(p->children, [&](xmlNode* e) {
                if (!is_w(e, "r"))
                    return;
                xmlNode* up = e->parent;
                // Climbs to the nearest enclosing paragraph; for a run in a text box that is the
                // box's paragraph and not p.
                while (up && !is_w(up, "p"))
                    up = up->parent;
                if (up == p)
                    runs.push_back(e);
            });
            // Word may spread one placeholder over several runs, so the search needs the text of
            // all of them joined.
            std::string joined;
            for (xmlNode* r : runs)
                for (xmlNode* t : element_children(r))
                    if (is_w(t, "t"))
                        joined += node_text(t);
            bool here = false;
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"{{ creator_name }}", "{{ report_author }}"},
                                           {"{{ creator_credentials }}", "{{ report_author_credentials }}"}}) {
                // Ends because neither replacement contains the text it replaces.
                for (std::size_t at; (at = joined.find(from)) != std::string::npos;) {
                    joined.replace(at, from.size(), to);
                    here = true;
                }
            }
            if (here && !runs.empty()) {
                // All the text moves into the first run and so takes that run's formatting; the
                // other runs stay but lose their text.
                for (xmlNode* r : runs)
                    for (xmlNode* t : element_children(r))
                        if (is_w(t, "t")) {
                            xmlUnlinkNode(t);
                            xmlFreeNode(t);
                        }
                xmlNode* t = xmlNewTextChild(runs.front(), runs.front()->ns, BAD_CAST "t", nullptr);
                xmlNodeAddContent(t, BAD_CAST joined.c_str());
                // Without it, spaces at the start or end of the text would be dropped when Word
                // reads it.
                xmlNodeSetSpacePreserve(t, 1);
                changed = true;
            }
            // Tested after the replacement, so the paragraph with the company is still handled and
            // is the last one.
            if (text.find("brand_company") != std::string::npos)
                window = 0;
        }
        // With nothing to replace, no file is written and the caller goes on with the original
        // path.
        if (!changed)
            return front;
        const fs::path out = out_dir / "_front_signed.docx";
        fs::create_directories(out_dir);
        d.flush().save(out);
        return out;
    } catch (const std::exception& e) {
        // An unreadable template is reported when the build renders it.
        if (opened)
            log_note(log, std::string("the cover letter and conclusion are signed by the thermographer, not the "
                                      "report author (") + e.what() + "); check who signs them in the draft.");
        return front;
    }
}

// ------------------------------------------------------------ logo

bool _swap_media_logo(const fs::path& docx, const std::string& media_name, const fs::path& logo)
{
    try {
        if (!file_exists(logo) || !file_exists(docx))
            return false;
        ZipPackage pkg = ZipPackage::open(docx);
        const std::string* entry = pkg.find(media_name);
        // Only a picture already in the package is replaced. Its part name stays, so the
        // relationships that point to it need no change.
        if (!entry)
            return false;
        const QImage old = QImage::fromData(reinterpret_cast<const uchar*>(entry->data()),
                                            static_cast<int>(entry->size()));
        QImage src(QString::fromStdString(logo.string()));
        // Also keeps the divisions below from having a zero width or height.
        if (old.isNull() || src.isNull() || src.width() <= 0 || src.height() <= 0)
            return false;
        src = src.convertToFormat(QImage::Format_ARGB32);
        const int W = old.width(), H = old.height();
        // The smaller ratio fits the whole logo inside the old picture: 800 x 400 into 400 x 100
        // gives min(0.5, 0.25) = 0.25, so 200 x 100, drawn 100 pixels from the left.
        const double scale = std::min(static_cast<double>(W) / src.width(), static_cast<double>(H) / src.height());
        // At least one pixel: a 4000 x 2 logo scaled by 0.1 would otherwise get a height of 0.
        const int nw = std::max(1, static_cast<int>(std::floor(src.width() * scale)));
        const int nh = std::max(1, static_cast<int>(std::floor(src.height() * scale)));
        const QImage scaled = lanczos_resize(src, nw, nh);
        if (scaled.isNull())
            return false;
        // Has the old picture's pixel size, so the logo keeps its proportions in the frame laid
        // out for it; the space around it stays transparent.
        QImage canvas(W, H, QImage::Format_ARGB32);
        canvas.fill(Qt::transparent);
        {
            // In a block of its own so that the painter has finished with the canvas before it is
            // saved.
            QPainter painter(&canvas);
            painter.drawImage((W - nw) / 2, (H - nh) / 2, scaled);
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!canvas.save(&buffer, "PNG"))
            return false;
        pkg.set(media_name, std::string(png.constData(), static_cast<std::size_t>(png.size())));
        pkg.save(docx);
        return true;
    } catch (...) {
        // Any failure just means that the logo was not swapped; the document is written only by
        // the save at the very end.
        return false;
    }
}

}  // namespace kvr::report
