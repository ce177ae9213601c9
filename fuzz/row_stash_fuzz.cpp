// libFuzzer entry point for the row stash's scan of Word document text (a
// rendered template, the back matter): rows cut out and put back must give
// the text unchanged, and every row of a cut table must parse alone or be
// passed over. The limit of one row makes every table with two rows a cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "office/ooxml.h"
#include "office/row_stash.h"
#include "office/xml_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace ox = kvr::office::ooxml;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ox::RowStash stash;
    const std::string cut = ox::stash_rows(text, stash, 1);
    if (ox::restore_rows(cut, stash) != text)
        __builtin_trap();  // the rows did not come back as they were
    if (stash.empty())
        return 0;
    kvr::office::xml_guard::Problem problem;
    xmlDoc* doc = kvr::office::xml_guard::parse(cut, "fuzz.xml", true, problem);
    if (!doc)
        return 0;
    if (xmlNode* body = ox::body_of(doc))
        for (xmlNode* tbl : ox::children(body, ox::W_NS, "tbl"))
            ox::for_each_row(stash, tbl, [](std::size_t, xmlNode* tr) {
                ox::set_w_attr(tr, "rsidR", "00AB12CD");
                return true;
            });
    (void)ox::restore_rows(ox::serialize_xml(doc), stash);
    xmlFreeDoc(doc);
    return 0;
}
