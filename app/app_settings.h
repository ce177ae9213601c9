#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QSettings>
#include <QString>
#include <QVariant>

#include "base/units.h"

// The one typed accessor of the user's preferences. Engines never read the
// store: the GUI reads what they need here and passes plain values in.
namespace kvr::app {

// The identity under which the store is opened. Earlier versions kept their
// "favorites" list under the same names, so old and new preferences share
// one store.
inline constexpr const char* SETTINGS_ORGANISATION = "Quillfen Infrared";
inline constexpr const char* SETTINGS_APPLICATION = "Quillfen Thermal Imager";

struct SettingDefault {
    const char* key;
    QVariant value;
};

// Every key that has a default; the default's type decides how `get`
// coerces what is stored.
const std::vector<SettingDefault>& DEFAULTS();
// Derived from DEFAULTS: keys whose default is a boolean, resp. a number.
const std::vector<QString>& BOOL_KEYS();
const std::vector<QString>& FLOAT_KEYS();

// The eight on-photo overlay elements, in their fixed order, with their keys.
struct OverlayToggle {
    const char* name;
    const char* key;
};
const std::vector<OverlayToggle>& OVERLAY_TOGGLES();

// Same shape as the per-photo render options' "show" and "overlay_scale".
struct OverlayDefaults {
    std::vector<std::pair<std::string, bool>> show;
    double overlay_scale = 1.0;

    // nullptr-free lookup: false for an unknown name.
    bool shown(std::string_view name) const;
};
void to_json(nlohmann::ordered_json& j, const OverlayDefaults& d);

// Opens the per-user store. Any number of instances may live at once; a value
// set through one is seen at once through every other in the process.
// GUI thread only.
class AppSettings {
public:
    AppSettings();

    // The stored value coerced by the default's type, else the default,
    // else an invalid QVariant (absent). Never fails on a malformed value.
    QVariant get(const QString& key) const;
    // Typed shortcuts over `get`; absent reads as false / 0 / "".
    bool get_bool(const QString& key) const;
    double get_double(const QString& key) const;
    QString get_string(const QString& key) const;

    // The store may write later; call sync() when the value must survive
    // an abrupt end of the program.
    void set(const QString& key, const QVariant& value);
    // Removing a key restores its default.
    void remove(const QString& key);
    // False when the store could not be written (a read-only or full
    // folder); the values then hold in this process only.
    bool sync();
    // Where the store keeps its values (the ini file on this platform).
    QString file_name() const { return m_store.fileName(); }

    kvr::units::Units units() const;
    OverlayDefaults overlay_defaults() const;

private:
    QSettings m_store;
};

}  // namespace kvr::app
