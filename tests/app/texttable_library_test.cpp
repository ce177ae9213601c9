/*
 * Checks how the template library in the user's data folder is filled from the program's resource
 * folder, and that its dialog opens. The fixture points the program at a temporary folder, where
 * ship() places a template; seed_texttable_library() then works on it, and lib() and active() read
 * back what it left on disk and in the settings. One test leaves that temporary folder aside and
 * loads the template standing beside the test program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include "analyzer/texttable.h"
#include "app/app_settings.h"
#include "app/app_startup.h"
#include "app/texttable_library.h"
#include "gui_test_support.h"
#include "report/branding.h"
#include "support/test_support.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;
namespace tt = kvr::analyzer::texttable;

class TextTableLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvr::test::reset_profile();
        // The .seeded marker lives in this folder, so a library left by an earlier test would make
        // seeding do nothing.
        fs::remove_all(tt::library_dir(kvr::report::branding_dir()));
        fs::create_directories(m_dir / "exe" / "resources");
        set_program_dirs(QString::fromStdString((m_dir / "exe").string()),
                         QString::fromStdString((m_dir / "exe").string()), QString());
    }
    // The program folders outlive the fixture, so they are cleared before m_dir goes and a later
    // test cannot look into a deleted folder.
    void TearDown() override { set_program_dirs(QString(), QString(), QString()); }

    void ship(const std::string& name)
    {
        tt::save_hikmicro(m_dir / "exe" / "resources" / name, {tt::field("Problem", "single", {"Loose"})});
    }
    static QString active() { return AppSettings().get_string(QStringLiteral("texttable/active")); }
    static fs::path lib() { return tt::library_dir(kvr::report::branding_dir()); }

    kvr::test::TempDir m_dir;
};

TEST_F(TextTableLibraryTest, AFreshDataFolderGetsTheShippedTemplateOnceAndMakesItActive)
{
    ship("Electrical Inspection Template.json");
    seed_texttable_library();
    EXPECT_TRUE(fs::exists(lib() / "Electrical Inspection Template.json"));
    EXPECT_TRUE(fs::exists(lib() / ".seeded"));
    EXPECT_EQ(active().toStdString(), (lib() / "Electrical Inspection Template.json").string());

    // Deleted by the user, it stays deleted; the user's own choice of active
    // template is never replaced.
    fs::remove(lib() / "Electrical Inspection Template.json");
    AppSettings().set(QStringLiteral("texttable/active"), QStringLiteral("/elsewhere/Mine.json"));
    // The resource folder still holds the template, so a seeding that only looked for a missing
    // file would copy it back here.
    seed_texttable_library();
    EXPECT_FALSE(fs::exists(lib() / "Electrical Inspection Template.json"));
    EXPECT_EQ(active(), QStringLiteral("/elsewhere/Mine.json"));
}

TEST_F(TextTableLibraryTest, TheProgramShipsAReadableDefaultTemplate)
{
    // The build places it in the resource folder beside the test programs.
    const fs::path shipped = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "resources" /
                             "Electrical Inspection Template.json";
    ASSERT_TRUE(fs::exists(shipped)) << shipped;
    const tt::Fields fields = tt::load(shipped);
    ASSERT_FALSE(fields.empty());
    for (const tt::Field& f : fields)
        EXPECT_FALSE(f.name.empty());
}

TEST_F(TextTableLibraryTest, TheMenuEntryOpensTheLibraryDialog)
{
    ship("Electrical Inspection Template.json");
    seed_texttable_library();
    QString title;
    // Queued before the dialog opens, because a modal dialog holds up the call below until it is
    // closed. The callback runs inside the dialog's event loop, and reject() lets the call return.
    // With no dialog active, title stays empty and the comparison fails.
    QTimer::singleShot(0, [&] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            title = d->windowTitle();
            d->reject();
        }
    });
    open_texttable_library(nullptr);
    EXPECT_EQ(title, QStringLiteral("Text Annotations — camera templates"));
}

}  // namespace
}  // namespace kvr::app
