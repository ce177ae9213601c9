#pragma once

#include <utility>

#include <QRect>
#include <QString>

class QDialog;
class QPushButton;
class QScreen;
class QWidget;

// Placing windows, the wait cursor and the Enter-key rule, shared by every
// window. GUI thread only.
namespace kvr::gui {

// The screen under the mouse pointer, else the primary screen; nullptr
// without any screen.
QScreen* screen_under_pointer();

// Where fit_window puts a window asking for width x height on a screen
// whose available area is `available`: at most the area less the margin, at
// least 640 x 480, centred (never left of or above the area's corner).
QRect fit_rect(const QRect& available, int width, int height, int margin = 60);
// Sizes and centres the window on the screen under the pointer, else the
// primary screen; without a screen it is only resized.
void fit_window(QWidget* window, int width, int height, int margin = 60);

// Clears the minimised state, shows, raises and activates the window.
void _force_foreground(QWidget* window);

// Runs fn under the wait cursor, restoring the cursor also when fn throws.
template <class Fn>
decltype(auto) busy_cursor(Fn&& fn);

// Every push button of the dialog stops being default and auto-default, then
// `default_button` (if any) becomes both. Enter would otherwise press the
// first button of a row, which in these dialogs is often Cancel.
void _dlg_defaults(QDialog* dialog, QPushButton* default_button = nullptr);

// "… is not available in this build yet." for entries whose feature lands
// in a later release.
void show_not_available(QWidget* parent, const QString& feature);

namespace internal {
void push_wait_cursor();
void pop_wait_cursor();
}  // namespace internal

template <class Fn>
decltype(auto) busy_cursor(Fn&& fn)
{
    struct Restore {
        Restore() { internal::push_wait_cursor(); }
        ~Restore() { internal::pop_wait_cursor(); }
    } restore;
    return std::forward<Fn>(fn)();
}

}  // namespace kvr::gui
