#pragma once

#include <libxml/tree.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "office/row_stash.h"
#include "office/zip_package.h"

// Shared by the Word package edits of the report engine: libxml2 trees of
// WordprocessingML parts, relationship parts and the content-types part.
namespace kvr::office::ooxml {

inline constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* R_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* PR_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* CT_NS = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr const char* REL_BASE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// Throws std::runtime_error naming `name` when the bytes are not XML.
XmlDoc parse_xml(const std::string& bytes, const std::string& name);
// With the declaration <?xml version="1.0" encoding="UTF-8" standalone="yes"?>.
std::string serialize_xml(xmlDoc* doc);

bool is_el(const xmlNode* node, const char* ns, const char* local);
inline bool is_w(const xmlNode* node, const char* local) { return is_el(node, W_NS, local); }
// Element children only.
std::vector<xmlNode*> element_children(xmlNode* parent);
xmlNode* first_child(xmlNode* parent, const char* ns, const char* local);
inline xmlNode* first_w(xmlNode* parent, const char* local) { return first_child(parent, W_NS, local); }
std::vector<xmlNode*> children(xmlNode* parent, const char* ns, const char* local);
// Every descendant element of that name, in document order (parent itself
// included when it matches).
std::vector<xmlNode*> descendants(xmlNode* parent, const char* ns, const char* local);
inline std::vector<xmlNode*> descendants_w(xmlNode* parent, const char* local)
{
    return descendants(parent, W_NS, local);
}
std::optional<std::string> attr(const xmlNode* node, const char* ns, const char* local);
void set_attr(xmlNode* node, const char* ns, const char* prefix, const char* local,
              const std::string& value);
inline void set_w_attr(xmlNode* node, const char* local, const std::string& value)
{
    set_attr(node, W_NS, "w", local, value);
}
// A new element of the WordprocessingML namespace, declared where it is
// already in scope at `context` (or on the new element otherwise).
xmlNode* new_w(xmlNode* context, const char* local);
xmlNode* body_of(xmlDoc* doc);
// The body's own final section properties, or nullptr.
xmlNode* final_sectpr(xmlNode* body);
// Inserts a block before the body's final section properties (at the end
// of the body when there are none).
void insert_block(xmlNode* body, xmlNode* block);
// Text of every w:t below the node, joined.
std::string w_text(xmlNode* node);
void unlink_free(xmlNode* node);
// Inserts `child` into `parent` before the first child whose local name
// comes after it in `order`; appends when none does.
void insert_ordered(xmlNode* parent, xmlNode* child, const std::vector<std::string_view>& order);
extern const std::vector<std::string_view> SECTPR_ORDER;
extern const std::vector<std::string_view> RPR_ORDER;
extern const std::vector<std::string_view> TCPR_ORDER;
// The w:rPr of a run or the w:pPr of a paragraph, created in schema place.
xmlNode* ensure_first_prop(xmlNode* owner, const char* prop_local);

// Zip member name of a relationship target given relative to `base_dir`
// ("word"); absolute targets ("/word/media/x.png") are taken as they are.
std::string resolve_target(const std::string& base_dir, const std::string& target);
// "word/_rels/document.xml.rels" for "word/document.xml".
std::string rels_name_for(const std::string& part);

struct Relationship {
    std::string id, type, target;
    bool external = false;
};

// A relationship part held as a tree; ids are "rId<N>".
class Relationships {
public:
    // An absent part gives an empty set of relationships.
    static Relationships from(const std::string* bytes, const std::string& name);
    const std::vector<Relationship>& all() const { return m_list; }
    const Relationship* find(const std::string& id) const;
    // The id of an existing relationship with that type and target, else a
    // new one with the smallest free "rId<N>".
    std::string relate(const std::string& type, const std::string& target, bool external);
    // Always a new relationship with the smallest free id.
    std::string add(const std::string& type, const std::string& target, bool external);
    void remove(const std::string& id);
    void retarget(const std::string& id, const std::string& target);
    std::string serialize() const;

private:
    XmlDoc m_doc;
    std::vector<Relationship> m_list;
    std::set<std::string> m_ids;
    std::map<std::string, std::string> m_by_key;
    int m_next = 1;
};

// "[Content_Types].xml" held as a tree.
class ContentTypes {
public:
    static ContentTypes from(const std::string& bytes);
    // Content type of a zip member: its Override, else its extension's Default; "" if none.
    std::string type_of(const std::string& member) const;
    bool has_default(const std::string& ext) const;
    bool has_override(const std::string& member) const;
    void add_default(const std::string& ext, const std::string& type);
    void add_override(const std::string& member, const std::string& type);
    // Makes `member` resolve to `type`: nothing when it already does, a
    // Default when its extension has none, else an Override.
    void cover(const std::string& member, const std::string& type);
    void remove_override(const std::string& member);
    std::string serialize() const;

private:
    XmlDoc m_doc;
    std::map<std::string, std::string> m_defaults;   // lower-case extension -> type
    std::map<std::string, std::string> m_overrides;  // "/word/x.xml" -> type
};

// Lower-case extension of a member name without the dot; "" when none.
std::string extension_of(const std::string& member);

inline constexpr const char* DOCUMENT_PART = "word/document.xml";
inline constexpr const char* DOCUMENT_RELS = "word/_rels/document.xml.rels";
inline constexpr const char* CONTENT_TYPES = "[Content_Types].xml";

// A Word package with its main document, the document's relationships and
// the content types parsed; flush() writes them back into the zip.
struct WordPackage {
    office::ZipPackage zip;
    XmlDoc document;
    Relationships rels;
    ContentTypes types;
    std::string name;  // for messages
    // The rows of long tables, kept as text (row_stash.h); empty unless the
    // package was opened with a row limit.
    RowStash stash;

    // Throws office::ZipError or std::runtime_error naming the file when it
    // is not a Word package. With `stash_rows_over`, the rows of body tables
    // longer than that stay text outside `document` (for_each_row reaches
    // them, flush puts them back).
    static WordPackage open(const std::filesystem::path& path, std::size_t stash_rows_over = 0);
    static WordPackage from_zip(office::ZipPackage zip, const std::string& name, std::size_t stash_rows_over = 0);
    office::ZipPackage& flush();
    // "<stem><N><ext>" with the smallest N >= 1 not yet a member.
    std::string free_member(const std::string& stem, const std::string& ext);

private:
    std::map<std::string, int> m_next_free;
};

}  // namespace kvr::office::ooxml
