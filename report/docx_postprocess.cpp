/*
 * Adjusts a report just before and just after its templates are filled. Before filling,
 * `_apply_branding` copies the property set, writes the company values into the copy and ends with
 * the signer step, which may replace the signer values just written. After filling,
 * `_color_inventory` edits tables in the Word document's XML tree, while `force_calibri` works on
 * the theme parts of the zip package. Both file steps write only after finding something to
 * change. The property steps share `set_prop`, and the colouring takes its fills from
 * `_inv_color`.
 */
#include "report/docx_postprocess.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <regex>

#include "analytics/severity.h"
#include "base/text.h"
#include "office/ooxml.h"
#include "report/report_contexts.h"

namespace kvr::report {

namespace fs = std::filesystem;
using namespace office::ooxml;

namespace {

using base::lower_ascii;

using base::trim;

// Sets a property where prop_text() reads it: the workbook's own member when
// there is one, else the extra keys.
void set_prop(ReportProperties& p, const std::string& key, const std::string& value)
{
    if (key == "thermographer") {
        p.thermographer = value;
        // Dropping an extra of the same name leaves one value for the key, so a stale copy can't
        // disagree with the member.
        p.extra.erase(key);
        return;
    }
    p.extra[key] = value;
}

// Empty parts are skipped along with their separator: {"A", "", "B"} with " | " gives "A | B", not
// "A |  | B".
std::string join_nonempty(const std::vector<std::string>& parts, const std::string& sep)
{
    std::string out;
    for (const auto& s : parts)
        if (!s.empty())
            out += (out.empty() ? "" : sep) + s;
    return out;
}

// Returns the first run of at least `min_len` digits, whole, or an empty string. With 5, "Level 2,
// no. 1234567" skips "2" and returns "1234567".
std::string first_digit_run(const std::string& text, std::size_t min_len)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            std::size_t j = i;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                ++j;
            if (j - i >= min_len)
                return text.substr(i, j - i);
            i = j;
        } else {
            ++i;
        }
    }
    return {};
}

}  // namespace

// Works on a copy in three cases: the job names a thermographer, only the branding has a creator,
// or neither does. The report author is settled after them because its fallback reads
// `creator_name`, which the first case may just have set.
ReportProperties _apply_thermo_creator(const ReportProperties& props, const std::optional<Branding>& branding)
{
    const Branding b = branding ? *branding : load_branding();
    ReportProperties p = props;
    const std::string thermographer = trim(prop_text(p, "thermographer"));
    const std::string certification = trim(prop_text(p, "certification"));
    if (!thermographer.empty()) {
        const auto [name, line] = split_thermographer(p);
        set_prop(p, "creator_name", name.empty() ? thermographer : name);
        // Clears credentials that `_apply_branding` may have put there for the company's creator,
        // so they don't appear beside another person's name.
        set_prop(p, "creator_credentials", "");
        std::string cert = certification;
        // A number typed into the thermographer text can serve as the certificate; the minimum of
        // five digits passes over short numbers such as a level.
        if (cert.empty())
            cert = first_digit_run(thermographer, 5);
        if (cert.empty())
            cert = trim(b.creator_cert);
        set_prop(p, "creator_cert", cert);
        // A line split from the thermographer text wins. Otherwise certificate 12345 gives "Cert.
        // 12345", and no certificate gives an empty line rather than a bare label.
        set_prop(p, "creator_cert_line", !line.empty() ? line : (cert.empty() ? "" : "Cert. " + cert));
    } else if (!b.creator_name.empty()) {
        std::string t = b.creator_name;
        if (!b.creator_credentials.empty())
            t += ", " + b.creator_credentials;
        if (!b.creator_cert.empty())
            t += " (Cert. " + b.creator_cert + ")";
        set_prop(p, "thermographer", t);
        // The job's own certification goes first; without one, the `creator_cert` already in the
        // properties is kept, trimmed.
        set_prop(p, "creator_cert", !certification.empty() ? certification : trim(prop_text(p, "creator_cert")));
    } else {
        set_prop(p, "creator_cert", !certification.empty() ? certification : trim(prop_text(p, "creator_cert")));
    }
    const std::string author = trim(b.creator_name);
    set_prop(p, "report_author", !author.empty() ? author : trim(prop_text(p, "creator_name")));
    set_prop(p, "report_author_credentials", trim(b.creator_credentials));
    return p;
}

ReportProperties _apply_branding(const ReportProperties& props, const Branding& b)
{
    // An empty store also skips the signer step, so no key is added or overwritten.
    if (b == Branding{})
        return props;
    ReportProperties p = props;
    set_prop(p, "brand_company", b.company_name);
    set_prop(p, "brand_address", b.company_address);
    set_prop(p, "brand_email", b.company_email);
    set_prop(p, "brand_phone", b.company_phone);
    set_prop(p, "brand_web", b.company_web);
    std::string about = b.company_about;
    if (about.empty() && !b.company_name.empty())
        about = b.company_name + " provides infrared thermographic inspection of electrical systems.";
    set_prop(p, "brand_about", about);
    set_prop(p, "creator_name", b.creator_name);
    set_prop(p, "creator_credentials", b.creator_credentials);
    set_prop(p, "creator_cert", b.creator_cert);
    set_prop(p, "job_type", b.job_type.empty() ? "Insurance" : b.job_type);
    std::string line = join_nonempty({b.creator_name, b.creator_credentials}, " | ");
    if (!b.creator_cert.empty())
        line += " (Cert. " + b.creator_cert + ")";
    set_prop(p, "creator_cert_line", line);
    set_prop(p, "footer_line",
             join_nonempty({b.company_name, b.company_phone, b.company_email, b.company_web}, "   |   "));
    // Has to come last: it overrides the creator keys set above when the job has its own
    // thermographer. Passing `b` on saves loading the store again.
    return _apply_thermo_creator(p, b);
}

ReportProperties _apply_branding(const ReportProperties& props) { return _apply_branding(props, load_branding()); }

std::optional<std::string> _inv_color(std::string_view value)
{
    const std::string t = trim(value);
    if (t.empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // The whole trimmed text must be the number, so "7 high" gets no colour. strtod also accepts
    // "inf" and "nan", which the finite check turns away.
    if (end != t.c_str() + t.size() || !std::isfinite(v))
        return std::nullopt;
    return analytics::band_color(v);
}

namespace {
const std::vector<std::string_view> TRPR_ORDER = {"cnfStyle", "divId", "gridBefore", "gridAfter", "wBefore",
                                                  "wAfter", "cantSplit", "trHeight", "tblHeader",
                                                  "tblCellSpacing", "jc", "hidden", "ins", "del", "trPrChange"};

// An existing child comes back untouched, with its old attributes, so callers set the values they
// need afterwards. A new one is placed according to `order`.
xmlNode* ensure_child(xmlNode* parent, const char* local, const std::vector<std::string_view>& order)
{
    if (xmlNode* c = first_w(parent, local))
        return c;
    xmlNode* c = new_w(parent, local);
    insert_ordered(parent, c, order);
    return c;
}

// Text turns black on the potential-severity fill and white on every other, to stay readable.
// Existing shading and run colours are overwritten.
void colour_cell(xmlNode* tc, const std::string& fill)
{
    const std::string text_colour = fill == analytics::COLOR_POTENTIAL ? "000000" : "FFFFFF";
    xmlNode* tcpr = ensure_first_prop(tc, "tcPr");
    xmlNode* shd = ensure_child(tcpr, "shd", TCPR_ORDER);
    set_w_attr(shd, "val", "clear");
    set_w_attr(shd, "color", "auto");
    set_w_attr(shd, "fill", fill);
    for (xmlNode* p : children(tc, W_NS, "p"))
        for (xmlNode* r : descendants_w(p, "r")) {
            xmlNode* rpr = ensure_first_prop(r, "rPr");
            ensure_child(rpr, "b", RPR_ORDER);
            set_w_attr(ensure_child(rpr, "color", RPR_ORDER), "val", text_colour);
        }
}
}  // namespace

void _color_inventory(const fs::path& back_docx)
{
    WordPackage pkg = WordPackage::open(back_docx, kStashRowsOver);
    bool changed = false;
    for (xmlNode* tbl : descendants_w(body_of(pkg.document.get()), "tbl")) {
        auto rows = children(tbl, W_NS, "tr");
        bool stashed = false;
        // Rows of a long table may be held in the stash with a marker in the tree, so a table
        // showing just its header row can still have data rows.
        for (xmlNode* c = tbl->children; c; c = c->next)
            stashed = stashed || stash_marker(pkg.stash, c).has_value();
        if (rows.empty() || (rows.size() < 2 && !stashed))
            continue;
        auto head = children(rows[0], W_NS, "tc");
        // -1 means not found. The first header cell containing each word wins, in either letter
        // case, and a table lacking one of the two is left alone.
        int sev = -1, crit = -1;
        for (std::size_t i = 0; i < head.size(); ++i) {
            const std::string t = lower_ascii(trim(w_text(head[i])));
            if (sev < 0 && t.find("severity") != std::string::npos)
                sev = static_cast<int>(i);
            if (crit < 0 && t.find("critical") != std::string::npos)
                crit = static_cast<int>(i);
        }
        if (sev < 0 || crit < 0)
            continue;
        xmlNode* trpr = ensure_first_prop(rows[0], "trPr");
        xmlNode* th = first_w(trpr, "tblHeader");
        // A `tblHeader` without `val` counts as on, so it is left alone; any other spelling than
        // "true" is rewritten.
        if (!th || attr(th, W_NS, "val").value_or("true") != "true") {
            th = ensure_child(trpr, "tblHeader", TRPR_ORDER);
            set_w_attr(th, "val", "true");
        }
        changed = true;
        for_each_row(pkg.stash, tbl, [&](std::size_t r, xmlNode* tr) {
            if (r == 0)
                return false;
            bool coloured = false;
            auto cells = children(tr, W_NS, "tc");
            for (int col : {sev, crit}) {
                // A row with fewer cells than the header, for instance through merged cells, may
                // not reach this column.
                if (static_cast<std::size_t>(col) >= cells.size())
                    continue;
                if (auto fill = _inv_color(w_text(cells[col]))) {
                    colour_cell(cells[col], *fill);
                    coloured = true;
                }
            }
            // Tells `for_each_row` whether this row was altered; the header row reports false
            // above.
            return coloured;
        });
    }
    if (changed)
        pkg.flush().save(back_docx);
}

bool force_calibri(const fs::path& docx, const std::string& font)
{
    office::ZipPackage zip = office::ZipPackage::open(docx);
    bool changed = false;
    // Loops over a copy of the names because `zip.set` is called inside the loop.
    for (const auto& name : std::vector<std::string>(zip.names())) {
        if (name.rfind("word/theme/", 0) != 0 || extension_of(name) != "xml")
            continue;
        XmlDoc doc = parse_xml(zip.get(name), name);
        bool part_changed = false;
        for (const char* which : {"majorFont", "minorFont"}) {
            auto found = descendants(xmlDocGetRootElement(doc.get()), A_NS, which);
            if (found.empty())
                continue;
            xmlNode* latin = first_child(found.front(), A_NS, "latin");
            // A font that already matches isn't rewritten, so a second run returns false and
            // leaves the file alone.
            if (latin && attr(latin, nullptr, "typeface").value_or("") != font) {
                xmlSetProp(latin, BAD_CAST "typeface", BAD_CAST font.c_str());
                part_changed = true;
            }
        }
        if (part_changed) {
            zip.set(name, serialize_xml(doc.get()));
            changed = true;
        }
    }
    if (!changed)
        return false;
    // The temporary file sits beside the document, so the rename stays within one folder and
    // replaces it in a single step.
    fs::path tmp = docx;
    tmp += ".fonttmp";
    try {
        const std::string bytes = zip.to_bytes();
        std::FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f)
            throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(errno));
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose is tested first so the file is closed even after a short write; buffered data can
        // also fail to reach the disk only at this point.
        if (std::fclose(f) != 0 || !ok)
            throw std::runtime_error("cannot write " + tmp.string() + ": the disk may be full");
        // The new file must read back as a whole Word package before it
        // replaces the document.
        WordPackage::from_zip(office::ZipPackage::open(tmp), tmp.filename().string());
        fs::rename(tmp, docx);
    } catch (...) {
        // Only the temporary copy is undone here; the caller reports the failure.
        std::error_code ec;
        // The error-code form doesn't throw, so a failed removal can't hide the original exception
        // rethrown below.
        fs::remove(tmp, ec);
        throw;
    }
    return true;
}

}  // namespace kvr::report
