#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include <QString>
#include <QStringList>

class QColor;
class QImage;
class QMessageBox;
class QRect;

namespace testing {
class TestEventListener;
}

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{' << l.join(QStringLiteral(" | ")).toStdString() << '}';
}

// Helpers for driving widgets under the offscreen platform: the modal boxes
// the code opens are answered by the test.
namespace kvr::test {

// What a message box showed when it was answered.
struct BoxSeen {
    bool shown = false;
    QString title;
    QString text;
    QString informative;
    QStringList buttons;
    QString default_button;
    QString object_name;
    // The answerer stopped looking: no box came within its time.
    bool gave_up = false;
};

// Answers the next modal message box by clicking the button with this text
// (exact match). `on_shown` runs first, while the box is up. Gives up after
// timeout_ms; the result's `shown` then stays false and `gave_up` is set.
std::shared_ptr<BoxSeen> answer_next_box(const QString& button,
                                         std::function<void(QMessageBox*)> on_shown = {},
                                         int timeout_ms = 5000);

// Spins the event loop until `done` or timeout_ms; returns done().
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);

// Pixels of the image inside the area whose colour is within `tolerance` of
// the colour (sum of the channel differences): how much of a stroke in that
// colour is painted there.
int pixels_near(const QImage& image, const QRect& area, const QColor& colour, int tolerance);

// Contrast of two colours by relative luminance, as the accessibility
// guidelines define it: 1 (same) to 21 (black on white).
double contrast(const QColor& a, const QColor& b);

// Ends the answerers of a test when it ends, so one left waiting never clicks
// a box of the next test. The test program's main appends it once.
::testing::TestEventListener* box_answer_listener();

}  // namespace kvr::test
