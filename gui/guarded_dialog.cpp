/*
 * Asks the user before a dialog with unsaved edits closes as rejected. install_guard() records a
 * snapshot of the filled-in dialog, and reject() later has the guard compare a fresh snapshot with
 * that baseline. A dialog without a guard or without changes closes at once. Otherwise the answer
 * to a message box decides, and a save closes the dialog through the commit or accept() instead of
 * through reject().
 */
#include "gui/guarded_dialog.h"

#include <exception>

#include <QMessageBox>
#include <QPushButton>

namespace kvr::gui {

_UnsavedGuard::_UnsavedGuard(QDialog* dialog, Options options)
    : m_dialog(dialog), m_options(std::move(options))
{
}

void _UnsavedGuard::take_baseline()
{
    try {
        m_baseline = m_options.snapshot ? m_options.snapshot() : QVariant();
    } catch (...) {
        m_baseline = QVariant();
    }
}

bool _UnsavedGuard::is_dirty() const
{
    // Without a snapshot function there is nothing to compare, so such a guard lets the dialog
    // close without a question.
    if (m_bypass || !m_options.snapshot)
        return false;
    try {
        return m_options.snapshot() != m_baseline;
    } catch (...) {
        return false;
    }
}

bool _UnsavedGuard::allow_reject()
{
    if (!is_dirty())
        return true;

    QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsaved changes"), QString(),
                    QMessageBox::NoButton, m_dialog);
    if (m_options.can_save) {
        box.setText(QStringLiteral("You have unsaved changes to ") + m_options.phrase +
                    QStringLiteral("."));
        box.setInformativeText(QStringLiteral("Save them before closing?"));
        QPushButton* save = box.addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
        QPushButton* discard = box.addButton(QStringLiteral("Don't save"),
                                             QMessageBox::DestructiveRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(save);
        box.exec();
        if (box.clickedButton() == discard)
            return true;
        if (box.clickedButton() == save) {
            // Set before the commit runs: if the commit closes the dialog by way of reject(),
            // is_dirty() must already answer false, or the question would come up a second time.
            m_bypass = true;
            bool saved = false;
            try {
                if (m_options.commit) {
                    saved = m_options.commit();
                } else {
                    if (m_dialog)
                        m_dialog->accept();
                    saved = true;
                }
            } catch (const std::exception& e) {
                // A commit that returns false has said why; one that throws
                // has not, and the dialog staying open would look like nothing.
                saved = false;
                QMessageBox::warning(m_dialog, QStringLiteral("Could not save"),
                                     QStringLiteral("Your changes to %1 could not be saved: %2\n\nThey are "
                                                    "still in the window; try saving again.")
                                         .arg(m_options.phrase, QString::fromUtf8(e.what())));
            }
            // A failed save arms the guard again, so the next attempt to close asks again. After a
            // successful one the bypass stays set.
            if (!saved)
                m_bypass = false;
        }
        // Reached for Cancel and for Save. After a successful save the closing was left to the
        // commit or accept(), so reject() must not go on to close the dialog as rejected.
        return false;
    }

    box.setText(QStringLiteral("Discard ") + m_options.phrase + QStringLiteral("?"));
    QPushButton* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QStringLiteral("Keep editing"), QMessageBox::RejectRole);
    // Enter presses the default button, so a hasty key press keeps the edits.
    box.setDefaultButton(keep);
    box.exec();
    return box.clickedButton() == discard;
}

GuardedDialog::~GuardedDialog() = default;

_UnsavedGuard& GuardedDialog::install_guard(_UnsavedGuard::Options options)
{
    // A second call destroys the earlier guard, and references returned for it dangle.
    m_guard = std::make_unique<_UnsavedGuard>(this, std::move(options));
    m_guard->take_baseline();
    return *m_guard;
}

void GuardedDialog::reject()
{
    if (!m_guard || m_guard->allow_reject())
        QDialog::reject();
}

}  // namespace kvr::gui
