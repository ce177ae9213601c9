/*
 * Answers modal message boxes for a test and measures what widgets paint. answer_next_box starts a
 * timer that keeps firing inside the box's own event loop, where the blocked test cannot act, and
 * reports through a shared BoxSeen. A counter raised at the end of each test retires the answerers
 * still waiting.
 */
#include "gui/widget_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace kvr::test {

int pixels_near(const QImage& image, const QRect& area, const QColor& colour, int tolerance)
{
    // The area may reach past the image; without any overlap the loops do not run and the count is
    // 0.
    const QRect inside = area.intersected(image.rect());
    int n = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The limit itself is excluded: with a tolerance of 60 a summed difference of 59
            // counts and 60 does not. Alpha is ignored.
            n += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                             std::abs(c.blue() - colour.blue()) <
                         tolerance
                     ? 1
                     : 0;
        }
    return n;
}

double contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            v /= 255.0;
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White on
    // black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {
// Answerers belong to the test that armed them: one left waiting must not
// click a box of the next test.
int g_test_generation = 0;

class GenerationListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { ++g_test_generation; }
};
}  // namespace

::testing::TestEventListener* box_answer_listener() { return new GenerationListener; }

std::shared_ptr<BoxSeen> answer_next_box(const QString& button,
                                         std::function<void(QMessageBox*)> on_shown,
                                         int timeout_ms)
{
    auto seen = std::make_shared<BoxSeen>();
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    const int generation = g_test_generation;
    // Captures copies, because the timer runs on after this function has returned.
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        if (generation != g_test_generation) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            if (clock->elapsed() > timeout_ms) {
                seen->gave_up = true;
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        // Stopped before on_shown and the click, since either may run an event loop in which this
        // timer would fire again.
        timer->stop();
        timer->deleteLater();
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->informative = box->informativeText();
        seen->object_name = box->objectName();
        for (QAbstractButton* b : box->buttons())
            seen->buttons << b->text();
        if (box->defaultButton())
            seen->default_button = box->defaultButton()->text();
        if (on_shown)
            on_shown(box);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                b->click();
                return;
            }
        ADD_FAILURE() << "box '" << seen->title.toStdString() << "' has no button '"
                      << button.toStdString() << "'; closing it";
        // Closes the box so that the test fails with a message instead of hanging.
        box->reject();
    });
    timer->start(10);
    return seen;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a condition met in the last round still counts.
    return done();
}

}  // namespace kvr::test
