/*
 * Matches photographs to inventory rows by trying one clue after another: a manual pair, the
 * photo's file name, the asset number, then the label. The rows are indexed once under normalised
 * keys, and each photo's values are normalised to match before the lookup, so letter case and
 * folders make no difference to file names. The first clue that hits settles the row.
 */
#include "report/pairing.h"

#include <exception>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "base/text.h"
#include "report/build_findings.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;

// The last part of a path written with either separator: workbooks typed on
// Windows say "DCIM\IR_0042.jpg".
std::string_view without_folder(std::string_view s)
{
    // Both separators are searched by hand because std::filesystem doesn't split at a backslash
    // outside Windows.
    const auto slash = s.find_last_of("/\\");
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

std::string without_extension(std::string_view name) { return fs::path(std::string(name)).stem().string(); }

}  // namespace

std::string photo_stem(std::string_view file_name)
{
    std::string name(without_folder(file_name));
    // Leading digits go only when an underscore follows directly: "12_IR_0042.jpg" gives
    // "IR_0042", while "0042.jpg" stays "0042".
    std::size_t i = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9')
        ++i;
    if (i > 0 && i < name.size() && name[i] == '_')
        name.erase(0, i + 1);
    return without_extension(name);
}

std::vector<std::string> photo_value_keys(std::string_view photo_value)
{
    std::vector<std::string> keys;
    const std::string typed = base::lower(without_folder(base::trim_view(photo_value)));
    if (typed.empty())
        return keys;
    // The name as typed is kept too, so a dot in a name typed without its extension survives:
    // "Site.12" gives "site.12" and "site", and the first matches Site.12.jpg.
    keys.push_back(typed);
    if (std::string bare = without_extension(typed); !bare.empty() && bare != typed)
        keys.push_back(std::move(bare));
    return keys;
}

std::vector<std::string> photo_file_keys(std::string_view file_name)
{
    std::vector<std::string> keys;
    if (std::string stem = base::lower(photo_stem(file_name)); !stem.empty())
        keys.push_back(std::move(stem));
    // A workbook may name the photo exactly as the camera's file, digit
    // prefix and all.
    if (std::string bare = base::lower(without_extension(without_folder(file_name)));
        !bare.empty() && (keys.empty() || bare != keys.front()))
        keys.push_back(std::move(bare));
    return keys;
}

PhotoKey photo_key(const fs::path& photo, std::string camera_kvr, std::string camera_label)
{
    decode::Finding f;
    f.kvr = std::move(camera_kvr);
    if (!camera_label.empty())
        f.fields.set("Label", camera_label);
    try {
        _merge_sidecar(photo, f);
    } catch (const std::exception&) {
        // An unreadable sidecar leaves the camera's values, as in the build.
    }
    const std::string* label = f.fields.find("Label");
    return {photo.filename().string(), f.kvr, label ? *label : std::string()};
}

std::string asset_key(std::string_view kvr)
{
    return analytics::_kvr_key(nlohmann::json(std::string(kvr)));
}

std::string label_key(std::string_view label) { return base::lower(base::trim_view(label)); }

// The maps hold row indexes, so results fit only the same rows in the same order. If rows 2 and 5
// name the same photo, it leads to row 5; if they share an asset number or label, to row 2.
RowIndex::RowIndex(const std::vector<InventoryRow>& rows, ManualPairs manual)
    : m_count(rows.size()), m_manual(std::move(manual))
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const InventoryRow& row = rows[i];
        for (std::string& key : photo_value_keys(row.photo))
            m_by_photo[std::move(key)] = i;  // the later row wins
        if (std::string key = asset_key(row.kvr); !key.empty())
            m_by_kvr.emplace(std::move(key), i);  // the first row wins
        if (std::string key = label_key(row.label); !key.empty())
            m_by_label.emplace(std::move(key), i);
    }
}

Pairing RowIndex::pair(const PhotoKey& photo) const
{
    // Looked up by the lower-cased file name with its extension, so `ManualPairs` must be keyed
    // that way. An index past the rows is ignored and the photo goes on to the other clues.
    if (const auto it = m_manual.find(base::lower(without_folder(photo.file_name)));
        it != m_manual.end() && it->second < m_count)
        return {it->second, PairedBy::Manual};
    for (const std::string& key : photo_file_keys(photo.file_name))
        if (const auto it = m_by_photo.find(key); it != m_by_photo.end())
            return {it->second, PairedBy::PhotoName};
    // Empty keys are skipped here and when indexing, so a photo and a row that both lack an asset
    // number are never paired by it.
    if (const std::string key = asset_key(photo.kvr); !key.empty())
        if (const auto it = m_by_kvr.find(key); it != m_by_kvr.end())
            return {it->second, PairedBy::AssetNumber};
    if (const std::string key = label_key(photo.label); !key.empty())
        if (const auto it = m_by_label.find(key); it != m_by_label.end())
            return {it->second, PairedBy::Label};
    return {};
}

PairingResult pair_photos(const std::vector<InventoryRow>& rows, const std::vector<PhotoKey>& photos,
                          const ManualPairs& manual)
{
    const RowIndex index(rows, manual);
    PairingResult result;
    result.of_photo.reserve(photos.size());
    for (std::size_t p = 0; p < photos.size(); ++p) {
        const Pairing pairing = index.pair(photos[p]);
        if (pairing.row)
            result.photo_of_row.emplace(*pairing.row, p);  // the first photo wins
        // One entry per photo, in the order of `photos`, paired or not. When photos 0 and 3 both
        // match row 7, `photo_of_row` gives 0 for it, yet both entries here say row 7.
        result.of_photo.push_back(pairing);
    }
    return result;
}

}  // namespace kvr::report
