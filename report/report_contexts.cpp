/*
 * Turns inspection findings and workbook rows into the named values that fill the report's Word
 * templates: front matter, inspection sheets and back matter. A finding is first tied to its row,
 * by _find_for for the summary and the counts and by FindingResolver for the inventory, then given
 * a repair tier, taken from its temperature difference when that yields one and from the row's
 * words otherwise. The context functions gather texts, counts and pictures under tag names, and
 * render_sheet_docx carries one sheet through to a saved document. Matches are pointers or
 * positions in the caller's findings vector, so that vector must stay in place and unchanged while
 * they are used. Missing data mostly becomes empty text, so a gap in the workbook or the
 * photograph does not stop the report.
 */
#include "report/report_contexts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <set>

#include <nlohmann/json.hpp>

#include <QImage>
#include <QImageReader>
#include <QString>
#include <QTemporaryFile>

#include "analytics/analytics.h"
#include "base/text.h"
#include "decode/dispatch.h"
#include "office/docx_template.h"
#include "report/branding.h"
#include "report/marker_overlay.h"
#include "report/pairing.h"

namespace kvr::report {

namespace {

using base::lower;

using base::trim;

using office::Context;
using office::InlineImage;
using office::List;
using office::Map;
using office::RichRun;
using office::RichText;
using office::Value;

constexpr double MM_PER_INCH = 25.4;
// One UTF-8 character in three bytes; it is appended after a cut, so the cut text grows by three
// bytes but one character.
const char* const ELLIPSIS = "\xE2\x80\xA6";

std::string key_of(std::string_view s) { return lower(base::trim(s)); }

std::string ascii_lower(std::string_view s)
{
    // The cast to unsigned char is required: std::tolower is undefined for the negative values a
    // plain char can hold for bytes above 0x7F.
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A camera annotation field, "" when the finding has none.
std::string field(const decode::Finding& f, std::string_view label)
{
    const std::string* v = f.fields.find(label);
    return v ? *v : std::string();
}

// The value of the paired row's member, else the camera field.
std::string row_or_field(const ReportFinding& f, std::string InventoryRow::*member, std::string_view label)
{
    // An empty cell does not hide what the camera recorded: the row wins only where it has text.
    if (f.row && !((*f.row).*member).empty())
        return (*f.row).*member;
    return field(f, label);
}

// Serves as a test in sheet_context: a reading that is NaN or infinite becomes absent, and its
// cell is left empty instead of being formatted.
std::optional<double> finite(double v)
{
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// The number with `decimals` and a suffix; "" when it is not a number.
std::string _fnum(std::optional<double> v, int decimals, std::string_view suffix = {})
{
    if (!v || !std::isfinite(*v))
        return {};
    return units::fixed(*v, decimals) + std::string(suffix);
}

// The names a finding answers to when a row's photo value looks for it: the
// pairing rule's, from the file when the finding has one, else its stem.
std::vector<std::string> finding_keys(const ReportFinding& f)
{
    // File names go through the pairing rule's own key function, so they compare equal to what
    // photo_value_keys makes of a row's photo value. A finding with neither path nor stem has no
    // keys and cannot be matched by photo.
    if (!f.path.empty())
        return photo_file_keys(f.path.filename().string());
    if (std::string stem = lower(f.stem); !stem.empty())
        return {stem};
    return {};
}

// Size is in half-points, as Word counts type: 16 is 8 pt in the summary, 32 is 16 pt on the
// sheet.
office::RichText tier_run(const std::string& label, int size)
{
    return RichText(RichRun{.text = label, .color = _fault_color(label), .bold = true, .size = size, .font = "Calibri"});
}

// Position in REPAIR_LABELS, so a smaller number sorts earlier. A label outside the list gets the
// list's length, one past the last position, which is what is_repair_label tests for.
int urgency(std::string_view label)
{
    for (std::size_t i = 0; i < std::size(REPAIR_LABELS); ++i)
        if (REPAIR_LABELS[i] == label)
            return static_cast<int>(i);
    return static_cast<int>(std::size(REPAIR_LABELS));
}

// A picture in a frame width_mm wide and height_mm high, its aspect kept.
Value framed_picture(const fs::path& path, double width_mm, double height_mm)
{
    // The error_code overload keeps an unreadable path from throwing; such a path counts as no
    // picture.
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        return "";
    QImageReader reader(QString::fromStdString(path.string()));
    reader.setAutoTransform(false);
    // Asks for the dimensions without decoding the picture here. A file Qt cannot read gives an
    // invalid, negative size, which fit_width_mm answers with the full frame width.
    const QSize size = reader.size();
    return InlineImage{path, fit_width_mm(size.width(), size.height(), width_mm, height_mm)};
}

Value picture_or_empty(const std::optional<fs::path>& path, double width_mm)
{
    std::error_code ec;
    if (path && !path->empty() && fs::is_regular_file(*path, ec))
        return InlineImage{*path, width_mm};
    return "";
}

// Letters, digits, "_" and "-" kept, anything else "_".
std::string safe_stem(std::string_view stem)
{
    // Keeps the overlay's file name meaningful for a finding without a stem: it becomes
    // "overlay_ir.png".
    if (stem.empty())
        return "ir";
    std::string out(stem);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // The 0x80 limit stops a locale from letting high bytes through as letters, so each byte
        // of a non-ASCII character becomes its own "_".
        if (!(std::isalnum(u) && u < 0x80) && c != '_' && c != '-')
            c = '_';
    }
    return out;
}

// Every run of characters other than ASCII letters and digits as one "_",
// cut to 40 characters.
std::string clean_base(std::string_view base)
{
    std::string out;
    // True while inside a run already written as "_", so "IR 01--a" gives "IR_01_a".
    bool run = false;
    for (char c : base) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u)) {
            out += c;
            run = false;
        } else if (!run) {
            out += '_';
            run = true;
        }
    }
    // What is left is plain ASCII, so cutting by bytes cannot split a character; a shorter name
    // comes back whole.
    return out.substr(0, 40);
}

// Reduces free text to lower-case words with single spaces, so that a phrase can be searched for
// whatever its punctuation: "Repaired  on-site." becomes "repaired on site".
std::string normalise_words(std::string_view text)
{
    std::string out;
    bool gap = false;
    for (char c : ascii_lower(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The space is written only when another word follows, which leaves none at the start
            // or the end.
            if (gap && !out.empty())
                out += ' ';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ tiers

double fit_width_mm(int width, int height, double frame_w, double frame_h)
{
    if (width <= 0 || height <= 0)
        return frame_w;
    // The widest picture that overflows neither side of the frame. In a frame of 100 by 75, a
    // 640x480 picture gets min(100, 100) = 100 and a 480x640 one gets 75 * 480 / 640 = 56.25.
    // Starting the product with frame_h keeps the arithmetic in floating point.
    return std::min(frame_w, frame_h * width / height);
}

// A label that has no colour of its own is shown in the colour of the most urgent kind, not left
// uncoloured.
std::string _fault_color(std::string_view label)
{
    return analytics::tier_color(label).value_or(analytics::COLOR_IMMEDIATE);
}

bool is_repair_label(std::string_view label)
{
    return urgency(label) < static_cast<int>(std::size(REPAIR_LABELS));
}

bool _is_junk_label(std::string_view label)
{
    // Entries must be lower case and without outer blanks, because the label is put in that form
    // before the lookup: " N/A " is found as "n/a".
    static const std::set<std::string> junk = {"", "-", "na", "tbd", "none", "unknown", "--", "n/a", "n.a."};
    return junk.count(key_of(label)) != 0;
}

std::optional<std::string> fault_from_deltaT(std::optional<double> dt)
{
    const auto s = analytics::severity_from_deltaT(dt);
    if (!s)
        return std::nullopt;
    return s->label;
}

std::string finding_fault(const ReportFinding& finding)
{
    // The measured temperature difference outranks the words of the sheet; severity, criticality
    // and comments count only when it gives no tier.
    if (auto tier = fault_from_deltaT(finding.deltaT))
        return *tier;
    // A finding without a row is rated from an empty one, so fault_label must cope with three
    // empty texts.
    const InventoryRow row = finding.row.value_or(InventoryRow{});
    return fault_label(row.sev, row.crit, row.comments);
}

// ------------------------------------------------------------ properties

std::string prop_text(const ReportProperties& props, std::string_view key)
{
    // An entry in extra wins over the member of the same name, even when its value is empty. A key
    // found in neither place gives "".
    if (const auto it = props.extra.find(std::string(key)); it != props.extra.end())
        return it->second;
    // The keys are views of string literals, which live as long as the program, so the static map
    // can hold them without copies.
    static const std::map<std::string_view, std::string ReportProperties::*> members = {
        {"site_name", &ReportProperties::site_name},
        {"site_location", &ReportProperties::site_location},
        {"company", &ReportProperties::company},
        {"contact", &ReportProperties::contact},
        {"phone", &ReportProperties::phone},
        {"email", &ReportProperties::email},
        {"inspection_date", &ReportProperties::inspection_date},
        {"thermographer", &ReportProperties::thermographer},
        {"certification", &ReportProperties::certification},
        {"tech_notes", &ReportProperties::tech_notes},
        {"report_title", &ReportProperties::report_title},
    };
    if (const auto it = members.find(key); it != members.end())
        return props.*(it->second);
    return {};
}

std::pair<std::string, std::string> split_thermographer(const ReportProperties& props)
{
    // The name is the text outside parentheses without "#", and the certificate comes from its own
    // property or, failing that, from digits in this text. "Name (#12345)" with no certification
    // gives "Name" and "ASNT T/IRT Level I (Cert. 12345)".
    const std::string text = clean_text(prop_text(props, "thermographer"));
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') {
            const auto close = text.find(')', i);
            // A parenthesis that is never closed is kept as ordinary text, so it does not swallow
            // the rest of the name.
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        if (text[i] != '#')
            name += text[i];
    }
    name = trim(name);

    const std::string cert = trim(clean_text(prop_text(props, "certification")));
    if (!cert.empty()) {
        // A bare number gets the prefix, "12345" becoming "Cert. 12345"; a certification with
        // other characters is taken as written.
        const bool digits = std::all_of(cert.begin(), cert.end(), [](char c) { return c >= '0' && c <= '9'; });
        return {name, digits ? "Cert. " + cert : cert};
    }
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            ++j;
        // The first run of at least five digits is used. Shorter runs are stepped over whole, and
        // a non-digit moves the scan by one so that it cannot stall.
        if (j - i >= 5)
            return {name, "ASNT T/IRT Level I (Cert. " + text.substr(i, j - i) + ")"};
        i = j == i ? i + 1 : j;
    }
    return {name, ""};
}

std::string _cut_label(std::string_view label)
{
    // Character starts: every byte that is not a UTF-8 continuation byte.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < label.size(); ++i)
        if ((static_cast<unsigned char>(label[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    // Limits are counted in characters, not bytes. Labels of up to 52 stay whole; one of 53 is cut
    // to its first 50 plus the ellipsis.
    if (starts.size() <= 52)
        return std::string(label);
    // starts[50] is the byte where the 51st character begins, so the prefix ends between
    // characters.
    std::string head(label.substr(0, starts[50]));
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back())))
        head.pop_back();
    return head + ELLIPSIS;
}

// ------------------------------------------------------------ matching

const ReportFinding* _find_for(const InventoryRow& row, const std::vector<ReportFinding>& findings)
{
    // Matches by photo name first. The row's keys form the outer loop, so an earlier key beats a
    // later one whatever the order of the findings. Several rows may get the same finding, and the
    // callers have to allow for that.
    for (const std::string& key : photo_value_keys(row.photo))
        for (const ReportFinding& f : findings)
            for (const std::string& name : finding_keys(f))
                if (name == key)
                    return &f;
    // Next comes the finding whose paired row has exactly this number and label; the texts are
    // compared as they are, without normalising.
    for (const ReportFinding& f : findings)
        if (f.row && f.row->kvr == row.kvr && f.row->label == row.label)
            return &f;
    // Last comes the label the camera stored, compared in normalised form. An empty label is
    // skipped, otherwise it would match any finding whose label is empty too.
    const std::string label = label_key(row.label);
    if (!label.empty())
        for (const ReportFinding& f : findings)
            if (const std::string* l = f.fields.find("Label"); l && label_key(*l) == label)
                return &f;
    return nullptr;
}

// Keeps a pointer to the findings and stores positions in them, so the vector must outlive the
// resolver and must not change in the meantime.
FindingResolver::FindingResolver(const std::vector<ReportFinding>& findings, const std::vector<InventoryRow>* rows)
    : m_findings(&findings)
{
    // With the rows at hand, numbers and labels are counted first, so that one shared by several
    // rows can be kept out of the indexes: it could not tell those rows apart.
    if (rows) {
        m_counted = true;
        for (const InventoryRow& r : *rows) {
            if (const std::string k = asset_key(r.kvr); !k.empty())
                ++m_kvr_count[k];
            if (const std::string l = label_key(r.label); !l.empty())
                ++m_label_count[l];
        }
    }
    // Without rows nothing is counted and each key passes. A key that no row carries passes too,
    // since it is not ambiguous.
    auto once = [&](const std::map<std::string, int>& counts, const std::string& key) {
        if (!m_counted)
            return true;
        const auto it = counts.find(key);
        return it == counts.end() || it->second <= 1;
    };
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const ReportFinding& f = findings[i];
        // The emplace calls in this loop keep the first entry, so where findings share a key the
        // earliest one answers for it.
        if (f.row && f.row_index)
            m_by_row.emplace(*f.row_index, i);
        // The paired row's number is preferred; the photograph's own is used when the row is
        // missing or its number is blank.
        const std::string kvr = asset_key(f.row && !trim(f.row->kvr).empty() ? f.row->kvr : f.kvr);
        if (!kvr.empty() && once(m_kvr_count, kvr))
            m_by_kvr.emplace(kvr, i);
        for (std::string& name : finding_keys(f))
            m_by_stem.emplace(std::move(name), i);
        const std::string* cam = f.fields.find("Label");
        // Here the camera's label comes first and the row's is the substitute, the reverse of the
        // number above.
        const std::string label = label_key(cam ? *cam : (f.row ? f.row->label : std::string()));
        if (!_is_junk_label(label) && once(m_label_count, label))
            m_by_label.emplace(label, i);
    }
}

const ReportFinding* FindingResolver::resolve(const InventoryRow& row, std::optional<std::size_t> row_index) const
{
    // An empty key is turned away before the lookup, so a row with a blank cell goes on to the
    // next means of matching.
    auto at = [&](const std::map<std::string, std::size_t>& table, const std::string& key) -> const ReportFinding* {
        if (key.empty())
            return nullptr;
        const auto it = table.find(key);
        return it == table.end() ? nullptr : &(*m_findings)[it->second];
    };
    // The lookups run in a fixed order and the first hit ends them: recorded pairing, number,
    // photo name, label. The recorded pairing is accepted without comparing texts, so row_index
    // must count the same rows as the findings' own row_index.
    if (row_index)
        if (const auto it = m_by_row.find(*row_index); it != m_by_row.end())
            return &(*m_findings)[it->second];
    if (const ReportFinding* f = at(m_by_kvr, asset_key(row.kvr)))
        return f;
    for (const std::string& key : photo_value_keys(row.photo))
        if (const ReportFinding* f = at(m_by_stem, key))
            return f;
    // A junk label is never indexed, so "NA" finds nothing here.
    return at(m_by_label, label_key(row.label));
}

std::size_t FindingResolver::position(const ReportFinding& finding) const
{
    // Identity is by address: the argument must be an element of the vector itself, and an equal
    // copy gives 0. Results start at 1, which leaves 0 free to mean "not one of these".
    const ReportFinding* first = m_findings->data();
    if (&finding < first || &finding >= first + m_findings->size())
        return 0;
    return static_cast<std::size_t>(&finding - first) + 1;
}

FindingResolver _finding_resolver(const std::vector<ReportFinding>& findings, const std::vector<InventoryRow>* rows)
{
    return FindingResolver(findings, rows);
}

// ------------------------------------------------------------ repair summary

office::Value RepairRow::to_value() const
{
    Map m{{"no", no},           {"kvr", kvr},         {"loc", loc},
          {"label", label},     {"maxt", maxt},       {"problem", problem},
          {"recommend", recommend}, {"comments", comments}, {"page", page},
          {"severity", severity}, {"severity_rt", severity_rt}};
    // Without an anchor the key is left out of the map altogether, not set to an empty text.
    if (anchor)
        m["anchor"] = *anchor;
    return m;
}

RepairSummary _repair_summary_rows(const std::vector<InventoryRow>& rows, const std::vector<ReportFinding>& findings,
                                   const SheetPage& sheet_page, const std::optional<units::Units>& units)
{
    const units::Units u = units::norm_units(units);
    RepairSummary out;
    // A finding is listed once, for the first row that reaches it. A later row with the same
    // photograph enters neither list.
    std::set<const ReportFinding*> taken;
    for (const InventoryRow& row : rows) {
        if (trim(row.photo).empty())
            continue;
        const ReportFinding* f = _find_for(row, findings);
        if (!f || !taken.insert(f).second)
            continue;
        // The fallback rates the words of the row being walked, which need not be the row the
        // finding is paired with, as it would be in finding_fault.
        const std::string tier = fault_from_deltaT(f->deltaT).value_or(fault_label(row.sev, row.crit, row.comments));
        // Rows that match a finding but need no repair are kept as they are for the reference
        // list; they get no number and no page.
        if (!is_repair_label(tier)) {
            out.reference.push_back(row);
            continue;
        }
        RepairRow r;
        r._row = row;
        r.kvr = !row.kvr.empty() ? row.kvr : f->kvr;
        r.loc = row.loc;
        r.label = row.label;
        r.maxt = f->bx ? units::fmt_temp(f->bx->max, u.temp) : "";
        r.problem = field(*f, "Problem");
        r.recommend = field(*f, "Recommendation");
        r.comments = row.comments;
        // sheet_page may be an empty function, and calling that would throw; the page is then left
        // blank.
        r.page = sheet_page ? sheet_page(*f) : "";
        r.severity = tier;
        r.severity_rt = tier_run(tier, 16);
        out.repair.push_back(std::move(r));
    }
    // Stable, so rows of equal urgency keep the order in which they were given.
    std::stable_sort(out.repair.begin(), out.repair.end(),
                     [](const RepairRow& a, const RepairRow& b) { return urgency(a.severity) < urgency(b.severity); });
    // Numbers are given after sorting, so they run 1, 2, 3 down the finished table.
    for (std::size_t i = 0; i < out.repair.size(); ++i)
        out.repair[i].no = static_cast<int>(i) + 1;
    return out;
}

// ------------------------------------------------------------ front matter

office::Value toc_value(const TocRow& row)
{
    return Map{{"name_rt", RichText(RichRun{.text = row.name, .size = 21})}, {"page", row.page}};
}

FrontCounts front_counts(const std::vector<InventoryRow>& rows, const std::vector<ReportFinding>& findings)
{
    FrontCounts c;
    // Seeding with zeros gives tiers without findings an entry too. It also decides what is
    // counted by tier below, because other tiers find no entry.
    for (std::string_view tier : _TIER_ORDER)
        c.by_tier[std::string(tier)] = 0;

    // Repaired on site: the sheet says so (a comment such as "tightened"
    // rates the finding "Repaired on Site"), or the camera's Recommendation
    // or Action fields say so for the finding of a flagged row.
    std::set<const ReportFinding*> repaired;
    // A set of addresses, so a finding recognised by its rating and again through its row is still
    // counted once.
    for (const ReportFinding& f : findings)
        if (finding_fault(f) == REPAIRED_ON_SITE)
            repaired.insert(&f);
    // Every row with a photo value is looked up here, whatever its own rating.
    for (const InventoryRow& row : rows) {
        if (trim(row.photo).empty())
            continue;
        const ReportFinding* f = _find_for(row, findings);
        if (!f)
            continue;
        // Normalised text holds only letters, digits and spaces, so the bar keeps the phrase from
        // matching across the two fields: "Repaired on" followed by "Site" does not count.
        const std::string joined =
            normalise_words(field(*f, "Recommendation")) + " | " + normalise_words(field(*f, "Action"));
        if (joined.find("repaired on site") != std::string::npos)
            repaired.insert(f);
    }

    // Every finding lands in exactly one line of the summary: repaired on
    // site, flagged (a repair tier), or recorded for reference only, so the
    // lines add up to the findings documented.
    for (const ReportFinding& f : findings) {
        // A repaired finding stops here and stays out of the tier counts. With 10 findings, 2
        // repaired and 5 of the rest in a repair tier, the lines read 2, 5 and 3.
        if (repaired.count(&f)) {
            ++c.repaired_on_site;
            continue;
        }
        const std::string tier = finding_fault(f);
        if (auto it = c.by_tier.find(tier); it != c.by_tier.end())
            ++it->second;
        if (is_repair_label(tier))
            ++c.flagged_count;
        else
            ++c.reference_count;
    }
    c.documented_count = static_cast<int>(findings.size());
    c.requiring_repair = c.by_tier[REPAIR_REQUIRED] + c.by_tier[REPAIR_IMMEDIATELY];
    return c;
}

office::Context front_context(const ReportProperties& props, const std::vector<InventoryRow>& rows,
                              const std::vector<ReportFinding>& findings, const std::vector<TocRow>& toc_rows,
                              const std::optional<units::Units>& units, const FrontImages& images)
{
    (void)units;  // the front matter shows no temperatures
    Context c;
    for (const char* key : {"brand_company", "brand_address", "brand_email", "brand_phone", "brand_web", "brand_about",
                            "creator_name", "creator_credentials", "report_author_credentials", "creator_cert",
                            "creator_cert_line", "footer_line", "report_title", "company", "contact", "phone",
                            "email", "site_name", "site_location", "inspection_date"})
        c[key] = prop_text(props, key);
    const std::string author = prop_text(props, "report_author");
    c["report_author"] = author.empty() ? prop_text(props, "creator_name") : author;

    const std::string contact = trim(prop_text(props, "contact"));
    // The first word of the contact, so "Site Manager" gives "Site". Trimming beforehand matters,
    // as a leading blank would make the first word empty.
    std::string first = contact.substr(0, contact.find_first_of(" \t\r\n\f\v"));
    c["contact_first"] = contact.empty() ? "Client" : first;

    const auto [name, cert] = split_thermographer(props);
    c["thermographer_name"] = name;
    c["thermographer_cert"] = cert;

    // One note per line that is not blank: "a\n\nb" gives two notes.
    List notes;
    {
        const std::string text = prop_text(props, "tech_notes");
        std::size_t start = 0;
        // The comparison includes the end of the text, so empty text or a final line break makes
        // one more harmless pass; the break on the last line ends the loop.
        while (start <= text.size()) {
            const auto end = text.find('\n', start);
            const std::string line = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (!line.empty())
                notes.push_back(line);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    c["tech_notes"] = notes;

    List toc;
    for (const TocRow& t : toc_rows)
        toc.push_back(toc_value(t));
    c["toc_rows"] = toc;

    const FrontCounts counts = front_counts(rows, findings);
    // Counts the rows passed in, with or without a photograph, while the other totals count
    // findings.
    c["total_assets"] = static_cast<int>(rows.size());
    c["flagged_count"] = counts.flagged_count;
    c["documented_count"] = counts.documented_count;
    c["reference_count"] = counts.reference_count;
    c["repaired_on_site"] = counts.repaired_on_site;
    c["requiring_repair"] = counts.requiring_repair;

    // An image supplied by the caller replaces the stored one even when its path is empty, and an
    // empty path then means no picture. The stored logo is used only when nothing was supplied.
    const std::optional<fs::path> logo = images.logo ? images.logo : std::optional<fs::path>(active_logo());
    const std::optional<fs::path> signature =
        images.signature ? images.signature : std::optional<fs::path>(signature_path());
    c["logo"] = picture_or_empty(logo, 3.4 * MM_PER_INCH);
    c["signature"] = picture_or_empty(signature, 1.7 * MM_PER_INCH);
    c["cert_logo"] = picture_or_empty(logo, 2.0 * MM_PER_INCH);
    // Without a usable logo file the certificate shows the company's name as text in the same
    // place.
    if (!c["cert_logo"].is_image())
        c["cert_logo"] = prop_text(props, "brand_company");

    // Name and certificate fall back to the creator's separately. The dash is written only when
    // both parts exist, so a missing one leaves no dangling separator.
    const std::string signer = !name.empty() ? name : prop_text(props, "creator_name");
    const std::string signer_cert = !cert.empty() ? cert : prop_text(props, "creator_cert_line");
    if (!signer.empty())
        c["cert_name_line"] = signer_cert.empty() ? signer : signer + "  \xE2\x80\x94  " + signer_cert;
    else
        c["cert_name_line"] = signer_cert;

    // Given empty values so that a template naming these tags still finds them defined.
    c["sev_matrix"] = "";
    c["matrix_legend"] = List{};
    c["rr_rows"] = List{};
    return c;
}

// ------------------------------------------------------------ sheet

std::optional<std::pair<int, int>> hottest_pixel(const decode::TempMatrix& m)
{
    // Scans row by row and skips values that are not finite. Equal maxima go to the first one met;
    // a matrix without a finite value gives nothing.
    if (m.empty())
        return std::nullopt;
    std::optional<std::pair<int, int>> best;
    double hot = 0;
    for (int y = 0; y < m.H; ++y)
        for (int x = 0; x < m.W; ++x) {
            const double t = m.at(x, y);
            // The test for no result yet lets the first finite value in whatever its sign.
            // Comparing with the initial 0 alone would find nothing in a picture entirely below
            // zero.
            if (std::isfinite(t) && (!best || t > hot)) {
                hot = t;
                best = {x, y};
            }
        }
    return best;
}

PictureMarkers unedited_markers(const decode::Finding& f, const decode::TempMatrix& field)
{
    PictureMarkers out;
    if (field.empty())
        return out;
    // Markers are placed in pixels of the temperature matrix, so a tool position outside it cannot
    // be drawn.
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < field.W && y < field.H; };
    // The camera's tools where it measured them: the picture then labels
    // the very pixels the Readings table reports.
    if (f.bx && f.bx_rect) {
        const auto& r = *f.bx_rect;
        // Both corners must lie inside; a box that reaches over the edge is dropped, not clipped.
        // No substitute box is made up, unlike the spot below.
        if (inside(r[0], r[1]) && inside(r[2], r[3]))
            out.markers.push_back(analyzer::Marker::box(r[0], r[1], r[2], r[3]));
    }
    if (f.sp1 && f.sp1_xy && inside(f.sp1_xy->first, f.sp1_xy->second)) {
        out.markers.push_back(analyzer::Marker::spot(f.sp1_xy->first, f.sp1_xy->second));
    } else if (const auto hot = hottest_pixel(field)) {
        const double t = field.at(hot->first, hot->second);
        if (!f.sp1) {
            // No spot from the camera: the hottest pixel is the spot, and the
            // table shows its value.
            out.markers.push_back(analyzer::Marker::spot(hot->first, hot->second));
            // Set in this case alone, which tells thermal_picture that the sheet's spot reading
            // must come from the picture.
            out.sp1 = t;
        } else if (std::fabs(*f.sp1 - t) < 0.05) {
            // A spot reading without a place that is the hottest pixel's.
            out.markers.push_back(analyzer::Marker::spot(hot->first, hot->second));
        }
        // Otherwise the camera's spot stands where the picture cannot show
        // it; a spot elsewhere would contradict the table, so none is drawn.
    }
    analyzer::renumber(out.markers);
    return out;
}

fs::path _clean_for_word(const fs::path& image, const fs::path& out_dir)
{
    // Each failure in this function returns the original path, so the sheet still gets its
    // photograph, only not as a cleaned copy.
    std::error_code ec;
    if (image.empty() || !fs::is_regular_file(image, ec))
        return image;
    QImageReader reader(QString::fromStdString(image.string()));
    // The pixels are kept as stored, without applying the orientation the camera recorded.
    reader.setAutoTransform(false);
    QImage img = reader.read();
    if (img.isNull())
        return image;
    // Formats with transparency, a palette or deeper channels are brought to plain 8-bit RGB
    // before they are written as JPEG.
    if (img.format() != QImage::Format_Grayscale8 && img.format() != QImage::Format_RGB888 &&
        img.format() != QImage::Format_RGB32)
        img = img.convertToFormat(QImage::Format_RGB888);
    const fs::path dir = out_dir.empty() ? fs::temp_directory_path(ec) : out_dir;
    // Qt replaces the run of X with characters that make the name unique, so photographs whose
    // cleaned names agree do not overwrite one another.
    QTemporaryFile file(QString::fromStdString(
        (dir / ("img_" + clean_base(image.stem().string()) + "_XXXXXX.jpg")).string()));
    // The file has to outlast this object because its path is handed back for the document.
    // Removing it falls to whoever owns the folder.
    file.setAutoRemove(false);
    if (!file.open())
        return image;
    // QImage writes JFIF only: the camera's segments stay behind.
    const bool ok = img.save(&file, "JPEG", 92);
    const fs::path out = file.fileName().toStdString();
    file.close();
    // A copy that was not written completely is deleted, so no broken picture is left in the
    // folder.
    if (!ok) {
        fs::remove(out, ec);
        return image;
    }
    return out;
}

namespace {

// The technician notes, small enough to keep the sheet on one page: the
// longer the notes (and the longer the texts of the asset table, which wrap
// above them), the smaller the type, down to 7 pt; beyond what 7 pt holds
// the notes are cut at a word with "…" (the inventory lists the comments in
// full).
Value sheet_notes(const std::string& notes, const std::vector<std::string>& cells)
{
    // An estimate of the space needed, in bytes: the notes plus twice what each cell has beyond
    // 40. Notes of 400 with a label of 60 give 400 + 2 * 20 = 440, still within the first limit.
    std::size_t load = notes.size();
    for (const std::string& cell : cells)
        load += 2 * (cell.size() > 40 ? cell.size() - 40 : 0);
    // Short notes go out as plain text, without a type size set here.
    if (load <= 450)
        return notes;
    constexpr std::size_t kMost = 1500;
    std::string text = notes;
    if (load > kMost && text.size() > 200) {
        // Removes the excess over 1500 but leaves at least 200 bytes before the adjustments below.
        // Notes of 1700 with short cells keep 1700 - min(1500, 200) = 1500. At least one byte is
        // removed, so text[keep] is a valid index.
        std::size_t keep = text.size() - std::min(text.size() - 200, load - kMost);
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;  // never inside a character
        const auto space = text.rfind(' ', keep);
        // The last space is used only if it lies in the second half of what is kept; otherwise one
        // very long word would cost most of the notes, so the cut falls inside the word.
        text = text.substr(0, space != std::string::npos && space > keep / 2 ? space : keep) + ELLIPSIS;
    }
    // 8 pt up to a load of 900 and 7 pt above. The load is the one measured before cutting, so
    // notes that were cut get 7 pt.
    const int half_points = load <= 900 ? 16 : 14;
    return RichText(RichRun{.text = text, .size = half_points});
}

// The thermal picture: the overlay when markers (edited, the camera's own,
// or the hottest pixel) can be drawn, else the photograph's Word-clean copy.
// Sets sp1 from the hottest pixel when the finding has no spot reading.
fs::path thermal_picture(const ReportFinding& f, const fs::path& img_dir, const units::Units& u,
                         const std::optional<fs::path>& logo, const NoteLogFn& note, Context& c)
{
    try {
        std::vector<analyzer::Marker> markers;
        // The photograph's stored settings, edited markers or not; without
        // any, the default palette on the camera's own window.
        const std::optional<analyzer::RenderOptions>& render = f.render;
        // Edited markers are used as they are and leave the spot reading alone. An empty edited
        // list counts as none, so the camera's tools or the hottest pixel step in.
        if (f.edit_markers && !f.edit_markers->empty()) {
            markers = *f.edit_markers;
        } else if (const auto field = decode::_temp_field(f.path, render ? render->emissivity : std::nullopt)) {
            // Marked on the very temperatures the picture is drawn from.
            const PictureMarkers pm = unedited_markers(f, *field);
            markers = pm.markers;
            // Relies on sheet_context having written "sp1" already; a reading that is there is not
            // replaced. The value stays even if drawing the overlay fails afterwards.
            if (pm.sp1 && c["sp1"].as_string().empty())
                c["sp1"] = units::fmt_temp(*pm.sp1, u.temp);
        }
        if (!markers.empty())
            return render_marker_overlay(f.path, markers, render, img_dir / ("overlay_" + safe_stem(f.stem) + ".png"),
                                         u, logo);
    } catch (const std::exception& e) {
        // A photograph the overlay cannot draw is placed as it is, which
        // leaves its spot and box markers off the sheet.
        log_note(note, "the thermal picture of " + f.stem + " was placed without its markers (" + e.what() + ").");
    }
    // Reached when there is no marker to draw, when no temperatures could be decoded, and after an
    // exception.
    return _clean_for_word(f.path, img_dir);
}

}  // namespace

office::Context sheet_context(const ReportFinding& f, const ReportProperties& props, const SheetOptions& opts)
{
    const units::Units u = units::norm_units(opts.units);
    std::error_code ec;
    const fs::path img_dir = opts.img_dir.empty() ? fs::temp_directory_path(ec) : opts.img_dir;
    const InventoryRow row = f.row.value_or(InventoryRow{});

    Context c;
    // Texts pass through clean_text on their way in; values assigned to c directly are either
    // prepared beforehand or are not plain text.
    auto text = [&](const char* key, const std::string& value) { c[key] = clean_text(value); };
    text("report_title", prop_text(props, "report_title"));
    text("company_name", prop_text(props, "company"));
    text("inspection_date", prop_text(props, "inspection_date"));
    text("site_location", prop_text(props, "site_location"));
    text("footer_line", prop_text(props, "footer_line"));
    text("brand_company", prop_text(props, "brand_company"));
    text("brand_phone", prop_text(props, "brand_phone"));
    text("brand_email", prop_text(props, "brand_email"));
    text("brand_web", prop_text(props, "brand_web"));

    text("kvr_no", !row.kvr.empty() ? row.kvr : f.kvr);
    const std::string tier = finding_fault(f);
    c["fault_rating"] = tier_run(tier, 32);

    const std::string label = clean_text(row_or_field(f, &InventoryRow::label, "Label"));
    c["label"] = label;
    c["equipment_label"] = _cut_label(label);
    // The title is built from the stem, so it reads ".jpg" whatever the extension of the file.
    text("image_title", f.stem + ".jpg");
    text("image_date", f.date);
    text("camera_model", f.camera);
    text("location", row_or_field(f, &InventoryRow::loc, "Location"));
    text("equipment_type", row_or_field(f, &InventoryRow::equip, "Equipment Type / Description"));
    const std::string rating = row_or_field(f, &InventoryRow::rating, "Rating");
    text("rating", rating);
    text("problem", field(f, "Problem"));
    text("recommendation", field(f, "Recommendation"));
    text("action", field(f, "Action"));
    // The camera's Problem text stands in when the row has no comments. This has to follow the
    // location and equipment type, whose stored texts are read back here to judge the space left.
    c["technician_notes"] = sheet_notes(clean_text(!row.comments.empty() ? row.comments : field(f, "Problem")),
                                        {label, c["location"].as_string(), c["equipment_type"].as_string()});
    text("lens", f.lens);

    text("sp1", units::fmt_temp(f.sp1, u.temp));
    text("sp2", units::fmt_temp(f.sp2, u.temp));
    text("bx_max", f.bx ? units::fmt_temp(f.bx->max, u.temp) : "");
    // A difference for display only: without one from the camera it is box maximum minus spot,
    // such as 62.0 - 41.5 = 20.5. The tier above was rated from f.deltaT alone and does not see
    // this value.
    std::optional<double> delta = f.deltaT;
    if (!delta && f.bx && f.sp1)
        delta = f.bx->max - *f.sp1;
    text("delta_t", delta && std::isfinite(*delta) ? units::fmt_delta(delta, u.temp) : "");
    text("emissivity", _fnum(f.emissivity, 2));
    text("distance", finite(f.distance) ? units::fmt_distance(f.distance, u.distance) : "");
    text("atmospheric_temp", finite(f.atmospheric) ? units::fmt_temp(f.atmospheric, u.temp) : "");
    text("relative_humidity", _fnum(f.humidity, 0, "%"));
    text("reference_temp", finite(f.reflected) ? units::fmt_temp(f.reflected, u.temp) : "");
    text("ext_optics_temp", finite(f.extoptemp) ? units::fmt_temp(f.extoptemp, u.temp) : "");
    text("ext_optics_trans", _fnum(f.extoptrans, 2));

    // The equipment has one rating, so the three phases show the same rated current; the recorded
    // currents are read from the comments, and a phase not mentioned there stays blank.
    const std::string rated = rated_amps(rating);
    for (const char* key : {"pa_rated", "pb_rated", "pc_rated"})
        c[key] = rated;
    const auto amps = parse_amps(row.comments);
    auto amp = [&](const char* phase) {
        const auto it = amps.find(phase);
        return it == amps.end() ? std::string() : it->second;
    };
    c["pa_recorded"] = amp("A");
    c["pb_recorded"] = amp("B");
    c["pc_recorded"] = amp("C");
    c["n_rated"] = "";
    c["n_recorded"] = "";

    c["trend_spark"] = picture_or_empty(opts.trend_png, 2.4 * MM_PER_INCH);
    // The frame's height follows the chosen width in the standard proportion, so both pictures fit
    // the same frame at any ir_mm.
    const double frame_h = opts.ir_mm * IR_FRAME_HIGH_MM / IR_MM;
    // Must come after "sp1" is set, because thermal_picture reads that value and may fill it in.
    c["ir_image"] =
        framed_picture(thermal_picture(f, img_dir, u, opts.overlay_logo, opts.note, c), opts.ir_mm, frame_h);
    c["digital_image"] =
        f.visual ? framed_picture(_clean_for_word(*f.visual, img_dir), opts.ir_mm, frame_h) : Value("");
    return c;
}

fs::path render_sheet_docx(const ReportFinding& finding, const ReportProperties& props, const fs::path& out_docx,
                           const fs::path& sheet_tpl, const SheetOptions& opts)
{
    // The template is opened before anything is created, so a failure here leaves no folder
    // behind.
    office::ZipPackage pkg = office::open_word_document(sheet_tpl);
    SheetOptions o = opts;
    // Working pictures go beside the output document, whatever folder the options name. A bare
    // file name has no parent, so the current folder is used.
    o.img_dir = out_docx.parent_path().empty() ? fs::path(".") : out_docx.parent_path();
    std::error_code ec;
    fs::create_directories(o.img_dir, ec);  // a failure shows when saving
    const Context ctx = sheet_context(finding, props, o);
    office::_render_or_explain(pkg, ctx, opts.explain_as.empty() ? sheet_tpl : opts.explain_as);
    pkg.save(out_docx);
    return out_docx;
}

// ------------------------------------------------------------ back matter

office::Context back_context(const ReportProperties& props, const std::vector<InventoryRow>& rows,
                             const std::vector<std::string>& pages, const std::vector<std::string>& kvrs)
{
    List inv;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const InventoryRow& r = rows[k];
        Map m;
        // Each name in InventoryRow::keys must be one that field() knows, because the result is
        // dereferenced unchecked.
        for (std::string_view key : InventoryRow::keys)
            m[std::string(key)] = *r.field(key);
        // Written after the loop so that the resolved number replaces the row's own. pages and
        // kvrs run parallel to rows; where either is shorter, the row's number or a blank page is
        // used.
        m["kvr"] = k < kvrs.size() ? kvrs[k] : r.kvr;
        m["page"] = k < pages.size() ? pages[k] : std::string();
        inv.push_back(std::move(m));
    }
    Context c{{"inv_rows", inv}};
    for (const char* key :
         {"site_name", "site_location", "brand_company", "creator_name", "creator_credentials", "footer_line"})
        c[key] = prop_text(props, key);
    return c;
}

InventoryLinks inventory_links(const std::vector<InventoryRow>& rows, const std::vector<std::size_t>& row_indices,
                               const std::vector<ReportFinding>& findings, const SheetPage& sheet_page)
{
    InventoryLinks out;
    // Passing the rows makes the resolver ignore numbers and labels that several of these rows
    // share, so such a row is linked by its pairing or photo name or not at all.
    const FindingResolver resolver(findings, &rows);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const InventoryRow& row = rows[k];
        // k counts within the rows passed in, while row_indices carries the positions the findings
        // were paired under. A row beyond that list is matched by its texts alone.
        const ReportFinding* f =
            resolver.resolve(row, k < row_indices.size() ? std::optional<std::size_t>(row_indices[k]) : std::nullopt);
        // The three lists must keep one entry per row, so a row without a finding still adds
        // blanks and its own number.
        if (!f) {
            out.pages.emplace_back();
            out.anchors.emplace_back();
            out.kvrs.push_back(row.kvr);
            continue;
        }
        const std::string page = sheet_page ? sheet_page(*f) : "";
        out.pages.push_back(page);
        // The anchor carries the finding's position counted from 1, so the third finding gives
        // "irsheet_3". Without a page there is no anchor either.
        out.anchors.push_back(page.empty() ? "" : "irsheet_" + std::to_string(resolver.position(*f)));
        const std::string row_kvr = trim(row.kvr);
        const std::string photo_kvr = trim(f->kvr);
        out.kvrs.push_back(!row_kvr.empty() ? row_kvr : photo_kvr);
        // Reported only when both numbers exist and still differ as normalised keys. The inventory
        // keeps the row's number in that case.
        if (!row_kvr.empty() && !photo_kvr.empty() && analytics::_kvr_key(row_kvr) != analytics::_kvr_key(photo_kvr))
            out.mismatches.push_back({f->stem.empty() ? "photo" : f->stem, photo_kvr, row_kvr});
    }
    return out;
}

}  // namespace kvr::report
