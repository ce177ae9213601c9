/*
 * Checks AppSettings against a real QSettings store in a temporary folder: defaults, conversion of
 * stored values, and what reaches the file. Tests plant or inspect values behind its back in two
 * ways, through raw(), which opens the same store by name, and through store_file(), which gives
 * the path on disk. Reading the file itself matters where a later run is imitated, because
 * QSettings objects in one process share their data and would hide a fault in the file format.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <QSettings>
#include <QStringList>

#include "app/app_settings.h"
#include "support/test_support.h"

namespace kvr::app {
namespace {

// Every test gets its own empty profile, never the real user's settings.
class AppSettingsTest : public ::testing::Test {
protected:
    // Has to run before a QSettings or AppSettings object is made, as the path applies only to
    // objects created afterwards.
    void SetUp() override
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(m_dir.path().string()));
    }

    // The store as an earlier version (or the registry) would leave it.
    QSettings raw() const
    {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORGANISATION,
                         SETTINGS_APPLICATION);
    }

    // On Unix the native format keeps its file at organisation/application.conf below the path set
    // above, so these two names have to agree with the constants used in raw().
    std::filesystem::path store_file() const
    {
        return m_dir.path() / "Quillfen Infrared" / "Quillfen Thermal Imager.conf";
    }

    kvr::test::TempDir m_dir;
};

// The next run reads the file afresh: a "general/" key must survive the ini
// format's special "General" section.
TEST_F(AppSettingsTest, GeneralKeysSurviveARestart)
{
    std::filesystem::create_directories(store_file().parent_path());
    // What this store writes for general/onboarding_shown, as a later run finds it.
    kvr::test::write_file(store_file(), "[%General]\nonboarding_shown=true\nconfirm_on_exit=false\n");
    AppSettings s;
    // QSettings escapes a group called general as [%General], since plain [General] holds keys
    // without a group. It therefore comes back with a capital G, and as keys are case-sensitive
    // here, AppSettings has to find "general/" under "General/".
    EXPECT_TRUE(s.get_bool("general/onboarding_shown"));
    EXPECT_FALSE(s.get_bool("general/confirm_on_exit"));
    s.set("general/skip_brand_prompt", true);
    s.sync();
    EXPECT_NE(kvr::test::read_file(store_file()).find("skip_brand_prompt=true"), std::string::npos);
    EXPECT_TRUE(raw().value("General/skip_brand_prompt").toBool());
}

TEST_F(AppSettingsTest, FreshProfileGivesEveryDefault)
{
    AppSettings s;
    for (const auto& d : DEFAULTS()) {
        SCOPED_TRACE(d.key);
        EXPECT_EQ(s.get(d.key), d.value);
        // Checked separately because QVariant values of different number types can compare equal,
        // such as 1 and 1.0.
        EXPECT_EQ(s.get(d.key).typeId(), d.value.typeId());
    }
    EXPECT_FALSE(s.get("session/last").isValid());
    EXPECT_FALSE(s.get("general/onboarding_shown").isValid());

    const auto u = s.units();
    EXPECT_EQ(u.temp, "C");
    EXPECT_EQ(u.distance, "m");

    const auto o = s.overlay_defaults();
    const std::vector<std::pair<std::string, bool>> want = {
        {"box", true},   {"spot", true},   {"max", true},   {"min", false},
        {"avg", false},  {"panel", true},  {"scale", true}, {"logo", true}};
    EXPECT_EQ(o.show, want);
    EXPECT_DOUBLE_EQ(o.overlay_scale, 1.0);
    // Compares the exact text, so the order of the toggles counts as well; ordered_json keeps the
    // order of insertion, where plain json would sort the keys.
    EXPECT_EQ(nlohmann::ordered_json(o).dump(),
              R"({"show":{"box":true,"spot":true,"max":true,"min":false,"avg":false,)"
              R"("panel":true,"scale":true,"logo":true},"overlay_scale":1.0})");

    // Defaults are never written out.
    s.sync();
    EXPECT_TRUE(raw().allKeys().isEmpty());
}

TEST_F(AppSettingsTest, KeySetsFollowTheDefaults)
{
    // The count is fixed, so adding or removing a boolean key means changing it here too.
    EXPECT_EQ(BOOL_KEYS().size(), 11u);
    EXPECT_EQ(FLOAT_KEYS(), std::vector<QString>{"overlays/default_size"});
    for (const auto& t : OVERLAY_TOGGLES()) {
        SCOPED_TRACE(t.key);
        EXPECT_NE(std::find(BOOL_KEYS().begin(), BOOL_KEYS().end(), QString(t.key)),
                  BOOL_KEYS().end());
    }
}

TEST_F(AppSettingsTest, BooleanKeysCoerceWhatIsStored)
{
    // Text is trimmed and compared without regard to case; only yes, true, 1 and on count as true.
    // Numbers and lists follow another rule: non-zero or non-empty is true. So the text "2" gives
    // false while the number 3 gives true.
    struct Case {
        QVariant stored;
        bool want;
    } cases[] = {
        {QString(" Yes "), true}, {QString("TRUE"), true},  {QString("1"), true},
        {QString("on"), true},    {QString("true"), true},  {QString("0"), false},
        {QString("no"), false},   {QString("off"), false},  {QString(""), false},
        {QString("maybe"), false}, {QString("false"), false}, {QString("2"), false},
        {true, true},             {false, false},           {0, false},
        {3, true},                {0.0, false},             {QStringList{"a"}, true},
        {QStringList{}, false},
    };
    AppSettings s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString() + " (" + c.stored.typeName() + ")");
        // Both keys get the same value because their defaults differ. "maybe" must give false for
        // show_box as well, which shows that unknown text does not fall back to the default of
        // true.
        raw().setValue("overlays/show_min", c.stored);  // default false
        raw().setValue("overlays/show_box", c.stored);  // default true
        EXPECT_EQ(s.get("overlays/show_min"), QVariant(c.want));
        EXPECT_EQ(s.get("overlays/show_box"), QVariant(c.want));
    }
}

TEST_F(AppSettingsTest, NumberKeyFallsBackOnAnythingUnreadable)
{
    // Spaces around a number are accepted. The texts "nan" and "inf" can be parsed as doubles but
    // still have to give the default of 1.0, so a scale is always finite.
    struct Case {
        QVariant stored;
        double want;
    } cases[] = {
        {QString("1.3"), 1.3}, {QString(" 1.6 "), 1.6}, {QString("abc"), 1.0},
        {QString(""), 1.0},    {QString("nan"), 1.0},   {QString("inf"), 1.0},
        {0.8, 0.8},            {QStringList{"1", "2"}, 1.0},
    };
    AppSettings s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        raw().setValue("overlays/default_size", c.stored);
        EXPECT_EQ(s.get("overlays/default_size").typeId(), QMetaType::Double);
        EXPECT_DOUBLE_EQ(s.get_double("overlays/default_size"), c.want);
        EXPECT_DOUBLE_EQ(s.overlay_defaults().overlay_scale, c.want);
    }
}

TEST_F(AppSettingsTest, ValuesRoundTripThroughTheFile)
{
    {
        AppSettings s;
        s.set("regional/temp_unit", "F");
        s.set("regional/distance_unit", "ft");
        s.set("overlays/show_min", true);
        s.set("overlays/default_size", 1.3);
        s.set("general/skip_brand_prompt", true);
        // Quotes, commas and colons all need to survive the ini format's escaping for this text to
        // come back unchanged.
        s.set("session/last", R"({"excel": "C:/jobs/a b.xlsx", "photos": []})");
        s.sync();
    }
    ASSERT_TRUE(std::filesystem::exists(store_file()));

    // A separate reader of the file itself, as the next start of the program.
    QSettings file(QString::fromStdString(store_file().string()), QSettings::IniFormat);
    EXPECT_EQ(file.value("regional/temp_unit").toString(), "F");
    // The file holds booleans as text, which is why AppSettings has to convert them on reading.
    EXPECT_EQ(file.value("overlays/show_min").toString(), "true");

    AppSettings s;
    EXPECT_EQ(s.units().temp, "F");
    EXPECT_EQ(s.units().distance, "ft");
    EXPECT_TRUE(s.overlay_defaults().shown("min"));
    EXPECT_DOUBLE_EQ(s.get_double("overlays/default_size"), 1.3);
    // A boolean under a key without a default comes back as non-empty text.
    EXPECT_EQ(s.get_string("general/skip_brand_prompt"), "true");
    EXPECT_EQ(s.get_string("session/last"), R"({"excel": "C:/jobs/a b.xlsx", "photos": []})");

    s.remove("regional/temp_unit");
    // Removing a key brings its default back, not an empty value.
    EXPECT_EQ(s.units().temp, "C");
}

// Both objects exist before the first write and sync is not called, so neither may keep a copy of
// the values from its construction.
TEST_F(AppSettingsTest, InstancesShareOneStore)
{
    AppSettings earlier;
    AppSettings later;
    later.set("appearance/theme", "Light");
    EXPECT_EQ(earlier.get_string("appearance/theme"), "Light");
    earlier.set("folders/last_dir", "/home/u/jobs");
    EXPECT_EQ(later.get_string("folders/last_dir"), "/home/u/jobs");
}

TEST_F(AppSettingsTest, LegacyFavoritesSurviveReadsAndWrites)
{
    // The ini format separates list entries with commas, so the third entry must be quoted in the
    // file to come back as one of three, not as part of four.
    const QStringList favorites = {"C:/Jobs/Acme", "D:/IR/2024", "E:/Site, with comma"};
    {
        QSettings old = raw();
        old.setValue("favorites", favorites);
        old.sync();
    }
    {
        AppSettings s;
        // Reading all defaults, then setting and removing other keys, must leave the list as it
        // was.
        for (const auto& d : DEFAULTS())
            (void)s.get(d.key);
        s.set("regional/temp_unit", "F");
        s.set("general/onboarding_shown", true);
        s.remove("regional/temp_unit");
        s.sync();
    }
    QSettings file(QString::fromStdString(store_file().string()), QSettings::IniFormat);
    EXPECT_EQ(file.value("favorites").toStringList(), favorites);
    EXPECT_EQ(AppSettings().get("favorites").toStringList(), favorites);
}

}  // namespace
}  // namespace kvr::app
