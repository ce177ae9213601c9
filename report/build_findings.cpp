#include "report/build_findings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <nlohmann/json.hpp>

#include <QRegularExpression>
#include <QString>

#include "analyzer/image_loader.h"
#include "base/temp_folder.h"
#include "base/user_error.h"
#include "base/text.h"
#include "base/units.h"
#include "decode/dispatch.h"
#include "decode/reader_registry.h"

namespace kvr::report {
namespace fs = std::filesystem;

namespace {

using base::lower;

std::string file_name(const fs::path& p) { return p.filename().string(); }

// The raw sidecar object; nothing when it is missing or unreadable.
std::optional<nlohmann::ordered_json> read_sidecar(const fs::path& photo)
{
    std::error_code ec;
    if (!fs::exists(analyzer::annotation_sidecar(photo), ec))
        return std::nullopt;
    auto j = analyzer::read_annotation_sidecar_json(photo);
    if (!j.is_object() || j.empty())
        return std::nullopt;
    return j;
}

std::string join_first_eight(const std::vector<std::string>& names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 8; ++i) {
        if (i)
            out += ", ";
        out += names[i];
    }
    if (names.size() > 8)
        out += " (+" + std::to_string(names.size() - 8) + " more)";
    return out;
}

}  // namespace

// The daylight pictures of every build go to one private folder that the
// program's static storage owns, so it goes when the program ends; empty
// when no folder could be made.
fs::path daylight_dir() { return base::process_temp_folder("kvr_ir_vis_"); }

namespace {

// Every photograph of the source: a folder's files with a photograph
// extension, or the list as given.
std::vector<fs::path> source_photos(const PhotoSource& photo_dir)
{
    std::vector<fs::path> paths;
    if (const auto* list = std::get_if<std::vector<fs::path>>(&photo_dir)) {
        paths = *list;
    } else {
        const fs::path& dir = std::get<fs::path>(photo_dir);
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (it->is_regular_file(fec) && decode::is_photo_name(it->path()))
                paths.push_back(it->path());
        }
    }
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    return paths;
}

}  // namespace

std::vector<std::pair<fs::path, std::string>> left_out_photos(const PhotoSource& photo_dir)
{
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& p : source_photos(photo_dir)) {
        if (!decode::is_photo_name(p))
            out.emplace_back(p, "not a photograph of a supported camera (" + decode::photo_extension_list() + ")");
        else if (const auto why = decode::left_out_of_report(p))
            out.emplace_back(p, *why);
    }
    return out;
}

std::vector<fs::path> list_photos(const PhotoSource& photo_dir)
{
    std::vector<fs::path> paths = source_photos(photo_dir);
    std::erase_if(paths, [](const fs::path& p) { return !decode::goes_in_report(p); });
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });

    // The same file may come twice: the same text, a spelling that differs
    // only by "." or "..", or (on a case-insensitive file system, or through a
    // link) another name of the same file. The file identity catches the
    // last kind whatever the file system folds.
    std::vector<fs::path> out;
    std::set<std::string> seen_names;
    std::set<std::pair<dev_t, ino_t>> seen_files;
    for (const auto& p : paths) {
        std::error_code ec;
        fs::path norm = fs::absolute(p, ec);
        if (ec)
            norm = p;
        norm = norm.lexically_normal();
        if (!seen_names.insert(norm.string()).second)
            continue;
        struct stat st {};
        if (::stat(norm.c_str(), &st) == 0 && !seen_files.insert({st.st_dev, st.st_ino}).second)
            continue;
        out.push_back(p);
    }
    return out;
}

namespace {

void merge_sidecar(const nlohmann::ordered_json& sidecar, decode::Finding& finding)
{
    if (!sidecar.is_object())
        return;
    auto as_text = [](const nlohmann::ordered_json& v) -> std::optional<std::string> {
        if (v.is_string())
            return v.get<std::string>();
        if (v.is_number() || v.is_boolean())
            return v.dump();
        return std::nullopt;  // null, lists and objects are no annotation text
    };
    for (const auto& [key, value] : sidecar.items()) {
        if (key.empty() || key[0] == '_')
            continue;
        const auto text = as_text(value);
        if (text && !text->empty())
            finding.fields.set(key, *text);
    }
    static constexpr std::string_view asset_labels[] = {
        "KVR Infrared No.", "KVR INFRARED NO.", "Asset No.", "Asset Tag No.", "Asset Number", "KVR"};
    for (auto label : asset_labels) {
        const auto it = sidecar.find(std::string(label));
        if (it == sidecar.end())
            continue;
        // A value of blanks only would wipe the camera's asset number.
        if (const auto text = as_text(*it); text && !base::trim(*text).empty())
            finding.kvr = base::trim(*text);
    }
}

// The render options the photograph's stored edits carry, whether or not
// its markers were edited: "Apply to all" gives photos never opened a
// palette, window or isotherm of their own. Defaults without a "_render".
analyzer::RenderOptions stored_render(const nlohmann::ordered_json& sidecar)
{
    const auto it = sidecar.find("_render");
    return it != sidecar.end() && it->is_object() ? analyzer::render_options_from_json(*it)
                                                  : analyzer::RenderOptions{};
}

// The camera's own tools where it placed them, for a photograph whose
// readings must be taken again at another emissivity.
std::vector<analyzer::Marker> camera_tools(const decode::Finding& f)
{
    std::vector<analyzer::Marker> out;
    if (f.sp1 && f.sp1_xy)
        out.push_back(analyzer::Marker::spot(f.sp1_xy->first, f.sp1_xy->second));
    if (f.bx && f.bx_rect) {
        const auto& r = *f.bx_rect;
        out.push_back(analyzer::Marker::box(r[0], r[1], r[2], r[3]));
    }
    return out;
}

// Measures the first spot, a second spot and the first measurable box of
// `markers` on `temp` into the finding; deltaT follows from what it then has.
void measure_into(const decode::TempMatrix& temp, const std::vector<analyzer::Marker>& markers,
                  ReportFinding& finding)
{
    std::optional<double> spot, spot2;
    std::optional<analyzer::BoxMeasure> box;
    for (const auto& m : markers) {
        if (m.is_spot() && !spot) {
            spot = analyzer::spot_temp(temp, m.x, m.y);
        } else if (m.is_spot() && !spot2) {
            spot2 = analyzer::spot_temp(temp, m.x, m.y);
        } else if (m.is_box() && !box) {
            // A box that covers no two-by-two block is not measured; the next
            // box is, so the box the picture numbers "Bx1" and the one the
            // report's table shows stay the same box.
            box = analyzer::box_stats(temp, m.rect[0], m.rect[1], m.rect[2], m.rect[3]);
        }
    }
    if (spot)
        finding.sp1 = spot;
    finding.sp2 = spot2;
    if (box)
        finding.bx = decode::BoxStats{box->max, box->min, box->avg};
    if (finding.sp1 && finding.bx)
        finding.deltaT = units::round_to(finding.bx->max - *finding.sp1, 1);
}

void apply_marker_edits(const fs::path& path, const nlohmann::ordered_json& sidecar,
                        ReportFinding& finding)
{
    const analyzer::RenderOptions render = stored_render(sidecar);
    finding.render = render;
    const std::optional<double> emissivity =
        render.emissivity && *render.emissivity != 0.0 ? render.emissivity : std::nullopt;

    std::optional<std::vector<analyzer::Marker>> markers;
    if (const auto mit = sidecar.find("_markers"); mit != sidecar.end())
        markers = analyzer::markers_from_json(*mit);  // unreadable entries dropped
    const bool edited = markers && !markers->empty();
    // Without edited markers the camera's readings stand, unless the stored
    // emissivity changes the temperatures the picture is drawn from: then the
    // camera's tools are read again where it placed them, so the table says
    // what the picture shows.
    if (!edited && !emissivity)
        return;
    const auto temp = decode::_temp_field(path, emissivity);
    if (!temp || temp->empty())
        return;
    if (const auto tools = edited ? *markers : camera_tools(finding); !tools.empty())
        measure_into(*temp, tools, finding);
    if (emissivity)
        finding.emissivity = *emissivity;
    if (edited)
        finding.edit_markers = *markers;
}

}  // namespace

void _merge_sidecar(const fs::path& path, decode::Finding& finding)
{
    if (const auto sc = read_sidecar(path))
        merge_sidecar(*sc, finding);
}

void _apply_marker_edits(const fs::path& path, ReportFinding& finding)
{
    if (const auto sc = read_sidecar(path))
        apply_marker_edits(path, *sc, finding);
}

std::vector<ReportFinding> build_findings(const PhotoSource& photo_dir,
                                          const std::vector<InventoryRow>& rows,
                                          const BuildFindingsOptions& options)
{
    auto log = [&](const std::string& line) {
        if (options.log)
            options.log(line);
        else
            std::cout << line << std::endl;
    };
    auto progress = [&](int done, int total) {
        if (options.on_progress)
            options.on_progress(done, total);
    };

    const RowIndex index(rows, options.manual_by_photo);
    const std::vector<fs::path> photos = list_photos(photo_dir);
    // The photo tray shows every photograph it can open; the report takes the
    // JPEGs, and says which of the user's photographs it leaves out.
    for (const auto& [path, why] : left_out_photos(photo_dir))
        log("  - left out " + file_name(path) + " \u2014 " + why);
    const int n = static_cast<int>(photos.size());
    std::vector<ReportFinding> findings;
    findings.reserve(photos.size());
    bool daylight_noted = false;

    for (int i = 1; i <= n; ++i) {
        const fs::path& path = photos[static_cast<std::size_t>(i - 1)];
        const std::string name = file_name(path);
        ReportFinding f;
        try {
            static_cast<decode::Finding&>(f) = decode::analyze_any(path);
        } catch (const std::exception& e) {
            log("  ! skipped " + name + " \u2014 could not read radiometric data (" + e.what() + ")");
            progress(i, n);
            continue;
        }

        const auto sidecar = read_sidecar(path);
        if (sidecar)
            merge_sidecar(*sidecar, f);
        f.stem = photo_stem(name);

        // Pairing needs only what the sidecar's labels give, so an unchecked
        // photograph is dropped before its markers are measured again.
        const std::string* label = f.fields.find("Label");
        const Pairing pairing = index.pair(PhotoKey{name, f.kvr, label ? *label : std::string()});
        if (options.keep_rows && pairing.row && !options.keep_rows->contains(*pairing.row)) {
            log("  - skipped " + name + " \u2014 its asset row is unchecked");
            progress(i, n);
            continue;
        }
        if (sidecar)
            apply_marker_edits(path, *sidecar, f);

        f.path = path;
        if (pairing.row) {
            f.row = rows[*pairing.row];
            f.row_index = pairing.row;
            if (const std::string k = base::trim(f.row->kvr); !k.empty())
                f.kvr = k;  // the inventory wins over the camera
        }

        const fs::path dir = daylight_dir();
        if (!dir.empty()) {
            // One folder serves every build of this process, and two photos
            // may share a stem (IR_0101.jpg and IR_0101.JPG): a number makes
            // each staged picture its own.
            static std::atomic<unsigned long long> staged{0};
            const std::string staged_name = "vis_" + std::to_string(++staged) + "_" + f.stem + ".jpg";
            f.visual = decode::embedded_visual(path, dir / staged_name);
        } else if (!daylight_noted) {
            log("Note: daylight photographs are left out: no private temporary folder could be created");
            daylight_noted = true;
        }

        findings.push_back(std::move(f));
        progress(i, n);
    }

    if (options.log) {
        std::vector<std::string> unmatched;
        for (const auto& f : findings)
            if (!f.row)
                unmatched.push_back(file_name(f.path));
        if (!unmatched.empty())
            log("  ! " + std::to_string(unmatched.size()) +
                " photo(s) matched no asset in the inventory: " + join_first_eight(unmatched));

        if (options.keep_rows) {
            std::set<std::size_t> paired;
            for (const auto& f : findings)
                if (f.row_index)
                    paired.insert(*f.row_index);
            std::vector<std::string> missing;
            for (std::size_t r : *options.keep_rows) {  // std::set: workbook order
                if (r >= rows.size() || paired.contains(r))
                    continue;
                std::string shown = base::trim(rows[r].kvr);
                if (shown.empty())
                    shown = base::trim(rows[r].label);
                if (shown.empty())
                    shown = "?";
                missing.push_back(shown);
            }
            if (!missing.empty())
                log("  ! " + std::to_string(missing.size()) +
                    " selected asset(s) have no matching photo: " + join_first_eight(missing));
        }
    }
    return findings;
}

// --- Electrical current in the comments and the rating. ---

namespace {

QRegularExpression ci(const char* pattern)
{
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption);
}

std::string amps(const QString& number) { return number.toStdString() + "A"; }

}  // namespace

std::map<std::string, std::string> parse_amps(std::string_view comments)
{
    const QString text = QString::fromUtf8(comments.data(), static_cast<qsizetype>(comments.size()));
    if (text.trimmed().isEmpty())
        return {};

    // One "Phase" prefix for all three readings: "Phase A: 206A, B: 200A, C: 195A".
#define KVR_SEP "[:\\s,\\-=]*"
#define KVR_REST "[^,;/]*[,;/]\\s*"
#define KVR_PREFIX "(?:ph(?:ase)?\\.?\\s*)?"
    static const QRegularExpression three = ci(
        "phase\\s*a" KVR_SEP "([\\d.]+)a?" KVR_REST KVR_PREFIX "b" KVR_SEP "([\\d.]+)a?" KVR_REST
        "(?:" KVR_PREFIX "c" KVR_SEP ")?([\\d.]+)");
    static const QRegularExpression two =
        ci("phase\\s*a" KVR_SEP "([\\d.]+)a?" KVR_REST KVR_PREFIX "b" KVR_SEP "([\\d.]+)");
#undef KVR_SEP
#undef KVR_REST
#undef KVR_PREFIX
    if (const auto m = three.match(text); m.hasMatch())
        return {{"A", amps(m.captured(1))}, {"B", amps(m.captured(2))}, {"C", amps(m.captured(3))}};
    if (const auto m = two.match(text); m.hasMatch())
        return {{"A", amps(m.captured(1))}, {"B", amps(m.captured(2))}, {"C", ""}};

    // Each phase on its own: "PhA - 20", "Phase B: 19A", "C phase = 18".
    std::map<std::string, std::string> each;
    bool any = false;
    for (const char* letter : {"A", "B", "C"}) {
        const QString l = QString::fromLatin1(letter);
        const QRegularExpression before(
            QStringLiteral("\\b(?:phase|ph\\.?)\\s*%1\\b[\\s:\\-=]*?(\\d+(?:\\.\\d+)?)").arg(l),
            QRegularExpression::CaseInsensitiveOption);
        const QRegularExpression after(
            QStringLiteral("\\b%1\\b\\s*[-\\s]?\\s*phase[\\s:\\-=]*?(\\d+(?:\\.\\d+)?)").arg(l),
            QRegularExpression::CaseInsensitiveOption);
        auto m = before.match(text);
        if (!m.hasMatch())
            m = after.match(text);
        if (m.hasMatch()) {
            each[letter] = amps(m.captured(1));
            any = true;
        } else {
            each[letter] = "";
        }
    }
    if (any)
        return each;

    static const QRegularExpression draw = ci("current draw[:\\s]*(\\d+(?:\\.\\d+)?)\\s*a");
    if (const auto m = draw.match(text); m.hasMatch()) {
        const std::string a = amps(m.captured(1));
        return {{"A", a}, {"B", a}, {"C", a}};
    }

    // Case-sensitive: an upper-case A after a number, the same on every phase.
    static const QRegularExpression loose(QStringLiteral("(?<![\\d.])(\\d+(?:\\.\\d+)?)\\s*A\\b"));
    QString first;
    bool same = true;
    int count = 0;
    for (auto it = loose.globalMatch(text); it.hasNext();) {
        const QString v = it.next().captured(1);
        if (count++ == 0)
            first = v;
        else if (v != first)
            same = false;
    }
    if (count > 0 && same) {
        const std::string a = amps(first);
        return {{"A", a}, {"B", a}, {"C", a}};
    }
    return {};
}

std::string rated_amps(std::string_view rating)
{
    if (rating.empty())
        return "";
    static const QRegularExpression rx(QStringLiteral("(\\d+(?:\\.\\d+)?)\\s*A\\b"));
    const auto m = rx.match(QString::fromUtf8(rating.data(), static_cast<qsizetype>(rating.size())));
    return m.hasMatch() ? amps(m.captured(1)) : std::string();
}

}  // namespace kvr::report
