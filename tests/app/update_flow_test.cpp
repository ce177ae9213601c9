/*
 * Checks what the user reads when looking for updates. The first test goes through the real menu
 * entry of a MainWindow and answers the box that follows; the others fill a CheckResult by hand
 * and pass it to the functions that word the outcome or build the offer, so they need no network.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenuBar>
#include <QStatusBar>
#include <QTextDocument>

#include "app/main_window.h"
#include "app/update_flow.h"
#include "gui_test_support.h"

namespace kvr::app {
namespace {

// This build has no update channel: a manual check says so, and the status
// line comes back.
TEST(UpdateFlow, ManualCheckWithoutAChannelSaysSo)
{
    kvr::test::reset_profile();
    MainWindow window;
    QAction* check = nullptr;
    // The entry is found by its visible text, whichever menu holds it, so rewording the entry
    // means changing this test too.
    for (QAction* a : window.findChildren<QAction*>())
        if (a->text() == QStringLiteral("Check for Updates…"))
            check = a;
    ASSERT_NE(check, nullptr);
    // Set up before the trigger: the box may hold trigger() until it is answered, and then nothing
    // after that call could press OK.
    auto seen = kvr::test::answer_next_box(QStringLiteral("OK"));
    check->trigger();
    ASSERT_TRUE(kvr::test::wait_until([&] { return seen->shown; }));
    EXPECT_EQ(seen->title, QStringLiteral("Check for Updates"));
    EXPECT_EQ(seen->text, QStringLiteral("You're on v1.31.11.\n\nNo update channel is configured yet."));
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("Ready  ·  KVR Suite"));
}

TEST(UpdateFlow, ManualCheckOutcomes)
{
    // Configured, with neither an error nor a newer version, reads as up to date. The second
    // result differs only in its error, which changes the message and is quoted after a blank
    // line.
    kvr::updates::CheckResult configured;
    configured.configured = true;
    kvr::updates::CheckResult failed = configured;
    failed.error = "Host not found";
    EXPECT_EQ(check_outcome_text(configured), QStringLiteral("You're on the latest version (v1.31.11)."));
    EXPECT_EQ(check_outcome_text(failed), QStringLiteral("Couldn't check for updates right now.\n\nHost not found"));
}

// The notes are not signed: markup in them is shown, never rendered.
TEST(UpdateFlow, OfferShowsNotesAsPlainText)
{
    kvr::updates::CheckResult r;
    r.configured = r.available = true;
    r.latest = "1.32.0";
    r.url = "https://example.invalid/KVR.ZIP";
    r.notes = "  <b>Faster</b> <img src=\"http://evil.invalid/x.png\"> & fixes  ";
    struct Case {
        bool self_update;
        QStringList buttons;
        QString ending;
    } cases[] = {
        {true, {QStringLiteral("Update now"), QStringLiteral("Later")}, QStringLiteral("are all kept.")},
        {false, {QStringLiteral("Open"), QStringLiteral("Later")}, QStringLiteral("Open the download page?")},
    };
    // The same result is offered both ways; only the flag decides the first button and the closing
    // sentence.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self_update);
        // The box is built but not shown, so no event loop runs and no answer is needed.
        const auto box = make_update_offer(nullptr, r, c.self_update);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Update available"));
        EXPECT_EQ(box->text(), QStringLiteral("KVR Suite 1.32.0 is available (you have v1.31.11)."));
        QStringList buttons;
        for (auto* b : box->buttons())
            buttons << b->text();
        for (const QString& b : c.buttons)
            EXPECT_TRUE(buttons.contains(b)) << b.toStdString();
        // The informative text is read as HTML, as a rich text label would read it. Escaped notes
        // come back with their tags as characters; had the markup been rendered, <b> and <img>
        // would be missing from the plain text. The expected start also shows that the blanks
        // before the notes are trimmed.
        QTextDocument shown;
        shown.setHtml(box->informativeText());
        const QString text = shown.toPlainText();
        EXPECT_TRUE(text.startsWith(QStringLiteral("What's new:\n<b>Faster</b> <img src=\"http://evil.invalid/x.png\"> & fixes")))
            << text.toStdString();
        EXPECT_TRUE(text.endsWith(c.ending)) << text.toStdString();
    }
    // A program run from its build tree never replaces itself.
    EXPECT_FALSE(offers_self_update(r));
}

}  // namespace
}  // namespace kvr::app
