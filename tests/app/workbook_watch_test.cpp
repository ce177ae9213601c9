#include "app/workbook_watch.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "gui/widget_test_support.h"
#include "support/test_support.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;
using kvr::test::wait_until;

QString qstr(const fs::path& p) { return QString::fromStdString(p.string()); }

// Saved as a spreadsheet program saves: a new file renamed over the old one.
void save_by_replace(const fs::path& path, const std::string& text)
{
    const fs::path tmp = path.string() + ".tmp";
    kvr::test::write_file(tmp, text);
    fs::rename(tmp, path);
}

class WorkbookWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvr::test::write_file(m_book, "v1");
        m_watch.set_delays({40, 10});
        m_watch.watch(qstr(m_book));
    }

    kvr::test::TempDir m_dir;
    fs::path m_book = m_dir / "inventory.xlsx";
    WorkbookWatch m_watch;
    QSignalSpy m_due{&m_watch, &WorkbookWatch::reloadDue};
    QSignalSpy m_missing{&m_watch, &WorkbookWatch::workbookMissing};
};

TEST_F(WorkbookWatchTest, ABurstOfSavesGivesOneReloadAndLaterSavesAreStillSeen)
{
    // Long enough that a busy machine does not split the burst.
    m_watch.set_delays({250, 10});
    for (int i = 0; i < 3; ++i)
        save_by_replace(m_book, "v" + std::to_string(i));
    kvr::test::write_file(m_dir / "~lock.inventory.xlsx", "x");  // beside it
    ASSERT_TRUE(wait_until([&] { return m_due.count() > 0; }));
    ASSERT_TRUE(wait_until([&] { return !m_watch.reload_pending(); }));
    EXPECT_EQ(m_due.count(), 1);
    EXPECT_EQ(m_due.at(0).at(0).toString(), qstr(m_book));

    // The rename ended the watch on the file itself; it is watched again.
    save_by_replace(m_book, "v9");
    EXPECT_TRUE(wait_until([&] { return m_due.count() == 2; }));
    EXPECT_EQ(m_missing.count(), 0);
}

TEST_F(WorkbookWatchTest, AHeldReloadWaitsAndRunsOnceReleased)
{
    m_watch.set_held(true);
    save_by_replace(m_book, "v2");
    ASSERT_TRUE(wait_until([&] { return m_watch.held_waits() >= 3; }));
    EXPECT_EQ(m_due.count(), 0);
    m_watch.set_held(false);
    EXPECT_TRUE(wait_until([&] { return m_due.count() == 1; }));
}

TEST_F(WorkbookWatchTest, AGoneWorkbookIsReportedAndStopOrANewWatchEndsTheOldOne)
{
    fs::rename(m_book, m_dir / "moved.xlsx");
    ASSERT_TRUE(wait_until([&] { return m_missing.count() == 1; }));
    EXPECT_EQ(m_due.count(), 0);

    // A pending reload is cancelled by stop(); nothing more is heard.
    save_by_replace(m_book, "back");
    ASSERT_TRUE(wait_until([&] { return m_watch.reload_pending(); }));
    m_watch.stop();
    EXPECT_FALSE(m_watch.reload_pending());

    // A new workbook elsewhere: changes to the old one are not followed.
    kvr::test::TempDir other;
    kvr::test::write_file(other / "next.xlsx", "n1");
    m_watch.watch(qstr(other / "next.xlsx"));
    save_by_replace(m_book, "old again");
    save_by_replace(other / "next.xlsx", "n2");
    ASSERT_TRUE(wait_until([&] { return m_due.count() == 1; }));
    EXPECT_EQ(m_due.at(0).at(0).toString(), qstr(other / "next.xlsx"));
}

}  // namespace
}  // namespace kvr::app
