#pragma once

#include <functional>
#include <memory>

#include <QDialog>
#include <QString>
#include <QVariant>

// The unsaved-changes guard shared by the dialogs that edit something the
// user may lose by closing: Cancel, Escape and the window's close button
// ask first. GUI thread only.
namespace kvr::gui {

// Asks before a dialog with unsaved edits is closed by Cancel, Escape or the
// window's close button. The dialog calls allow_reject() from reject().
class _UnsavedGuard {
public:
    struct Options {
        // Any comparable value describing the editable content; a throw
        // counts as "nothing changed".
        std::function<QVariant()> snapshot;
        QString phrase = QStringLiteral("your changes");
        // Saves and closes; false when saving failed (the dialog stays open),
        // having told the user why. A std::exception thrown is shown to the
        // user and counts as false. Empty: close the dialog as accepted.
        std::function<bool()> commit;
        bool can_save = true;
    };

    _UnsavedGuard(QDialog* dialog, Options options);

    // The clean state; call once the dialog's widgets are filled.
    void take_baseline();
    // A set bypass makes the dialog count as clean (its own Save path).
    void set_bypass(bool bypass) { m_bypass = bypass; }
    bool bypass() const { return m_bypass; }
    bool is_dirty() const;
    // True when the dialog may close as rejected now; otherwise the user was
    // asked and chose to keep it open, or saved through the commit (which
    // closed the dialog itself).
    bool allow_reject();

private:
    QDialog* m_dialog;
    Options m_options;
    QVariant m_baseline;
    bool m_bypass = false;
};

// A dialog whose Cancel, Escape and close button go through an
// _UnsavedGuard once install_guard() was called.
class GuardedDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    ~GuardedDialog() override;
    // Creates the guard and takes its baseline; call after the widgets are
    // filled.
    _UnsavedGuard& install_guard(_UnsavedGuard::Options options);
    _UnsavedGuard* guard() const { return m_guard.get(); }

public slots:
    void reject() override;

private:
    std::unique_ptr<_UnsavedGuard> m_guard;
};

}  // namespace kvr::gui
