#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "app/app_gui.h"
#include "app/app_settings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

// The user's preferences in one tabbed window, written to the settings store
// all at once on OK. GUI thread only.
namespace kvr::app {

// Choice lists of the dialog: what is shown, and for sizes and units what is
// stored.
const QStringList& STANDARDS();
const QStringList& THEMES();
const QStringList& PALETTES();
// "Small" 0.8, "Medium" 1.0, "Large" 1.3, "Extra large" 1.6.
const std::vector<std::pair<QString, double>>& _SIZES();
// The eight overlay elements with their check-box labels, in store order.
const std::vector<std::pair<QString, QString>>& _OVERLAYS();

// The index of the size nearest to `value`; a tie goes to the earlier entry,
// a value that is not a finite number to "Medium".
int nearest_size_index(double value);

class OptionsDialog : public GuardedDialog {
    Q_OBJECT
public:
    // The folder chooser behind "Browse…"; tests replace it. "" on cancel.
    using FolderChooser = std::function<QString(QWidget*, const QString& title,
                                                const QString& start)>;
    static FolderChooser& folder_chooser();

    OptionsDialog(QWidget* parent, AppSettings& settings);

    // Set when the dialog was left through its tutorial button.
    bool launch_tutorial() const { return m_tutorial; }
    // False when the last save could not be written to disk (read-only or
    // full folder); the values then hold for this session only.
    bool written() const { return m_written; }

    // Writes every control in store order, syncs, and closes as accepted.
    // A store that could not be written gets a warning first.
    bool save();
    void start_tutorial_clicked();
    void browse_folder();

    QTabWidget* tabs() const { return m_tabs; }

private:
    QVariant snapshot() const;
    void load();

    AppSettings& m_settings;
    QTabWidget* m_tabs = nullptr;
    QCheckBox* m_confirm_exit = nullptr;
    QCheckBox* m_confirm_client = nullptr;
    QComboBox* m_standard = nullptr;
    QComboBox* m_theme = nullptr;
    QComboBox* m_palette = nullptr;
    std::vector<QCheckBox*> m_overlays;
    QComboBox* m_size = nullptr;
    QComboBox* m_temp = nullptr;
    QComboBox* m_distance = nullptr;
    QComboBox* m_language = nullptr;
    QComboBox* m_timezone = nullptr;
    QLineEdit* m_folder = nullptr;
    bool m_tutorial = false;
    bool m_written = true;
};

// The outcome of one opening of the dialog, for the main window.
struct OptionsOutcome {
    bool accepted = false;
    bool tutorial = false;
    bool written = true;
};
// Opens the dialog themed and modal on the given accessor.
OptionsOutcome run_options_dialog(QWidget* parent, AppSettings& settings);

}  // namespace kvr::app
