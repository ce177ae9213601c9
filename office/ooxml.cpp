/*
 * Holds the XML parts of a Word package as libxml2 trees, edits them and writes them back into the
 * zip. Opening a WordPackage parses the main document, its relationships and the content types;
 * edits then live in those trees until flush() serializes them, so flush() has to run before the
 * zip is saved. Relationships and ContentTypes keep lookup tables beside their tree: lookups read
 * the tables and serialize() reads the tree, so an edit must change both. The free functions find,
 * create and place nodes in these trees, matching elements by namespace URI and local name.
 */
#include "office/ooxml.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/text.h"
#include "office/xml_guard.h"

namespace kvr::office::ooxml {

// In this list and the two below, an element's position is its rank in insert_ordered(). Moving an
// entry changes where new properties land, and a name left out is simply appended.
const std::vector<std::string_view> SECTPR_ORDER = {
    "headerReference", "footerReference", "footnotePr", "endnotePr", "type",    "pgSz",
    "pgMar",           "paperSrc",        "pgBorders",  "lnNumType", "pgNumType", "cols",
    "formProt",        "vAlign",          "noEndnote",  "titlePg",   "textDirection", "bidi",
    "rtlGutter",       "docGrid",         "printerSettings", "sectPrChange"};
const std::vector<std::string_view> RPR_ORDER = {
    "rStyle", "rFonts", "b", "bCs", "i", "iCs", "caps", "smallCaps", "strike", "dstrike",
    "outline", "shadow", "emboss", "imprint", "noProof", "snapToGrid", "vanish", "webHidden",
    "color", "spacing", "w", "kern", "position", "sz", "szCs", "highlight", "u", "effect",
    "bdr", "shd", "fitText", "vertAlign", "rtl", "cs", "em", "lang", "eastAsianLayout",
    "specVanish", "oMath"};
const std::vector<std::string_view> TCPR_ORDER = {
    "cnfStyle", "tcW", "gridSpan", "hMerge", "vMerge", "tcBorders", "shd", "noWrap", "tcMar",
    "textDirection", "tcFitText", "vAlign", "hideMark", "headers", "cellIns", "cellDel",
    "cellMerge", "tcPrChange"};

XmlDoc parse_xml(const std::string& bytes, const std::string& name)
{
    xml_guard::Problem problem;
    xmlDoc* doc = xml_guard::parse(bytes, name, true, problem);
    if (!doc)
        throw std::runtime_error(name + " " + problem.describe());
    return XmlDoc(doc);
}

std::string serialize_xml(xmlDoc* doc)
{
    // Makes the declaration carry standalone="yes".
    doc->standalone = 1;
    xmlChar* buf = nullptr;
    int size = 0;
    // libxml2 allocates the buffer and leaves it null on failure. The bytes are copied into the
    // string before xmlFree() releases it.
    xmlDocDumpMemoryEnc(doc, &buf, &size, "UTF-8");
    if (!buf)
        throw std::runtime_error("out of memory while writing XML");
    std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size));
    xmlFree(buf);
    return out;
}

// Compares the namespace URI and not the prefix, so a part that binds another prefix to the same
// URI still matches. A null node, a node that is not an element and an element without a namespace
// all give false, which lets callers pass the result of a failed search straight in.
bool is_el(const xmlNode* node, const char* ns, const char* local)
{
    return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

std::vector<xmlNode*> element_children(xmlNode* parent)
{
    std::vector<xmlNode*> out;
    if (!parent)
        return out;
    for (xmlNode* c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            out.push_back(c);
    return out;
}

xmlNode* first_child(xmlNode* parent, const char* ns, const char* local)
{
    if (!parent)
        return nullptr;
    for (xmlNode* c = parent->children; c; c = c->next)
        if (is_el(c, ns, local))
            return c;
    return nullptr;
}

std::vector<xmlNode*> children(xmlNode* parent, const char* ns, const char* local)
{
    std::vector<xmlNode*> out;
    if (!parent)
        return out;
    for (xmlNode* c = parent->children; c; c = c->next)
        if (is_el(c, ns, local))
            out.push_back(c);
    return out;
}

namespace {

// Walks a whole sibling list and goes into each element before moving to the next, which yields
// document order. A match is searched too, so a table nested in a table is found as well.
void collect(xmlNode* node, const char* ns, const char* local, std::vector<xmlNode*>& out)
{
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (is_el(node, ns, local))
            out.push_back(node);
        collect(node->children, ns, local, out);
    }
}

// Adds text from w:t elements only; whitespace between other elements is skipped, and tabs or
// breaks written as elements of their own add nothing. CDATA counts as text. Like collect(), it
// goes on through the siblings of the node it is given.
void text_into(xmlNode* node, std::string& out)
{
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (is_w(node, "t")) {
            for (xmlNode* t = node->children; t; t = t->next)
                if ((t->type == XML_TEXT_NODE || t->type == XML_CDATA_SECTION_NODE) && t->content)
                    out += reinterpret_cast<const char*>(t->content);
        } else {
            text_into(node->children, out);
        }
    }
}
}  // namespace

std::vector<xmlNode*> descendants(xmlNode* parent, const char* ns, const char* local)
{
    std::vector<xmlNode*> out;
    if (!parent)
        return out;
    // The parent is tested by itself because collect() would also walk its siblings; handing over
    // its first child keeps the search inside the subtree.
    if (is_el(parent, ns, local))
        out.push_back(parent);
    collect(parent->children, ns, local, out);
    return out;
}

// A null `ns` asks for an attribute that has no namespace, as on the elements of relationship and
// content-type parts. nullopt means the attribute is absent; one that is present but empty gives
// "".
std::optional<std::string> attr(const xmlNode* node, const char* ns, const char* local)
{
    if (!node)
        return std::nullopt;
    xmlChar* v = ns ? xmlGetNsProp(node, BAD_CAST local, BAD_CAST ns)
                    : xmlGetNoNsProp(node, BAD_CAST local);
    if (!v)
        return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

void set_attr(xmlNode* node, const char* ns, const char* prefix, const char* local,
              const std::string& value)
{
    if (!ns) {
        xmlSetProp(node, BAD_CAST local, BAD_CAST value.c_str());
        return;
    }
    // Reuses a declaration already in scope, so `prefix` matters only when the namespace has to be
    // declared on this node.
    xmlNs* n = xmlSearchNsByHref(node->doc, node, BAD_CAST ns);
    if (!n)
        n = xmlNewNs(node, BAD_CAST ns, BAD_CAST prefix);
    xmlSetNsProp(node, n, BAD_CAST local, BAD_CAST value.c_str());
}

// The node is not linked into the tree yet: the caller must attach it or free it. `context` only
// supplies the document and the namespace lookup, and may be null.
xmlNode* new_w(xmlNode* context, const char* local)
{
    xmlDoc* doc = context ? context->doc : nullptr;
    xmlNs* ns = context ? xmlSearchNsByHref(doc, context, BAD_CAST W_NS) : nullptr;
    xmlNode* node = xmlNewDocNode(doc, ns, BAD_CAST local, nullptr);
    // Without a namespace is_w() would not recognise the new element, so it gets its own
    // declaration.
    if (!ns)
        xmlSetNs(node, xmlNewNs(node, BAD_CAST W_NS, BAD_CAST "w"));
    return node;
}

xmlNode* body_of(xmlDoc* doc)
{
    // A document without a root gives nullptr, since first_w() accepts a null parent.
    xmlNode* root = xmlDocGetRootElement(doc);
    return first_w(root, "body");
}

// Looks at the last element child only, ignoring any text after it. Section properties that close
// an earlier section sit inside a paragraph and are not returned.
xmlNode* final_sectpr(xmlNode* body)
{
    if (!body)
        return nullptr;
    xmlNode* last = nullptr;
    for (xmlNode* c = body->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            last = c;
    return is_w(last, "sectPr") ? last : nullptr;
}

// Successive calls keep their order in the document, as each block lands right before the same
// section properties or at the very end.
void insert_block(xmlNode* body, xmlNode* block)
{
    if (xmlNode* sect = final_sectpr(body))
        xmlAddPrevSibling(sect, block);
    else
        xmlAddChild(body, block);
}

std::string w_text(xmlNode* node)
{
    std::string out;
    if (!node)
        return out;
    if (is_w(node, "t")) {
        text_into(node, out);  // only this node's own text below
        return out;
    }
    text_into(node->children, out);
    return out;
}

// xmlFreeNode() does not detach a node from its neighbours, hence the unlink first. Pointers to
// the node or anything below it are invalid afterwards.
void unlink_free(xmlNode* node)
{
    if (!node)
        return;
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

// Ranks go by local name alone. With TCPR_ORDER, a gridSpan (rank 2) added beside tcW (1) and shd
// (6) passes tcW and lands before shd. An existing element of the same name is neither replaced
// nor passed over as later: the new one goes after it.
void insert_ordered(xmlNode* parent, xmlNode* child, const std::vector<std::string_view>& order)
{
    auto rank = [&](const xmlNode* n) -> std::ptrdiff_t {
        auto it = std::find(order.begin(), order.end(), reinterpret_cast<const char*>(n->name));
        // Siblings missing from the list rank -1, below every listed name, so they never stop the
        // search.
        return it == order.end() ? -1 : it - order.begin();
    };
    const auto mine = rank(child);
    if (mine >= 0) {
        for (xmlNode* c = parent->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            if (rank(c) > mine) {
                xmlAddPrevSibling(c, child);
                return;
            }
        }
    }
    xmlAddChild(parent, child);
}

// Returns the existing property element when there is one, so repeated calls do not add a second.
// A new one goes ahead of all other element children, because the schema wants run and paragraph
// properties first.
xmlNode* ensure_first_prop(xmlNode* owner, const char* prop_local)
{
    if (xmlNode* p = first_w(owner, prop_local))
        return p;
    xmlNode* prop = new_w(owner, prop_local);
    xmlNode* first = nullptr;
    for (xmlNode* c = owner->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) {
            first = c;
            break;
        }
    if (first)
        xmlAddPrevSibling(first, prop);
    else
        xmlAddChild(owner, prop);
    return prop;
}

// Joins the target to the base and then folds the segments: "word" with "../customXml/item1.xml"
// pushes word, drops it at "..", and gives "customXml/item1.xml". A ".." with nothing left to drop
// is ignored, so the result stays within the package root.
std::string resolve_target(const std::string& base_dir, const std::string& target)
{
    std::string path = !target.empty() && target[0] == '/' ? target.substr(1)
                                                           : (base_dir.empty() ? target : base_dir + "/" + target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // `start` ends at size + 1, which stops the loop; an empty path or a trailing slash yields one
    // empty segment that is discarded.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string seg = path.substr(start, slash - start);
        if (seg == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string rels_name_for(const std::string& part)
{
    const auto slash = part.rfind('/');
    if (slash == std::string::npos)
        return "_rels/" + part + ".rels";
    return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

std::string extension_of(const std::string& member)
{
    const auto slash = member.rfind('/');
    const auto dot = member.rfind('.');
    // A dot before the last slash belongs to a folder name. "_rels/.rels" gives "rels".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = member.substr(dot + 1);
    // std::tolower() is undefined for negative values, so bytes pass through unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

namespace {
// The target goes in as written, without resolving it: "media/a.png" and "/word/media/a.png" are
// different keys. The last letter keeps an external link apart from an internal part with the same
// text.
std::string rel_key(const std::string& type, const std::string& target, bool external)
{
    return type + '\n' + target + '\n' + (external ? "x" : "i");
}
}  // namespace

Relationships Relationships::from(const std::string* bytes, const std::string& name)
{
    Relationships r;
    if (bytes) {
        r.m_doc = parse_xml(*bytes, name);
    } else {
        r.m_doc = parse_xml(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>",
            name);
    }
    for (xmlNode* c : children(xmlDocGetRootElement(r.m_doc.get()), PR_NS, "Relationship")) {
        Relationship rel;
        rel.id = attr(c, nullptr, "Id").value_or("");
        rel.type = attr(c, nullptr, "Type").value_or("");
        rel.target = attr(c, nullptr, "Target").value_or("");
        rel.external = attr(c, nullptr, "TargetMode").value_or("") == "External";
        r.m_ids.insert(rel.id);
        // emplace() keeps the first id when two relationships share type and target, so relate()
        // returns the earlier one.
        r.m_by_key.emplace(rel_key(rel.type, rel.target, rel.external), rel.id);
        r.m_list.push_back(std::move(rel));
    }
    return r;
}

// The pointer goes into m_list, so adding or removing a relationship can invalidate it.
const Relationship* Relationships::find(const std::string& id) const
{
    for (const auto& r : m_list)
        if (r.id == id)
            return &r;
    return nullptr;
}

std::string Relationships::relate(const std::string& type, const std::string& target, bool external)
{
    auto it = m_by_key.find(rel_key(type, target, external));
    if (it != m_by_key.end())
        return it->second;
    return add(type, target, external);
}

std::string Relationships::add(const std::string& type, const std::string& target, bool external)
{
    // m_next is where the search resumes, and no id below it is free. With rId1, rId2 and rId4
    // taken, this gives rId3 and the next call rId5.
    while (m_ids.count("rId" + std::to_string(m_next)))
        ++m_next;
    std::string id = "rId" + std::to_string(m_next);
    xmlNode* root = xmlDocGetRootElement(m_doc.get());
    xmlNode* el = xmlNewDocNode(m_doc.get(), root->ns, BAD_CAST "Relationship", nullptr);
    xmlSetProp(el, BAD_CAST "Id", BAD_CAST id.c_str());
    xmlSetProp(el, BAD_CAST "Type", BAD_CAST type.c_str());
    xmlSetProp(el, BAD_CAST "Target", BAD_CAST target.c_str());
    if (external)
        xmlSetProp(el, BAD_CAST "TargetMode", BAD_CAST "External");
    xmlAddChild(root, el);
    m_ids.insert(id);
    m_by_key.emplace(rel_key(type, target, external), id);
    m_list.push_back({id, type, target, external});
    return id;
}

void Relationships::remove(const std::string& id)
{
    xmlNode* root = xmlDocGetRootElement(m_doc.get());
    // children() returns a separate list, so freeing nodes does not disturb the loop.
    for (xmlNode* c : children(root, PR_NS, "Relationship"))
        if (attr(c, nullptr, "Id").value_or("") == id)
            unlink_free(c);
    for (auto it = m_list.begin(); it != m_list.end();) {
        if (it->id == id) {
            auto k = m_by_key.find(rel_key(it->type, it->target, it->external));
            // Another relationship may hold the same type and target; its entry must survive.
            if (k != m_by_key.end() && k->second == id)
                m_by_key.erase(k);
            it = m_list.erase(it);
        } else {
            ++it;
        }
    }
    m_ids.erase(id);
    // The freed number may be below m_next, so the search starts over to keep handing out the
    // smallest one.
    m_next = 1;
}

// Keeps the id, so references to it in the document stay valid and now lead to the new target.
void Relationships::retarget(const std::string& id, const std::string& target)
{
    xmlNode* root = xmlDocGetRootElement(m_doc.get());
    for (xmlNode* c : children(root, PR_NS, "Relationship"))
        if (attr(c, nullptr, "Id").value_or("") == id)
            xmlSetProp(c, BAD_CAST "Target", BAD_CAST target.c_str());
    for (auto& r : m_list)
        if (r.id == id) {
            // The old key has to be looked up before r.target changes, or its stale entry would
            // remain and relate() would return this id for the old target.
            auto k = m_by_key.find(rel_key(r.type, r.target, r.external));
            if (k != m_by_key.end() && k->second == id)
                m_by_key.erase(k);
            r.target = target;
            m_by_key.emplace(rel_key(r.type, r.target, r.external), id);
        }
}

std::string Relationships::serialize() const { return serialize_xml(m_doc.get()); }

ContentTypes ContentTypes::from(const std::string& bytes)
{
    ContentTypes ct;
    ct.m_doc = parse_xml(bytes, "[Content_Types].xml");
    xmlNode* root = xmlDocGetRootElement(ct.m_doc.get());
    // Keys are lower-cased here and in every lookup, because part names and extensions are
    // compared without regard to case. The first of several equal entries wins.
    for (xmlNode* c : children(root, CT_NS, "Default"))
        ct.m_defaults.emplace(base::lower_ascii(attr(c, nullptr, "Extension").value_or("")),
                              attr(c, nullptr, "ContentType").value_or(""));
    for (xmlNode* c : children(root, CT_NS, "Override"))
        ct.m_overrides.emplace(base::lower_ascii(attr(c, nullptr, "PartName").value_or("")),
                               attr(c, nullptr, "ContentType").value_or(""));
    return ct;
}

// Members have no leading slash but part names do, so one is added. "word/media/A.PNG" is looked
// up as "/word/media/a.png" among the overrides, then as "png" among the defaults.
std::string ContentTypes::type_of(const std::string& member) const
{
    auto o = m_overrides.find(base::lower_ascii("/" + member));
    if (o != m_overrides.end())
        return o->second;
    auto d = m_defaults.find(extension_of(member));
    return d == m_defaults.end() ? std::string{} : d->second;
}

bool ContentTypes::has_default(const std::string& ext) const { return m_defaults.count(base::lower_ascii(ext)) != 0; }

bool ContentTypes::has_override(const std::string& member) const
{
    return m_overrides.count(base::lower_ascii("/" + member)) != 0;
}

// `ext` comes without its dot. An element is added without looking for an existing one, so check
// has_default() first, as cover() does.
void ContentTypes::add_default(const std::string& ext, const std::string& type)
{
    xmlNode* root = xmlDocGetRootElement(m_doc.get());
    xmlNode* el = xmlNewDocNode(m_doc.get(), root->ns, BAD_CAST "Default", nullptr);
    xmlSetProp(el, BAD_CAST "Extension", BAD_CAST ext.c_str());
    xmlSetProp(el, BAD_CAST "ContentType", BAD_CAST type.c_str());
    // Defaults go before the first Override, as Office writes them.
    if (xmlNode* first = first_child(root, CT_NS, "Override"))
        xmlAddPrevSibling(first, el);
    else
        xmlAddChild(root, el);
    m_defaults[base::lower_ascii(ext)] = type;
}

void ContentTypes::add_override(const std::string& member, const std::string& type)
{
    xmlNode* root = xmlDocGetRootElement(m_doc.get());
    xmlNode* el = xmlNewDocNode(m_doc.get(), root->ns, BAD_CAST "Override", nullptr);
    const std::string part = "/" + member;
    xmlSetProp(el, BAD_CAST "PartName", BAD_CAST part.c_str());
    xmlSetProp(el, BAD_CAST "ContentType", BAD_CAST type.c_str());
    xmlAddChild(root, el);
    // The tree keeps the spelling of the member name; only the lookup key is lower-cased.
    m_overrides[base::lower_ascii(part)] = type;
}

// An empty type changes nothing. For a member with no Override, the first png adds a Default that
// later png files of that type share, while a header part in a package whose "xml" Default is a
// general type needs its own Override. So does a member without an extension.
void ContentTypes::cover(const std::string& member, const std::string& type)
{
    if (type.empty() || type_of(member) == type)
        return;
    const std::string ext = extension_of(member);
    if (!ext.empty() && !has_default(ext))
        add_default(ext, type);
    else
        add_override(member, type);
}

// Afterwards the member falls back to the Default of its extension, if there is one.
void ContentTypes::remove_override(const std::string& member)
{
    const std::string key = base::lower_ascii("/" + member);
    xmlNode* root = xmlDocGetRootElement(m_doc.get());
    for (xmlNode* c : children(root, CT_NS, "Override"))
        if (base::lower_ascii(attr(c, nullptr, "PartName").value_or("")) == key)
            unlink_free(c);
    m_overrides.erase(key);
}

std::string ContentTypes::serialize() const { return serialize_xml(m_doc.get()); }

WordPackage WordPackage::open(const std::filesystem::path& path, std::size_t stash_rows_over)
{
    return from_zip(office::ZipPackage::open(path), path.filename().string(), stash_rows_over);
}

WordPackage WordPackage::from_zip(office::ZipPackage zip, const std::string& name, std::size_t stash_rows_over)
{
    // Both point into `zip`, which is why it is moved into the package only at the end.
    const std::string* doc = zip.find(DOCUMENT_PART);
    const std::string* types = zip.find(CONTENT_TYPES);
    if (!doc || !types)
        throw std::runtime_error(name + " is not a Word document (no word/document.xml)");
    WordPackage p;
    p.name = name;
    // With a limit of 0 the stash stays empty and flush() writes the tree alone.
    if (stash_rows_over > 0) {
        p.document = parse_xml(stash_rows(*doc, p.stash, stash_rows_over), name + ": word/document.xml");
        // The text is written afresh by flush(); the rows live in the stash.
        if (!p.stash.empty())
            zip.set(DOCUMENT_PART, std::string());
    } else {
        p.document = parse_xml(*doc, name + ": word/document.xml");
    }
    if (!body_of(p.document.get()))
        throw std::runtime_error(name + ": word/document.xml has no body");
    // A missing relationships part is allowed: find() then gives null and the set starts empty.
    // flush() writes the part either way.
    p.rels = Relationships::from(zip.find(DOCUMENT_RELS), name + ": " + DOCUMENT_RELS);
    p.types = ContentTypes::from(*types);
    p.zip = std::move(zip);
    return p;
}

// Returns the package's own zip, not a copy, so later edits need another flush() to reach it.
office::ZipPackage& WordPackage::flush()
{
    zip.set(DOCUMENT_PART, stash.empty() ? serialize_xml(document.get())
                                         : restore_rows(serialize_xml(document.get()), stash));
    zip.set(DOCUMENT_RELS, rels.serialize());
    zip.set(CONTENT_TYPES, types.serialize());
    return zip;
}

std::string WordPackage::free_member(const std::string& stem, const std::string& ext)
{
    // The counter is kept per stem and extension and moves past each name it hands out, so two
    // calls give different names even if the first member has not been added yet. With image1.png
    // and image2.png present, the calls give image3.png and then image4.png. `ext` includes its
    // dot here.
    int& n = m_next_free[stem + '\n' + ext];
    if (n < 1)
        n = 1;
    while (zip.contains(stem + std::to_string(n) + ext))
        ++n;
    return stem + std::to_string(n++) + ext;
}

}  // namespace kvr::office::ooxml
