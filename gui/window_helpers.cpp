/*
 * Places windows, guards the cursor calls and settles which button Enter presses. fit_window picks
 * a screen, lets fit_rect work out the frame from plain numbers and then applies size and
 * position. Nothing is stored here; the wait cursor lives on Qt's application-wide override stack,
 * so a push needs its matching pop.
 */
#include "gui/window_helpers.h"

#include <algorithm>

#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

namespace kvr::gui {

QScreen* screen_under_pointer()
{
    if (QScreen* s = QGuiApplication::screenAt(QCursor::pos()))
        return s;
    return QGuiApplication::primaryScreen();
}

QRect fit_rect(const QRect& available, int width, int height, int margin)
{
    // The floor is applied after the cap and wins: on an 800 x 500 area with margin 60, a request
    // for 1000 x 700 gives 740 x 480, as 440 is raised to 480.
    const int w = std::max(640, std::min(width, available.width() - margin));
    const int h = std::max(480, std::min(height, available.height() - margin));
    const int x = available.left() + std::max(0, (available.width() - w) / 2);
    const int y = available.top() + std::max(0, (available.height() - h) / 2);
    return {x, y, w, h};
}

void fit_window(QWidget* window, int width, int height, int margin)
{
    if (!window)
        return;
    QScreen* screen = screen_under_pointer();
    if (!screen) {
        window->resize(width, height);
        return;
    }
    const QRect r = fit_rect(screen->availableGeometry(), width, height, margin);
    window->resize(r.size());
    window->move(r.topLeft());
}

void _force_foreground(QWidget* window)
{
    if (!window)
        return;
    // Only the minimised bit is cleared, so a maximised window stays maximised.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

namespace internal {
void push_wait_cursor()
{
    // Override cursors need a GUI application; with a plain QCoreApplication, or none, the cast
    // gives null and the call is skipped.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}
void pop_wait_cursor()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::restoreOverrideCursor();
}
}  // namespace internal

void _dlg_defaults(QDialog* dialog, QPushButton* default_button)
{
    if (!dialog)
        return;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        b->setDefault(false);
        b->setAutoDefault(false);
    }
    if (default_button) {
        default_button->setAutoDefault(true);
        default_button->setDefault(true);
    }
}

void show_not_available(QWidget* parent, const QString& feature)
{
    QMessageBox::information(parent, feature,
                             feature + QStringLiteral(" is not available in this build yet."));
}

}  // namespace kvr::gui
