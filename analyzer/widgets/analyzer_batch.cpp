// The analyzer window's tools that reach beyond the open photo: "Apply to
// all…" over the job's other photos.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "analyzer/display_batch.h"
#include "analyzer/widgets/temp_spin.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "analyzer/widgets/thermal_canvas.h"
#include "gui/window_helpers.h"

namespace kvr::analyzer {

namespace {

// Goes through Qt's own conversion to the encoding used for file names, instead of assuming one.
std::filesystem::path to_fs(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

}  // namespace

// Collects the job's other photos, asks which settings to copy, turns the ticked boxes into a
// DisplayChoices and hands both to run_batch. Leaving the dialog by Cancel changes nothing.
void ThermalAnalyzer::_batch_apply()
{
    // Both sides are compared as absolute paths, so the open photo is left out even when the list
    // spells its path another way. With no photo open the whole list is used.
    const QString current = m_path.isEmpty() ? QString() : QFileInfo(m_path).absoluteFilePath();
    QStringList targets;
    for (const QString& p : m_nav_list)
        if (QFileInfo(p).absoluteFilePath() != current)
            targets << p;
    if (targets.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Apply to all"),
                                 QStringLiteral("No other photos in this job to apply to."));
        return;
    }

    QDialog dlg(this);
    dlg.setObjectName(QStringLiteral("apply_all_dialog"));
    dlg.setWindowTitle(QStringLiteral("Apply display settings to the job"));
    dlg.setStyleSheet(styleSheet());
    auto* col = new QVBoxLayout(&dlg);
    col->addWidget(new QLabel(
        QStringLiteral("Copy this photo's display setup to the other %1 photo(s) in the job:").arg(targets.size()),
        &dlg));
    const std::string palette = m_pal->currentText().toStdString();
    const std::optional<Isotherm> iso = m_canvas->iso();
    auto* pal = new QCheckBox(QStringLiteral("Palette  (%1)").arg(m_pal->currentText()), &dlg);
    pal->setChecked(true);
    auto* iso_box = new QCheckBox(QStringLiteral("Isotherm setting"), &dlg);
    // Ticked beforehand only when this photo has an isotherm. The user can still tick it without
    // one, which copies the absence of an isotherm.
    iso_box->setChecked(iso.has_value());
    auto* range = new QCheckBox(QStringLiteral("Temperature scale — use this exact Min/Max range"), &dlg);
    range->setToolTip(QStringLiteral(
        "Unchecked: each photo keeps its own automatic (or camera) range — usually what you want."));
    auto* emis = new QCheckBox(
        QStringLiteral("Emissivity  (%1) — FLIR photos only").arg(m_emis->value(), 0, 'f', 2), &dlg);
    for (QCheckBox* c : std::initializer_list<QCheckBox*>{pal, iso_box, range, emis})
        col->addWidget(c);
    col->addWidget(new QLabel(QStringLiteral("Markers, tags and comments on each photo are never touched."), &dlg));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dlg);
    auto* apply = new QPushButton(QStringLiteral("Apply"), &dlg);
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    col->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
    connect(apply, &QPushButton::clicked, &dlg, &QDialog::accept);
    gui::_dlg_defaults(&dlg, apply);
    // exec() returns only when the dialog closes; the check boxes are still alive below because
    // `dlg` owns them and lives on this function's stack.
    if (dlg.exec() != QDialog::Accepted)
        return;

    // Each box left unticked leaves its member at the default, so run_batch receives only what was
    // chosen.
    DisplayChoices choices;
    if (pal->isChecked())
        choices.palette = palette;
    if (iso_box->isChecked()) {
        // The flag is needed beside the value, because an empty isotherm alone could mean either
        // that the box was not ticked or that this photo has none.
        choices.copy_isotherm = true;
        choices.isotherm = iso;
    }
    // The controls' values, as a save stores them.
    if (range->isChecked())
        choices.range = std::pair{m_min->value(), m_max->value()};
    if (emis->isChecked())
        choices.emissivity = m_emis->value();
    run_batch(targets, choices);
}

// Handles the photos one after another on the GUI thread and returns the counts together with the
// message shown. Cancel is looked at between photos, so the one being worked on is always
// finished.
ThermalAnalyzer::BatchTally ThermalAnalyzer::run_batch(const QStringList& targets, const DisplayChoices& choices)
{
    BatchTally tally;
    const int count = static_cast<int>(targets.size());
    QProgressDialog progress(QStringLiteral("Applying to the job…"), QStringLiteral("Cancel"), 0, count, this);
    progress.setObjectName(QStringLiteral("apply_all_progress"));
    progress.setWindowTitle(QStringLiteral("Apply to all"));
    progress.setWindowModality(Qt::WindowModal);
    // With zero the dialog shows at once instead of waiting for Qt's estimate of a long run.
    progress.setMinimumDuration(0);
    // Closing and resetting by itself is switched off, so that reaching the maximum does not end
    // the dialog; it is hidden by hand after the loop.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.show();
    QStringList notes;
    for (int i = 0; i < count; ++i) {
        const QString& target = targets[i];
        // Set before the work on photo i, so the bar shows how many photos are behind it, starting
        // at 0.
        progress.setValue(i);
        progress.setLabelText(QStringLiteral("Applying to the job…\n%1 of %2 — %3")
                                  .arg(i + 1)
                                  .arg(count)
                                  .arg(QFileInfo(target).fileName()));
        // Lets the dialog repaint and a click on Cancel arrive before wasCanceled() is asked; the
        // loop would otherwise hold up the event queue.
        QApplication::processEvents();
        if (progress.wasCanceled())
            break;
        const BatchPhotoResult r = apply_display_to_photo(to_fs(target), choices);
        switch (r.outcome) {
        case BatchOutcome::done:
            ++tally.done;
            break;
        case BatchOutcome::skipped:
            ++tally.skipped;
            notes << QStringLiteral("skipped %1 (%2)").arg(QFileInfo(target).fileName(), QString::fromStdString(r.reason));
            break;
        case BatchOutcome::failed:
            ++tally.failed;
            notes << QStringLiteral("failed %1 (%2)").arg(QFileInfo(target).fileName(), QString::fromStdString(r.reason));
            break;
        }
        // A failed photo's state changed too: its thumbnail follows the file.
        if (r.outcome != BatchOutcome::skipped)
            emit stateSaved(target);
    }
    // Photos never reached after Cancel count as skipped.
    tally.skipped = count - tally.done - tally.failed;
    progress.setValue(count);
    progress.hide();

    QString text;
    if (tally.skipped == 0 && tally.failed == 0) {
        text = QStringLiteral("Applied to %1 photo(s) ✓").arg(tally.done);
    } else {
        QStringList parts;
        if (tally.skipped)
            parts << QStringLiteral("%1 skipped (file locked or syncing)").arg(tally.skipped);
        if (tally.failed)
            parts << QStringLiteral("%1 failed (report settings not written)").arg(tally.failed);
        text = QStringLiteral("Applied to %1 of %2 photo(s) — ").arg(tally.done).arg(count) +
               parts.join(QStringLiteral(", "));
    }
    // Kept in the result too, so the caller can read the wording after the toast has gone.
    tally.toast = text;
    flash_toast(text, m_apply_all);
    // The toast fades; the status line keeps which photos were left and why.
    if (!notes.isEmpty()) {
        // At most three notes fit the line; with five, the first three are shown, followed by "(+2
        // more)".
        const int shown = std::min<int>(3, static_cast<int>(notes.size()));
        QString line = QStringLiteral("Apply to all: ") + notes.mid(0, shown).join(QStringLiteral("; "));
        if (notes.size() > shown)
            line += QStringLiteral(" (+%1 more)").arg(notes.size() - shown);
        m_status->setText(line);
    }
    return tally;
}

}  // namespace kvr::analyzer
