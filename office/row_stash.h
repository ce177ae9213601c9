#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

// Long tables kept out of the tree. A report's asset inventory runs to tens
// of thousands of rows, and libxml2 spends ten bytes and more of memory on
// each byte of markup it holds as a tree: a 20,000-row inventory would take
// gigabytes. Every row of a large table but the first is cut out of the
// document text before it is parsed and kept as text, a marker
// <?kvr-rows-TOKEN N?> standing in its place; the rows are edited one at a time
// (each parsed alone) and put back when the document is written out. The
// marker's name carries a random token, so text that merely looks like one
// (in a comment of a user's template, say) is never taken for it.
namespace kvr::office::ooxml {

// Tables of up to this many rows stay whole in the tree.
inline constexpr std::size_t kStashRowsOver = 200;

// The rows cut out of one table, in order, with whatever stood between them.
struct StashItem {
    std::string xml;
    bool row = false;  // a w:tr element (else text or another child of the table)
};
using RowGroup = std::vector<StashItem>;

struct RowStash {
    std::vector<RowGroup> groups;  // group N is what the marker <?MARKER N?> stands for
    std::string marker;            // "kvr-rows-" and a random token, once rows were cut
    // The namespace declarations in scope for the rows, as attributes
    // (' xmlns:w="…"'), for parsing a row on its own.
    std::string ns_decls;

    bool empty() const { return groups.empty(); }
};

// The document text with the rows of its large tables (direct children of
// the body with more than `over` rows) cut out into `stash`, which also gets
// the root's namespace declarations. A document whose markup this does not
// recognise (no "w" prefix for WordprocessingML on the root, a document type)
// comes back unchanged.
std::string stash_rows(std::string_view xml, RowStash& stash, std::size_t over = kStashRowsOver);

// Serialised text with each marker replaced by its rows.
std::string restore_rows(std::string_view xml, const RowStash& stash);

// The group a marker node of this stash stands for; nothing for any other node.
std::optional<std::size_t> stash_marker(const RowStash& stash, const xmlNode* node);

// The stashed rows of one group in order, each parsed alone (with the
// stash's namespaces); a row for which `fn` returns true is written back.
void edit_rows(const RowStash& stash, RowGroup& group, const std::function<bool(xmlNode*)>& fn);

// An element's own namespace declarations, as attributes (' xmlns:w="…"').
std::string ns_declarations(const xmlNode* element);

// Every row of a table in order (0 is the first): those in the tree as they
// are, the stashed ones parsed one at a time. A stashed row for which `fn`
// returns true is written back.
void for_each_row(RowStash& stash, xmlNode* tbl, const std::function<bool(std::size_t, xmlNode*)>& fn);

}  // namespace kvr::office::ooxml
