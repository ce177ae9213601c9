/*
 * Reads the scan history from JSON and turns one site's assets into display rows.
 * load_site_history() keeps only what has the expected shape, history_sites() picks the sites
 * worth offering, and site_history_rows() sorts each asset's scans by date to find the first, the
 * last and the trend. Assets without entries may come out of the loader, and the other two
 * functions skip them.
 */
#include "app/site_history_data.h"

#include <algorithm>
#include <unordered_map>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kvr::app {

namespace {

// The date as YYYY-MM-DD when it reads as one, else empty.
class DateCache {
public:
    // Parses each distinct spelling once; a text that is no date is remembered as an empty string,
    // so it is not parsed again either. The returned reference stays valid as the cache grows,
    // because an unordered_map does not move its elements when it rehashes.
    const std::string& iso(const std::string& text)
    {
        auto it = m_seen.find(text);
        if (it == m_seen.end()) {
            const auto d = analytics::_parse_date(text);
            it = m_seen.emplace(text, d ? d->toString(Qt::ISODate).toStdString() : std::string())
                     .first;
        }
        return it->second;
    }

private:
    std::unordered_map<std::string, std::string> m_seen;
};

}  // namespace

std::vector<SiteHistoryRow> site_history_rows(const analytics::AssetScans& assets,
                                              const units::Units& units)
{
    const units::Units u = units::norm_units(units);
    DateCache dates;
    std::vector<SiteHistoryRow> rows;
    rows.reserve(assets.size());
    // Sorting moves two pointers instead of whole entries. They point into the caller's assets and
    // into the date cache, both of which outlive this vector's use.
    struct Keyed {
        const analytics::ScanEntry* entry;
        const std::string* iso;
    };
    std::vector<Keyed> keyed;
    for (const auto& [kvr, entries] : assets) {
        if (entries.empty())
            continue;
        keyed.clear();
        for (const auto& e : entries)
            keyed.push_back({&e, &dates.iso(e.date)});
        // Dates as dates; text that is no date keeps its place before them.
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            if (a.iso->empty() != b.iso->empty())
                return a.iso->empty();
            // The sort is stable, so scans with equal dates keep their stored order, and the one
            // stored later counts as the newer.
            if (a.iso->empty())
                return a.entry->date < b.entry->date;
            // Year-first dates with fixed-width parts sort by time when compared as text, so
            // "2023-12-31" comes before "2024-01-02".
            return *a.iso < *b.iso;
        });
        const auto shown = [](const Keyed& k) {
            return QString::fromStdString(k.iso->empty() ? k.entry->date : *k.iso);
        };
        SiteHistoryRow row;
        row.kvr = QString::fromStdString(kvr);
        row.scans = static_cast<int>(keyed.size());
        row.first = shown(keyed.front());
        row.last = shown(keyed.back());
        row.last_deltaT = keyed.back().entry->deltaT;
        row.last_dt_text = row.last_deltaT
                               ? QString::fromStdString(units::fmt_delta(row.last_deltaT, u.temp))
                               : QStringLiteral("—");
        // Only the scan directly before the newest is compared. If it has no ΔT, the asset gets no
        // trend, even when an older scan has one.
        const std::optional<double> prev =
            keyed.size() > 1 ? keyed[keyed.size() - 2].entry->deltaT : std::nullopt;
        if (!row.last_deltaT || !prev) {
            row.trend = QStringLiteral("—");
            // The comparison uses the stored values, not the displayed unit, so changing units
            // never changes a trend. The limits are strict: after 12.0, a reading of 12.5 or 11.5
            // is still steady, 12.6 is hotter and 11.4 is cooler.
            row.order = 1;
        } else if (*row.last_deltaT > *prev + 0.5) {
            row.trend = QStringLiteral("▲ hotter");
            row.order = 0;
        } else if (*row.last_deltaT < *prev - 0.5) {
            row.trend = QStringLiteral("▼ cooler");
            row.order = 2;
        } else {
            row.trend = QStringLiteral("— steady");
            row.order = 1;
        }
        rows.push_back(std::move(row));
    }
    // Asset numbers are compared as text, so "A10" comes before "A9".
    std::stable_sort(rows.begin(), rows.end(), [](const SiteHistoryRow& a, const SiteHistoryRow& b) {
        if (a.order != b.order)
            return a.order < b.order;
        return a.kvr < b.kvr;
    });
    return rows;
}

analytics::ScanHistory load_site_history(const QString& path)
{
    analytics::ScanHistory history;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return history;
    // Text that does not parse gives a null document, which is not an object, so a damaged file
    // ends as an empty history just like a missing one.
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return history;
    const QJsonObject sites = doc.object();
    // An absent key or a value of another type, such as a number written in quotes, becomes "no
    // value" instead of 0, which would pass for a real reading.
    const auto number = [](const QJsonObject& e, QLatin1String key) -> std::optional<double> {
        const QJsonValue v = e.value(key);
        return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
    };
    for (auto site = sites.begin(); site != sites.end(); ++site) {
        if (!site->isObject())
            continue;
        const QJsonObject assets = site->toObject();
        analytics::AssetScans out;
        out.reserve(static_cast<std::size_t>(assets.size()));
        for (auto asset = assets.begin(); asset != assets.end(); ++asset) {
            if (!asset->isArray())
                continue;
            std::vector<analytics::ScanEntry> entries;
            const QJsonArray list = asset->toArray();
            entries.reserve(static_cast<std::size_t>(list.size()));
            for (const QJsonValue& v : list) {
                if (!v.isObject())
                    continue;
                const QJsonObject e = v.toObject();
                const QJsonValue date = e.value(QLatin1String("date"));
                // An entry without a text date is kept with an empty one, so it still counts as a
                // scan.
                entries.push_back({date.isString() ? date.toString().toStdString() : std::string(),
                                   number(e, QLatin1String("deltaT")),
                                   number(e, QLatin1String("maxt"))});
            }
            // Keys of a JSON object are unique already: appending skips the
            // map's linear search for duplicates.
            out.emplace_back(asset.key().toStdString(), std::move(entries));
        }
        history.emplace_back(site.key().toStdString(), std::move(out));
    }
    return history;
}

std::vector<QString> history_sites(const analytics::ScanHistory& history)
{
    std::vector<QString> sites;
    // One asset with one entry is enough. A site whose assets all have empty lists is left out,
    // since its grid would have no rows.
    for (const auto& [site, assets] : history)
        if (std::any_of(assets.begin(), assets.end(),
                        [](const auto& a) { return !a.second.empty(); }))
            sites.push_back(QString::fromStdString(site));
    std::sort(sites.begin(), sites.end());
    return sites;
}

}  // namespace kvr::app
