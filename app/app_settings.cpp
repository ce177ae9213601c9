/*
 * Reads and writes the user's settings through QSettings, with one table of defaults that also
 * fixes how stored values are read. A read looks up the default under the caller's key, fetches
 * the value under the key's stored spelling, then converts it if the default is a boolean or a
 * double. The typed getters and the units and overlay bundles all go through that one read. Writes
 * are not checked, so bad values are dealt with when read.
 */
#include "app/app_settings.h"

#include <algorithm>
#include <cmath>

#include <QStringList>

namespace kvr::app {

// The C++ type of each default matters as much as its value: true puts a key among the booleans
// and 1.0 among the doubles. Writing 1 instead of 1.0 would make an int, and the key would lose
// its number parsing and finite check in get().
const std::vector<SettingDefault>& DEFAULTS()
{
    static const std::vector<SettingDefault> table = {
        {"general/confirm_on_exit", true},
        {"general/confirm_client_info", true},
        {"appearance/theme", QStringLiteral("Dark")},
        {"appearance/default_palette", QStringLiteral("Iron")},
        {"overlays/show_box", true},
        {"overlays/show_spot", true},
        {"overlays/show_max", true},
        {"overlays/show_min", false},
        {"overlays/show_avg", false},
        {"overlays/show_panel", true},
        {"overlays/show_scale", true},
        {"overlays/show_logo", true},
        {"overlays/default_size", 1.0},
        {"regional/temp_unit", QStringLiteral("C")},
        {"regional/distance_unit", QStringLiteral("m")},
        {"regional/language", QStringLiteral("English (en)")},
        {"regional/timezone", QStringLiteral("System default")},
        {"folders/default_dir", QString()},
        {"folders/last_dir", QString()},
        {"updates/auto_check", true},
        {"feedback/reply_email", QString()},
        {"texttable/active", QString()},
        {"reporting/standard", QStringLiteral("NFPA 70B & CSA Z463")},
    };
    return table;
}

namespace {

std::vector<QString> keys_of_type(QMetaType::Type type)
{
    std::vector<QString> keys;
    for (const auto& d : DEFAULTS())
        if (d.value.typeId() == type)
            keys.emplace_back(QString::fromUtf8(d.key));
    return keys;
}

// Returns null for a key outside the table. The pointer stays good because the table is static and
// never changed.
const SettingDefault* default_of(const QString& key)
{
    for (const auto& d : DEFAULTS())
        if (key == QLatin1String(d.key))
            return &d;
    return nullptr;
}

bool contains(const std::vector<QString>& keys, const QString& key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The registry (and the ini file) hand booleans back as text, so text is
// read the forgiving way; anything else by its truth value.
bool truth_of(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::QString: {
        const QString t = v.toString().trimmed().toLower();
        // Other text is false, including empty text and "2", although the number 2 is true through
        // the default branch. " Yes " is trimmed and lowered to "yes", so it is true.
        return t == u"true" || t == u"1" || t == u"yes" || t == u"on";
    }
    case QMetaType::QStringList:
        return !v.toStringList().isEmpty();
    case QMetaType::QVariantList:
        return !v.toList().isEmpty();
    case QMetaType::QByteArray:
        return !v.toByteArray().isEmpty();
    default: {
        bool ok = false;
        const double d = v.toDouble(&ok);
        if (ok)
            return d != 0.0;
        return v.toBool();
    }
    }
}

}  // namespace

const std::vector<QString>& BOOL_KEYS()
{
    // Built on the first call, which builds the defaults table first if needed, so start-up order
    // between source files does not matter.
    static const std::vector<QString> keys = keys_of_type(QMetaType::Bool);
    return keys;
}

const std::vector<QString>& FLOAT_KEYS()
{
    static const std::vector<QString> keys = keys_of_type(QMetaType::Double);
    return keys;
}

// Pairs the short name that OverlayDefaults::shown() is asked for with its settings key. Each key
// must also stand in DEFAULTS with a boolean, or an unset toggle would read as false.
const std::vector<OverlayToggle>& OVERLAY_TOGGLES()
{
    static const std::vector<OverlayToggle> toggles = {
        {"box", "overlays/show_box"},     {"spot", "overlays/show_spot"},
        {"max", "overlays/show_max"},     {"min", "overlays/show_min"},
        {"avg", "overlays/show_avg"},     {"panel", "overlays/show_panel"},
        {"scale", "overlays/show_scale"}, {"logo", "overlays/show_logo"},
    };
    return toggles;
}

// A name not in the list counts as hidden, so a renamed toggle must be renamed at its callers too.
bool OverlayDefaults::shown(std::string_view name) const
{
    for (const auto& [n, on] : show)
        if (n == name)
            return on;
    return false;
}

void to_json(nlohmann::ordered_json& j, const OverlayDefaults& d)
{
    // Made an object explicitly so that an empty list gives {} and not null; the ordered type
    // keeps the toggles in list order.
    nlohmann::ordered_json show = nlohmann::ordered_json::object();
    for (const auto& [name, on] : d.show)
        show[name] = on;
    j = nlohmann::ordered_json{{"show", std::move(show)}, {"overlay_scale", d.overlay_scale}};
}

namespace {

// An ini file keeps its top-level keys in a section called "General", so Qt
// writes a group of that name as "[%General]" and reads it back as
// "General/…": a key under "general/" written in one run would be missing in
// the next. Keeping the group capitalised in the file makes it round-trip.
QString store_key(const QString& key)
{
    // "general/confirm_on_exit" becomes "General/confirm_on_exit"; other keys pass unchanged.
    // Reading, writing and removing must all use this mapping, or a value written under one
    // spelling would be looked for under another.
    static const QString lower = QStringLiteral("general/");
    if (key.startsWith(lower))
        return QStringLiteral("General/") + key.mid(lower.size());
    return key;
}

}  // namespace

// Cheap enough in use to be a temporary: instances naming the same store share unsaved changes
// within the process, so a new one sees what another has just set.
AppSettings::AppSettings()
    : m_store(QSettings::NativeFormat, QSettings::UserScope,
              QString::fromUtf8(SETTINGS_ORGANISATION), QString::fromUtf8(SETTINGS_APPLICATION))
{
}

QVariant AppSettings::get(const QString& key) const
{
    // The default is looked up by the caller's key, since the table holds "general/" in lower
    // case. A key with neither a default nor a stored value gives an invalid QVariant.
    const SettingDefault* d = default_of(key);
    const QVariant fallback = d ? d->value : QVariant();
    const QVariant stored = m_store.value(store_key(key));
    if (!stored.isValid())
        return fallback;

    if (contains(BOOL_KEYS(), key))
        return truth_of(stored);
    // For "overlays/default_size", stored text "1.5" gives 1.5, while "abc" or "inf" gives the
    // default 1.0.
    if (contains(FLOAT_KEYS(), key)) {
        bool ok = false;
        double v = stored.typeId() == QMetaType::QString
                       ? stored.toString().trimmed().toDouble(&ok)
                       : stored.toDouble(&ok);
        // A non-finite size would break every clamp downstream.
        if (!ok || !std::isfinite(v))
            return fallback;
        return v;
    }
    return stored;
}

bool AppSettings::get_bool(const QString& key) const
{
    const QVariant v = get(key);
    // Boolean keys arrive already converted; the second conversion serves keys outside that list,
    // whose stored text would otherwise come back raw.
    return v.isValid() && truth_of(v);
}

double AppSettings::get_double(const QString& key) const
{
    return get(key).toDouble();
}

QString AppSettings::get_string(const QString& key) const
{
    const QVariant v = get(key);
    // QSettings can read an unquoted ini value containing commas as a list; joining turns the
    // parts "a" and "b" back into "a, b".
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QStringLiteral(", "));
    return v.toString();
}

void AppSettings::set(const QString& key, const QVariant& value)
{
    m_store.setValue(store_key(key), value);
}

void AppSettings::remove(const QString& key)
{
    m_store.remove(store_key(key));
}

// The fresh instance must name the same format, scope, organisation and application as the
// constructor does, or the result would describe a different store.
bool AppSettings::sync()
{
    // QSettings keeps the first error of an instance for good; a fresh
    // instance (sharing the process's pending values) tells about this write.
    QSettings fresh(QSettings::NativeFormat, QSettings::UserScope,
                    QString::fromUtf8(SETTINGS_ORGANISATION),
                    QString::fromUtf8(SETTINGS_APPLICATION));
    fresh.sync();
    const bool written = fresh.status() == QSettings::NoError;
    m_store.sync();
    return written;
}

kvr::units::Units AppSettings::units() const
{
    kvr::units::Units u;
    // With nothing stored these are "C" and "m"; stored text is passed on without checking that it
    // names a known unit.
    u.temp = get_string(QStringLiteral("regional/temp_unit")).toStdString();
    u.distance = get_string(QStringLiteral("regional/distance_unit")).toStdString();
    return u;
}

OverlayDefaults AppSettings::overlay_defaults() const
{
    OverlayDefaults d;
    // Follows the order of OVERLAY_TOGGLES, which is therefore also the order in the JSON. The
    // size below is finite but not limited to a range here.
    for (const auto& t : OVERLAY_TOGGLES())
        d.show.emplace_back(t.name, get_bool(QString::fromUtf8(t.key)));
    d.overlay_scale = get_double(QStringLiteral("overlays/default_size"));
    return d;
}

}  // namespace kvr::app
