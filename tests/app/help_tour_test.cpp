/*
 * Checks the help texts, the searchable guide, the tour overlay and the menu entries and dialog
 * buttons that lead to them. The text and placement tests compare shared lists and a static
 * placement function with expected values. The overlay tests run the real tour steps over the
 * small Host window, move through them by keys, clicks and direct calls, and read the card's
 * labels back by position. The menu test builds a whole MainWindow on a reset profile and closes
 * each modal dialog from a timer, because the triggering call does not return while the dialog is
 * open.
 */
#include "app/help_tour.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/main_window.h"
#include "fake_job_view.h"
#include "gui_test_support.h"

namespace kvr::app {
namespace {

using kvr::test::wait_until;

// The label is picked by its position among the card's labels: 0 is the step counter, 1 the title,
// 3 the picture. The index is not checked, so reordering the labels on the card means changing the
// numbers in the tests.
QString card_text(const TutorialOverlay& o, int label)
{
    return o.card()->findChildren<QLabel*>()[label]->text();
}
// The caption must match exactly, arrows and double spaces included. Hidden buttons are found too,
// which the check of Back on the first step relies on. Callers use the result at once, so they ask
// only for captions that the current step has.
QPushButton* card_button(const TutorialOverlay& o, const QString& text)
{
    for (QPushButton* b : o.card()->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

TEST(HelpTexts, TopicsAndAnswersNameWhatThisBuildUses)
{
    // The counts are asserted, not just expected, because a topic is read by its index further
    // down.
    ASSERT_EQ(TOPICS().size(), 26u);
    ASSERT_EQ(QA().size(), 9u);
    EXPECT_EQ(TOPICS().front().first, QStringLiteral("What is KVR Suite?"));
    EXPECT_EQ(TOPICS().back().first, QStringLiteral("Maintaining / updating the program"));
    EXPECT_EQ(QA().back().first, QStringLiteral("How do I get help or send a request?"));
    // Topics, answers and tour steps go into one list, so the check for stale words covers every
    // text in all three.
    std::vector<std::pair<QString, QString>> all = TOPICS();
    all.insert(all.end(), QA().begin(), QA().end());
    for (const TourStep& step : tour_steps())
        all.emplace_back(step.title, step.text);
    for (const auto& [title, body] : all) {
        SCOPED_TRACE(title.toStdString());
        // The comparison is case-sensitive, and the title is scanned together with the body.
        for (const char* stale : {"Microsoft Word", "Word required", "exiftool.exe", "Windows"})
            EXPECT_FALSE((title + body).contains(QString::fromLatin1(stale))) << stale;
    }
    // The topic is taken by position, so adding one before it moves the index.
    EXPECT_TRUE(TOPICS()[8].second.contains(QStringLiteral("LibreOffice")));
}

TEST(HelpDialogTest, SearchShowsOnlyTheMatchingCards)
{
    // The dialog is never shown, so visible_titles() has to work without the window being on
    // screen.
    HelpDialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Help — User Guide"));
    EXPECT_EQ(d.visible_titles().size(), 26);
    // Outer spaces and capitals must not matter: this has to find the same cards as "logo".
    d.search_box()->setText(QStringLiteral("  LOGO "));
    const QStringList shown = d.visible_titles();
    EXPECT_THAT(shown, ::testing::Contains(QStringLiteral("Company Info and branding")));
    EXPECT_THAT(shown, ::testing::Contains(QStringLiteral("How do I change my company info or logo?")));
    EXPECT_THAT(shown, ::testing::Not(::testing::Contains(QStringLiteral("Job types"))));
    // Works out the expected match for every topic, so a card wrongly shown fails just as one
    // wrongly hidden does.
    for (const auto& [title, body] : TOPICS())
        EXPECT_EQ(shown.contains(title), (title + QLatin1Char(' ') + body).toLower().contains(
                                             QStringLiteral("logo")))
            << title.toStdString();
    d.search_box()->setText(QStringLiteral("no such words anywhere"));
    EXPECT_TRUE(d.visible_titles().isEmpty());
    d.search_box()->clear();
    EXPECT_EQ(d.visible_titles().size(), 26);
}

TEST(TourPlacement, CardGoesBesideTheTargetWithinTheMargins)
{
    const QSize area(1000, 700), card(400, 200);
    struct Case {
        const char* name;
        QRect target;
        QPoint at;
    };
    // The gap to the target and the margin to the edge are both 16. Room below: y = 50 + 40 + 16 =
    // 106, and x = 200 - 200 = 0 is raised to 16. Near the bottom, 656 + 200 passes 684, so the
    // card goes above at 600 - 16 - 200 = 384. Near the right edge, x = 945 - 200 = 745 is cut to
    // 1000 - 400 - 16 = 584. With no room on either side, y = 150 + 200 - 100 = 250.
    const Case cases[] = {
        {"no target: centred", QRect(), QPoint(300, 250)},
        {"room below", QRect(100, 50, 200, 40), QPoint(16, 106)},
        {"near the bottom: above", QRect(500, 600, 200, 40), QPoint(400, 384)},
        {"near the right edge", QRect(900, 50, 90, 40), QPoint(584, 106)},
        {"no room either way: centred on it", QRect(300, 150, 200, 400), QPoint(200, 250)},
        {"tall target low down: kept in the margins", QRect(300, 150, 200, 530),
         QPoint(200, 315)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TutorialOverlay::place(area, card, c.target), c.at);
    }
}

// A stand-in for the Import & Pair view with the controls the tour points at.
struct Host {
    // Owns the three buttons once the layout has taken them in, so they go when Host does, or
    // earlier if a test deletes one.
    QWidget window;
    QPushButton* excel;
    QPushButton* photos;
    QPushButton* build;
    Host()
    {
        auto* l = new QHBoxLayout(&window);
        // The captions are what tells these buttons apart, as no object names are set; keep them
        // in step with the tour's targets.
        excel = new QPushButton(QStringLiteral("Select Excel file…"));
        photos = new QPushButton(QStringLiteral("Select Photos…"));
        build = new QPushButton(QStringLiteral("Build report  →"));
        l->addWidget(excel);
        l->addWidget(photos);
        l->addWidget(build);
        window.resize(1000, 700);
        // Showing the window runs the layout, so the buttons have their real positions before an
        // overlay asks for them.
        window.show();
    }
};

TEST(TutorialOverlayTest, WalksTheStepsAndEnds)
{
    Host host;
    // The overlay deletes itself when the tour ends; the QPointer turns null then, which is how
    // the test sees it.
    QPointer<TutorialOverlay> o = new TutorialOverlay(&host.window, tour_steps());
    EXPECT_EQ(o->geometry(), host.window.rect());
    EXPECT_EQ(card_text(*o, 0), QStringLiteral("STEP 1 OF 9"));
    EXPECT_EQ(card_text(*o, 1), QStringLiteral("Welcome to KVR Suite"));
    EXPECT_FALSE(card_button(*o, QStringLiteral("←  Back"))->isVisibleTo(o->card()));
    EXPECT_TRUE(o->target_rect().isNull());

    // Three keys and one click each go one step forward, from index 0 to 4.
    QTest::keyClick(o, Qt::Key_Right);
    QTest::keyClick(o, Qt::Key_Return);
    QTest::keyClick(o, Qt::Key_Enter);
    card_button(*o, QStringLiteral("Next  →"))->click();
    EXPECT_EQ(o->index(), 4);
    EXPECT_EQ(card_text(*o, 1), QStringLiteral("2 · Select your spreadsheet"));
    // The overlay covers the window exactly, so window coordinates are also its own.
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 in the check of the
    // card's position.
    const QRect target(host.excel->mapTo(&host.window, QPoint()), host.excel->size());
    EXPECT_EQ(o->target_rect(), target);
    // Beside the target, below it.
    EXPECT_EQ(o->card()->y(), target.bottom() + 1 + 16);
    // The picture is not shipped with the tests: no picture, nothing else.
    EXPECT_FALSE(o->card()->findChildren<QLabel*>()[3]->isVisibleTo(o->card()));

    QTest::keyClick(o, Qt::Key_Left);
    EXPECT_EQ(o->index(), 3);
    card_button(*o, QStringLiteral("←  Back"))->click();
    EXPECT_EQ(o->index(), 2);
    // Six steps from index 2 reach 8, the last of the nine, where the forward button reads Finish.
    for (int i = 0; i < 6; ++i)
        o->next();
    EXPECT_EQ(o->index(), 8);
    EXPECT_EQ(card_button(*o, QStringLiteral("Finish"))->text(), QStringLiteral("Finish"));
    card_button(*o, QStringLiteral("Finish"))->click();
    EXPECT_FALSE(o->isVisible());
    // No event loop runs here, so the pending deleteLater() has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(o.isNull());

    QPointer<TutorialOverlay> again = new TutorialOverlay(&host.window, tour_steps());
    QTest::keyClick(again, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(again.isNull());
}

TEST(TutorialOverlayTest, SpotlightFollowsResizesAndSurvivesLostTargets)
{
    Host host;
    auto* o = new TutorialOverlay(&host.window, tour_steps());
    for (int i = 0; i < 7; ++i)
        o->next();  // "5 · Generate the report" on the build button
    ASSERT_EQ(o->index(), 7);
    const QRect before = o->target_rect();
    // The row layout moves the buttons with the width, so the spotlight must be worked out again
    // and not just kept.
    host.window.resize(700, 500);
    QApplication::processEvents();
    EXPECT_EQ(o->geometry(), host.window.rect());
    const QRect after = o->target_rect();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, QRect(host.build->mapTo(&host.window, QPoint()), host.build->size()));
    EXPECT_GE(o->card()->x(), 16);
    EXPECT_LE(o->card()->x() + o->card()->width(), 700 - 16);

    // A hidden target dims everything and centres the card.
    o->back();
    o->back();  // "3 · Add your photos"
    host.photos->hide();
    // Leaving the step and coming back makes the overlay look for its target again, now that the
    // button is hidden.
    o->next();
    o->back();
    EXPECT_TRUE(o->target_rect().isNull());
    EXPECT_EQ(o->card()->x() + o->card()->width() / 2, o->width() / 2);

    // The target goes away mid-step: the tour paints on without it.
    o->back();  // "2 · Select your spreadsheet"
    ASSERT_FALSE(o->target_rect().isNull());
    delete host.excel;
    EXPECT_TRUE(o->target_rect().isNull());
    // repaint() paints at once, so a stale pointer to the deleted button would be used right here.
    o->repaint();
    o->finish();
}

// As the user gets there: the Help menu and the first-run tour.
TEST(HelpMenu, EntriesOpenTheirWindows)
{
    // A welcome or update box opening by itself would be taken by the poll below for the dialog of
    // the menu entry.
    kvr::test::reset_profile();
    MainWindow w({}, [](QWidget* parent, bool) { return new kvr::test::FakeJobView(parent); });
    w.show();
    const auto action = [&](const QString& text) -> QAction* {
        for (QAction* a : w.menuBar()->findChildren<QAction*>())
            if (a->text() == text)
                return a;
        return nullptr;
    };
    struct Case {
        const char* entry;
        const char* title;
    };
    for (const Case& c : {Case{"User Guide…", "Help — User Guide"},
                          Case{"FAQ", "KVR Suite - FAQ"},
                          Case{"About", "About KVR Suite"}}) {
        SCOPED_TRACE(c.entry);
        QString title;
        QTimer poll;
        // Runs inside the dialog's own event loop, so the timer must be started before trigger().
        // The title stays empty if no dialog opens, and the comparison then fails.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                poll.stop();
                title = d->windowTitle();
                d->reject();
            }
        });
        poll.start(20);
        action(QString::fromUtf8(c.entry))->trigger();
        EXPECT_EQ(title, QString::fromUtf8(c.title));
    }
    action(QStringLiteral("▶  Get Started — Tutorial"))->trigger();
    // Starting the tour a second time must leave one overlay, not two; the count is taken after
    // pending deletions have run.
    action(QStringLiteral("▶  Get Started — Tutorial"))->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(w.pair()->findChildren<TutorialOverlay*>().size(), 1);
}

TEST(AboutDialogTest, CheckForUpdatesAsksTheMainWindow)
{
    int asked = 0;
    // The dialog only calls the function it was given, so a counter can take the main window's
    // place.
    AboutDialog d(nullptr, [&] { ++asked; });
    QPushButton* check = nullptr;
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Check for Updates"))
            check = b;
    ASSERT_TRUE(check);
    check->click();
    EXPECT_EQ(asked, 1);
    EXPECT_GE(d.minimumWidth(), 430);
}

}  // namespace
}  // namespace kvr::app
