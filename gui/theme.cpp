#include "gui/theme.h"

#include <QApplication>
#include <QWidget>

#include "gui/tick_box_delegate.h"

namespace kvr::gui {
namespace {

// Where the keyboard is. Each ring takes the place of padding, so a widget
// keeps its size when focus arrives and the layout does not jump.
QString focus_rules(const Palette& p)
{
    const QString ring = p.focus;
    QString s;
    s += QStringLiteral("QPushButton:focus { border: 2px solid %1; padding: 6px; }\n").arg(ring);
    s += QStringLiteral(
             "QListWidget:focus, QLineEdit:focus, QComboBox:focus, QTextEdit:focus, "
             "QDoubleSpinBox:focus, QTableWidget:focus, QPlainTextEdit:focus "
             "{ border: 2px solid %1; padding: 3px; }\n")
             .arg(ring);
    // The current cell of the grid and the current thumbnail of the tray;
    // only the view that has focus shows it.
    s += QStringLiteral(
             "QListWidget::item:focus, QTableWidget::item:focus { border: 2px solid %1; }\n")
             .arg(ring);
    s += QStringLiteral("QTabBar::tab:focus { border: 2px solid %1; padding: 5px 14px; }\n").arg(ring);
    s += QStringLiteral("QCheckBox, QRadioButton { border: 2px solid transparent; "
                        "border-radius: 3px; }\n");
    s += QStringLiteral("QCheckBox:focus, QRadioButton:focus { border-color: %1; }\n").arg(ring);
    return s;
}

}  // namespace

QString build_style(const Palette& p)
{
    const QString bg = p.bg, panel = p.panel, accent = p.accent, field = p.field, text = p.text;
    QString s;
    s += QStringLiteral(
             "QMainWindow, QWidget, QDialog { background: %1; color: %2; "
             "font-family: \"Segoe UI\"; font-size: 12px; }\n")
             .arg(bg, text);
    s += QStringLiteral(
             "QMenuBar, QToolBar { background: %1; color: %2; border: none; padding: 2px; }\n")
             .arg(panel, text);
    s += QStringLiteral(
             "QMenuBar::item:selected, QMenu::item:selected { background: %1; color: %2; }\n")
             .arg(accent, bg);
    s += QStringLiteral("QMenu { background: %1; color: %2; }\n").arg(panel, text);
    s += QStringLiteral("QToolBar QToolButton { padding: 6px 10px; }\n");
    s += QStringLiteral("QToolBar QToolButton:hover { background: %1; color: %2; }\n")
             .arg(accent, bg);
    s += QStringLiteral(
             "QDockWidget::title { background: %1; color: %2; padding: 5px; font-weight: bold; }\n")
             .arg(accent, bg);
    s += QStringLiteral(
             "QGroupBox { border: 1px solid %1; border-radius: 5px; margin-top: 14px; "
             "padding: 8px; }\n")
             .arg(panel);
    s += QStringLiteral(
             "QGroupBox::title { subcontrol-origin: margin; left: 10px; color: %1; "
             "font-weight: bold; }\n")
             .arg(accent);
    s += QStringLiteral(
             "QListWidget, QLineEdit, QComboBox, QTextEdit, QDoubleSpinBox, QTableWidget, "
             "QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 4px; "
             "padding: 4px; color: %3; }\n")
             .arg(field, panel, text);
    s += QStringLiteral(
             "QListWidget::item:selected, QTableWidget::item:selected { background: %1; "
             "color: %2; }\n")
             .arg(accent, bg);
    s += QStringLiteral("QTableWidget { gridline-color: %1; }\n").arg(panel);
    s += QStringLiteral(
             "QHeaderView::section { background: %1; color: %2; padding: 5px; border: none; "
             "font-weight: bold; }\n")
             .arg(panel, text);
    s += QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 5px; "
             "padding: 8px; font-weight: bold; }\n")
             .arg(p.btn_bg, p.btn_text);
    s += QStringLiteral("QPushButton:hover { background: %1; }\n").arg(p.btn_hover);
    // The button Enter presses, in the accent that marks what is chosen (as
    // the selected tab and menu item), captioned in the field colour, which
    // reads on the accent in both themes; its own hover after it, as every
    // button has one; all before the disabled rule, which wins.
    s += QStringLiteral("QPushButton:default { background: %1; color: %2; }\n").arg(accent, field);
    s += QStringLiteral("QPushButton:default:hover { background: %1; }\n").arg(p.default_hover);
    s += QStringLiteral("QPushButton:disabled { background: %1; color: %2; }\n")
             .arg(panel, p.disabled_text);
    s += QStringLiteral(
             "QProgressBar { border: 1px solid %1; border-radius: 4px; text-align: center; "
             "background: %2; color: %3; }\n")
             .arg(panel, field, text);
    s += QStringLiteral("QProgressBar::chunk { background: %1; }\n").arg(accent);
    s += QStringLiteral("QTabBar::tab { background: %1; color: %2; padding: 7px 16px; }\n")
             .arg(panel, text);
    s += QStringLiteral("QTabBar::tab:selected { background: %1; color: %2; }\n").arg(accent, bg);
    s += QStringLiteral("QStatusBar { background: %1; color: %2; }\n").arg(panel, text);
    s += QStringLiteral("QLabel { background: transparent; }\n");
    // Secondary lines ("hint" labels) in the theme's muted text colour.
    s += QStringLiteral("QLabel[hint=\"true\"] { color: %1; }\n").arg(p.muted);
    s += focus_rules(p);
    return s;
}

const Palette& palette_for(const QString& theme_name)
{
    // The comparison is exact and case-sensitive: "Light" gives the light palette, while "light",
    // an empty name or an unknown one gives the dark.
    return theme_name == QLatin1String("Light") ? LIGHT : DARK;
}

void apply_style(QApplication& app, const QString& qss)
{
    // Installed before the sheet, which wraps whichever style is current.
    // (Once a sheet is set, app.style() answers with the sheet's wrapper.)
    if (!app.property("kvr_tick_box_style").toBool()) {
        app.setStyle(new TickBoxStyle(app.style()->name()));
        app.setProperty("kvr_tick_box_style", true);
    }
    app.setStyleSheet(qss);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!w->styleSheet().isEmpty())
            w->setStyleSheet(qss);
}

}  // namespace kvr::gui
