/*
 * Drives OptionsDialog through its named child widgets and checks what then stands in AppSettings
 * and in the settings file. The fixture gives each test a fresh profile, and the tests that loop
 * over cases reset it again for each case. A message box blocks the call that opens it, so
 * answer_next_box is armed before the click or reject() and its record is read afterwards. The
 * last two tests add a MainWindow, to see what it says in the status bar and how it takes on a
 * theme.
 */
#include "app/options_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "app/main_window.h"
#include "fake_job_view.h"
#include "gui_test_support.h"

namespace kvr::app {
namespace {

using kvr::test::answer_next_box;
using kvr::test::wait_until;

QString shown(const OptionsDialog& d, const char* name)
{
    return d.findChild<QComboBox*>(QString::fromLatin1(name))->currentText();
}
void pick(OptionsDialog& d, const char* name, const QString& text)
{
    auto* box = d.findChild<QComboBox*>(QString::fromLatin1(name));
    // findText gives -1 for a text that isn't in the list, and that index clears the selection, so
    // a misspelt text shows up in the checks that follow.
    box->setCurrentIndex(box->findText(text));
}
QPushButton* ok_button(OptionsDialog& d)
{
    return d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}
QPushButton* tutorial_button(OptionsDialog& d)
{
    return d.findChild<QPushButton*>(QStringLiteral("tutorial_button"));
}
// A missing file gives a marker instead of an empty array, so a comparison also notices a file
// created where there was none.
QByteArray settings_bytes()
{
    QFile f(AppSettings().file_name());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<no file>");
}

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override { kvr::test::reset_profile(); }
    // The application object outlives each test, so a style sheet left on it would carry over into
    // the next one.
    void TearDown() override { qApp->setStyleSheet({}); }
    AppSettings m_settings;
};

TEST_F(OptionsTest, ShowsTheLayoutAndTheDefaultsOfAFreshProfile)
{
    OptionsDialog d(nullptr, m_settings);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Options"));
    EXPECT_GE(d.minimumWidth(), 850);
    EXPECT_FALSE(d.tabs()->usesScrollButtons());
    QStringList tabs;
    for (int i = 0; i < d.tabs()->count(); ++i)
        tabs << d.tabs()->tabText(i);
    EXPECT_EQ(tabs, (QStringList{"General", "Appearance", "Overlays", "Regional", "Folders"}));
    EXPECT_EQ(shown(d, "standard"), QStringLiteral("NFPA 70B & CSA Z463"));
    EXPECT_EQ(shown(d, "theme"), QStringLiteral("Dark"));
    EXPECT_EQ(shown(d, "palette"), QStringLiteral("Iron"));
    EXPECT_EQ(shown(d, "overlay_size"), QStringLiteral("Medium"));
    EXPECT_EQ(shown(d, "temp_unit"), QStringLiteral("Celsius (°C)"));
    EXPECT_EQ(shown(d, "distance_unit"), QStringLiteral("Metres (m)"));
    // The boxes are named after the table's entries and `on` keeps the table's order, so the check
    // below covers both which overlays start ticked and the order they are listed in.
    QStringList on;
    for (const auto& [name, label] : _OVERLAYS())
        if (d.findChild<QCheckBox*>(QStringLiteral("overlay_") + name)->isChecked())
            on << name;
    EXPECT_EQ(on, (QStringList{"box", "spot", "max", "panel", "scale", "logo"}));
}

// Stored values as earlier versions or hand edits left them: the dialog shows
// what the report and the editor will actually use, and OK writes that back.
TEST_F(OptionsTest, StoredValuesShowAsTheSystemReadsThemAndOkWritesThemClean)
{
    // `stored` goes in as text, the way an INI file holds it. `written` is compared as text too,
    // so 1.0 matches whether it reads back as a double or as the string "1".
    struct Case {
        const char* key;
        const char* stored;
        const char* control;
        const char* shown;
        QVariant written;
    };
    // A size goes to the nearest choice: 1.5 is 0.1 away from Extra large at 1.6 but 0.2 from
    // Large at 1.3. 1.15 lies midway between Medium and Large and is expected to fall to Medium,
    // 0.1 goes up to Small, and nan and inf, which have no nearest choice, fall back to Medium.
    // The unit codes match in either letter case, and an unknown unit gives Celsius or metres.
    const Case cases[] = {
        {"regional/temp_unit", "C", "temp_unit", "Celsius (°C)", "C"},
        {"regional/temp_unit", "c", "temp_unit", "Celsius (°C)", "C"},
        {"regional/temp_unit", "f", "temp_unit", "Fahrenheit (°F)", "F"},
        {"regional/temp_unit", "K", "temp_unit", "Celsius (°C)", "C"},
        {"regional/distance_unit", "FT", "distance_unit", "Feet (ft)", "ft"},
        {"regional/distance_unit", "yd", "distance_unit", "Metres (m)", "m"},
        {"reporting/standard", "ISO 18434", "standard", "NFPA 70B & CSA Z463",
         "NFPA 70B & CSA Z463"},
        {"appearance/theme", "Solarized", "theme", "Dark", "Dark"},
        {"overlays/default_size", "1.15", "overlay_size", "Medium", 1.0},
        {"overlays/default_size", "1.5", "overlay_size", "Extra large", 1.6},
        {"overlays/default_size", "0.1", "overlay_size", "Small", 0.8},
        {"overlays/default_size", "nan", "overlay_size", "Medium", 1.0},
        {"overlays/default_size", "inf", "overlay_size", "Medium", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        // OK stores the whole dialog, so without this reset the values of one case would still be
        // there in the next.
        kvr::test::reset_profile();
        m_settings.set(QString::fromLatin1(c.key), QString::fromLatin1(c.stored));
        OptionsDialog d(nullptr, m_settings);
        EXPECT_EQ(shown(d, c.control), QString::fromUtf8(c.shown));
        ok_button(d)->click();
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(m_settings.get(QString::fromLatin1(c.key)).toString(), c.written.toString());
    }
}

TEST_F(OptionsTest, OkWritesEveryControlAndSyncs)
{
    OptionsDialog d(nullptr, m_settings);
    d.findChild<QCheckBox*>(QStringLiteral("confirm_on_exit"))->setChecked(false);
    pick(d, "standard", QStringLiteral("CSA Z463"));
    pick(d, "theme", QStringLiteral("Light"));
    pick(d, "palette", QStringLiteral("Rainbow"));
    d.findChild<QCheckBox*>(QStringLiteral("overlay_min"))->setChecked(true);
    d.findChild<QCheckBox*>(QStringLiteral("overlay_logo"))->setChecked(false);
    pick(d, "overlay_size", QStringLiteral("Large"));
    pick(d, "temp_unit", QStringLiteral("Fahrenheit (°F)"));
    pick(d, "distance_unit", QStringLiteral("Feet (ft)"));
    // The chooser is reached through a reference that can be assigned, so the test can answer
    // without a real folder window. The replacement refers to locals of this test and has to be
    // swapped back before they go.
    OptionsDialog::FolderChooser saved = OptionsDialog::folder_chooser();
    QString start;
    OptionsDialog::folder_chooser() = [&](QWidget*, const QString& title, const QString& from) {
        EXPECT_EQ(title, QStringLiteral("Choose default folder"));
        start = from;
        return QStringLiteral("/srv/jobs");
    };
    d.browse_folder();
    OptionsDialog::folder_chooser() = saved;
    EXPECT_EQ(start, QDir::homePath());
    ok_button(d)->click();

    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(d.written());
    // Read back from the file, not the process's cache.
    QSettings file(AppSettings().file_name(), QSettings::IniFormat);
    EXPECT_EQ(file.value("General/confirm_on_exit").toString(), QStringLiteral("false"));
    EXPECT_EQ(file.value("reporting/standard").toString(), QStringLiteral("CSA Z463"));
    EXPECT_EQ(file.value("appearance/theme").toString(), QStringLiteral("Light"));
    EXPECT_EQ(file.value("appearance/default_palette").toString(), QStringLiteral("Rainbow"));
    EXPECT_EQ(file.value("overlays/show_min").toString(), QStringLiteral("true"));
    EXPECT_EQ(file.value("overlays/show_logo").toString(), QStringLiteral("false"));
    EXPECT_DOUBLE_EQ(file.value("overlays/default_size").toDouble(), 1.3);
    EXPECT_EQ(file.value("regional/temp_unit").toString(), QStringLiteral("F"));
    EXPECT_EQ(file.value("regional/distance_unit").toString(), QStringLiteral("ft"));
    // Language and time zone weren't picked above; OK writes them all the same.
    EXPECT_EQ(file.value("regional/language").toString(), QStringLiteral("English (en)"));
    EXPECT_EQ(file.value("regional/timezone").toString(), QStringLiteral("System default"));
    EXPECT_EQ(file.value("folders/default_dir").toString(), QStringLiteral("/srv/jobs"));
    const auto units = m_settings.units();
    EXPECT_EQ(units.temp, "F");
    EXPECT_EQ(units.distance, "ft");
}

TEST_F(OptionsTest, CancelWithoutChangesClosesSilentlyAndWritesNothing)
{
    // Writes still held in memory must be in the file before the snapshot is taken. The second
    // sync below brings out any write that reject() might have left pending.
    m_settings.sync();
    const QByteArray before = settings_bytes();
    OptionsDialog d(nullptr, m_settings);
    d.show();
    // No box is expected, so the helper gets a short limit. Waiting until it has given up makes
    // the `shown` check final and keeps it from answering a box in a later test.
    auto box = answer_next_box(QStringLiteral("Save"), {}, 300);
    d.reject();
    ASSERT_TRUE(wait_until([&] { return box->gave_up || box->shown; }));
    EXPECT_FALSE(box->shown);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(d.isVisible());
    m_settings.sync();
    EXPECT_EQ(settings_bytes(), before);
}

TEST_F(OptionsTest, ClosingWithEditsGoesThroughTheGuard)
{
    struct Case {
        const char* answer;
        bool closed;
        const char* theme_after;
    };
    const Case cases[] = {
        {"Save", true, "Light"},
        {"Don't save", true, "Dark"},
        {"Cancel", false, "Dark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        kvr::test::reset_profile();
        OptionsDialog d(nullptr, m_settings);
        d.show();
        pick(d, "theme", QStringLiteral("Light"));
        auto box = answer_next_box(QString::fromUtf8(c.answer));
        d.reject();
        ASSERT_TRUE(box->shown);
        EXPECT_THAT(box->text.toStdString(), ::testing::HasSubstr("your options"));
        EXPECT_EQ(!d.isVisible(), c.closed);
        EXPECT_EQ(m_settings.get_string(QStringLiteral("appearance/theme")),
                  QString::fromLatin1(c.theme_after));
    }
}

TEST_F(OptionsTest, TutorialButtonAsksOnlyWhenSomethingChanged)
{
    struct Case {
        const char* name;
        bool edit;
        const char* answer;  // nullptr: no question expected
        bool tutorial;
        bool closed;
        const char* palette_after;
    };
    const Case cases[] = {
        {"clean", false, nullptr, true, true, "Iron"},
        {"edited, discard", true, "Don't save", true, true, "Iron"},
        {"edited, save", true, "Save", true, true, "Arctic"},
        {"edited, stay", true, "Cancel", false, false, "Iron"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvr::test::reset_profile();
        OptionsDialog d(nullptr, m_settings);
        d.show();
        if (c.edit)
            pick(d, "palette", QStringLiteral("Arctic"));
        // When no question is expected the helper still stands ready to press Save, so a box that
        // did appear would be recorded instead of blocking the test. The limit of 8000 below is
        // longer than both of the helper's own, so the helper gives up before the wait does.
        auto box = answer_next_box(c.answer ? QString::fromUtf8(c.answer) : QStringLiteral("Save"),
                                   {}, c.answer ? 5000 : 300);
        tutorial_button(d)->click();
        // Without an answer the answerer gives up before the next case.
        ASSERT_TRUE(wait_until([&] { return box->gave_up || box->shown; }, 8000));
        EXPECT_EQ(box->shown, c.answer != nullptr);
        EXPECT_EQ(d.launch_tutorial(), c.tutorial);
        EXPECT_EQ(!d.isVisible(), c.closed);
        EXPECT_EQ(m_settings.get_string(QStringLiteral("appearance/default_palette")),
                  QString::fromLatin1(c.palette_after));
    }
}

// A settings folder that cannot be written must not be reported as saved.
TEST_F(OptionsTest, AStoreThatCannotBeWrittenIsNotReportedAsSaved)
{
    // The settings file lies in a folder below `base`, and QSettings adds that folder to the path
    // given to setPath. Both are worked out now, because an AppSettings made after setPath would
    // name the blocked place.
    const QString home = QFileInfo(AppSettings().file_name()).dir().absolutePath();
    const QString base = QFileInfo(home).dir().absolutePath();
    QTemporaryDir tmp;
    const QString blocker = tmp.filePath(QStringLiteral("a-file"));
    {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A folder below a plain file cannot be created, not even by root.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       blocker + QStringLiteral("/settings"));
    {
        AppSettings broken;
        MainWindow w({}, [](QWidget* parent, bool) { return new kvr::test::FakeJobView(parent); });
        auto warn = answer_next_box(QStringLiteral("OK"));
        OptionsDialog d(&w, broken);
        pick(d, "theme", QStringLiteral("Light"));
        ok_button(d)->click();
        EXPECT_TRUE(warn->shown);
        EXPECT_EQ(warn->text, QStringLiteral("Your options couldn't be saved to disk."));
        EXPECT_THAT(warn->informative.toStdString(), ::testing::HasSubstr("a-file"));
        EXPECT_FALSE(d.written());
        // The window is told separately whether the dialog was accepted and whether the store was
        // written, so accepting alone doesn't count as saved.
        w.on_options_closed(d.result() == QDialog::Accepted, false, d.written());
        EXPECT_NE(w.statusBar()->currentMessage(), QStringLiteral("Options saved"));
        EXPECT_THAT(w.statusBar()->currentMessage().toStdString(),
                    ::testing::HasSubstr("not saved"));
    }
    // The path holds for the whole process, so later tests depend on this line. The ASSERT above
    // stands before the first setPath, and the checks in between are EXPECTs, which don't leave
    // the test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, base);
}

// From the menu, as the user does it: Light and OK restyle the window.
TEST_F(OptionsTest, LightThemeFromTheMenuRestylesTheMainWindow)
{
    MainWindow w({}, [](QWidget* parent, bool) { return new kvr::test::FakeJobView(parent); });
    w.show();
    QAction* options = nullptr;
    for (QAction* a : w.menuBar()->findChildren<QAction*>())
        if (a->text() == QStringLiteral("Options…"))
            options = a;
    ASSERT_TRUE(options);
    // trigger() doesn't return until the dialog is closed, so the dialog has to be worked from a
    // timer that ticks inside its event loop. Ticks that come before it is the active modal window
    // do nothing.
    bool driven = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<OptionsDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        poll.stop();
        pick(*d, "theme", QStringLiteral("Light"));
        driven = true;
        ok_button(*d)->click();
    });
    poll.start(20);
    options->trigger();
    EXPECT_TRUE(driven);
    EXPECT_EQ(m_settings.get_string(QStringLiteral("appearance/theme")), QStringLiteral("Light"));
    EXPECT_EQ(w.styleSheet(), build_style(LIGHT));
    EXPECT_EQ(w.statusBar()->currentMessage(), QStringLiteral("Options saved"));
}

}  // namespace
}  // namespace kvr::app
