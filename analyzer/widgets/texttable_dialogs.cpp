/*
 * Two dialogs manage camera tag-note templates: a library table of stored files, and an editor for
 * the fields of one template. The library loads a file into field data, opens the editor on it and
 * passes a commit callback; the editor's Save calls that callback, and its result decides whether
 * the editor closes. Inside the editor, m_fields is the data and the widgets on the right show
 * just the field at m_current. rebuild_field copies widgets to data and show_field copies data to
 * widgets, so the first must run before m_current moves. While m_showing is set, the change
 * handlers ignore signals caused by the code itself.
 */
#include "analyzer/widgets/texttable_dialogs.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/user_error.h"
#include "gui/window_helpers.h"

namespace kvr::analyzer {

namespace fs = std::filesystem;
namespace tt = texttable;

namespace {

// Strings on the std side are UTF-8, which is what both Qt conversions use.
QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }
fs::path to_fs(const QString& s) { return fs::path(s.toStdString()); }

// Both letter cases are listed so that upper-case file names also show up where the file picker
// matches case.
const QString kFilters = QStringLiteral("Tag-note templates (*.json *.tcf *.JSON *.TCF);;All files (*)");

QString mark(const std::string& type)
{
    if (type == "text")
        return QStringLiteral("✎");
    if (type == "multiple")
        return QStringLiteral("☑");
    // Any type other than text or multiple gets the single-choice mark, the same fallback
    // show_field uses for the type box.
    return QStringLiteral("◉");
}

// A null pointer becomes the base class, which shows real Qt dialogs. Both dialogs pass their
// prompts through here, so they can use the pointer without a null check, and a caller can supply
// a subclass that answers differently.
std::shared_ptr<TextTablePrompts> or_default(std::shared_ptr<TextTablePrompts> p)
{
    return p ? p : std::make_shared<TextTablePrompts>();
}

// The button is created without a parent. It gets one when the row's layout is attached to a
// widget, so each row has to end up in a dialog's layout, or nothing owns its buttons.
QPushButton* button(QBoxLayout* row, const QString& text, const QString& tip = {})
{
    auto* b = new QPushButton(text);
    if (!tip.isEmpty())
        b->setToolTip(tip);
    row->addWidget(b);
    return b;
}

}  // namespace

// ------------------------------------------------------------- prompts

void TextTablePrompts::inform(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text);
}

// No is the default button, and any result other than Yes counts as a refusal, so pressing Enter
// at once never confirms.
bool TextTablePrompts::confirm(QWidget* parent, const QString& title, const QString& text)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<QString> TextTablePrompts::ask_text(QWidget* parent, const QString& title, const QString& label,
                                                  const QString& initial)
{
    // Cancel gives nullopt, while OK on an empty box gives an empty string. The callers here treat
    // both as "do nothing".
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    if (!ok)
        return std::nullopt;
    return text;
}

QString TextTablePrompts::open_file(QWidget* parent, const QString& title, const QString& filters)
{
    // Returns an empty string when the user cancels, which callers test for before using the path.
    return QFileDialog::getOpenFileName(parent, title, QString(), filters);
}

// Besides the path, this writes the name filter the user picked into *filter; export_texttable
// needs it to choose an extension. An empty result means cancelled.
QString TextTablePrompts::save_file(QWidget* parent, const QString& title, const QString& proposed,
                                    const QString& filters, QString* filter)
{
    return QFileDialog::getSaveFileName(parent, title, proposed, filters, filter);
}

void export_texttable(QWidget* parent, TextTablePrompts& prompts, const QString& proposed,
                      const tt::Fields& fields)
{
    QString filter;
    QString file = prompts.save_file(
        parent, QStringLiteral("Export TextTable"), proposed,
        QStringLiteral("HikMicro tag-note (*.json);;FLIR tag-note (*.tcf);;Fluke annotation list (*.txt)"), &filter);
    if (file.isEmpty())
        return;
    // A known extension typed by the user wins over the chosen filter; otherwise the filter
    // supplies one. "Site" with the Fluke filter becomes "Site.txt", and "Site.v2" with the
    // HikMicro filter becomes "Site.v2.json", because ".v2" is not a known ending. A filter that
    // matches neither test gives ".tcf".
    const QString low = file.toLower();
    if (!low.endsWith(QStringLiteral(".json")) && !low.endsWith(QStringLiteral(".tcf")) &&
        !low.endsWith(QStringLiteral(".txt"))) {
        if (filter.contains(QStringLiteral("json")))
            file += QStringLiteral(".json");
        else if (filter.contains(QStringLiteral("Fluke")))
            file += QStringLiteral(".txt");
        else
            file += QStringLiteral(".tcf");
    }
    // Only the included choices go to the camera.
    tt::Fields out = fields;
    // Clearing happens on a copy, so the caller's fields keep their unchecked choices.
    for (tt::Field& f : out)
        f.options_off.clear();
    try {
        tt::save(to_fs(file), out);
    } catch (const std::exception& e) {
        prompts.inform(parent, QStringLiteral("Export"), QStringLiteral("Could not save:\n") + qs(e.what()));
        return;
    }
    // The format is named from the final file name, not from the filter: "Site.json" saved under
    // the FLIR filter is reported as HikMicro.
    const QString l = file.toLower();
    const QString kind = l.endsWith(QStringLiteral(".json"))  ? QStringLiteral("HikMicro (.json)")
                         : l.endsWith(QStringLiteral(".txt")) ? QStringLiteral("Fluke annotation list (.txt)")
                                                              : QStringLiteral("FLIR (.tcf)");
    prompts.inform(parent, QStringLiteral("Export"),
                   QStringLiteral("Saved as ") + kind + QStringLiteral(":\n") + QFileInfo(file).fileName());
}

// --------------------------------------------------------- field editor

TextTableFieldEditor::TextTableFieldEditor(const QString& name, tt::Fields fields, Commit commit,
                                           std::shared_ptr<TextTablePrompts> prompts, QWidget* parent)
    : GuardedDialog(parent), m_fields(std::move(fields)), m_commit(std::move(commit)),
      m_prompts(or_default(std::move(prompts)))
{
    setWindowTitle(QStringLiteral("Template Editor"));
    // Done before the dialog is shown, because changing window flags hides a widget that is
    // already visible.
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    resize(940, 620);
    auto* root = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Template name:")));
    m_name = new QLineEdit(name);
    top->addWidget(m_name, 1);
    connect(button(top, QStringLiteral("Import…")), &QPushButton::clicked, this, [this] { import_file(); });
    connect(button(top, QStringLiteral("Export…")), &QPushButton::clicked, this, [this] { export_file(); });
    root->addLayout(top);

    auto* split = new QSplitter(Qt::Horizontal);
    auto* left = new QWidget;
    auto* ll = new QVBoxLayout(left);
    ll->addWidget(new QLabel(QStringLiteral("<b>Fields</b>")));
    m_field_list = new QListWidget;
    ll->addWidget(m_field_list, 1);
    auto* fb = new QHBoxLayout;
    connect(button(fb, QStringLiteral("+ Add"), QStringLiteral("Add a field")), &QPushButton::clicked, this,
            [this] { add_field(); });
    connect(button(fb, QStringLiteral("Rename"), QStringLiteral("Rename the selected field")), &QPushButton::clicked,
            this, [this] { rename_field(); });
    connect(button(fb, QStringLiteral("Delete"), QStringLiteral("Delete the selected field")), &QPushButton::clicked,
            this, [this] { delete_field(); });
    connect(button(fb, QStringLiteral("↑"), QStringLiteral("Move up")), &QPushButton::clicked, this,
            [this] { move_field(-1); });
    connect(button(fb, QStringLiteral("↓"), QStringLiteral("Move down")), &QPushButton::clicked, this,
            [this] { move_field(1); });
    ll->addLayout(fb);
    split->addWidget(left);

    auto* right = new QWidget;
    auto* rl = new QVBoxLayout(right);
    m_heading = new QLabel;
    rl->addWidget(m_heading);
    auto* tr = new QHBoxLayout;
    tr->addWidget(new QLabel(QStringLiteral("Type:")));
    m_type = new QComboBox;
    // The row order is part of the logic: set_type uses the row as an index into tt::TYPES, and
    // show_field maps text to 0, single to 1 and multiple to 2. Reordering these entries means
    // changing both.
    m_type->addItems({QStringLiteral("Plain text (free typing)"), QStringLiteral("Single choice (pick one)"),
                      QStringLiteral("Multiple choice (pick many)")});
    tr->addWidget(m_type, 1);
    rl->addLayout(tr);
    // The blank choice is stored as an empty string among the options but shown as this checkbox,
    // never as a row in the list.
    m_blank = new QCheckBox(
        QStringLiteral("Include a blank / “N/A” choice (for when the field doesn't apply)"));
    rl->addWidget(m_blank);
    auto* explain = new QLabel(QStringLiteral(
        "Choices — one per row. Double-click to edit the text; the checkbox sets whether the choice is "
        "included in the camera template (unchecked choices are kept for later); drag or use ↑ / ↓ to reorder."));
    explain->setWordWrap(true);
    rl->addWidget(explain);
    m_choices = new QListWidget;
    // Several rows can be selected for Remove, while the arrow buttons move just the current row.
    m_choices->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_choices->setDragDropMode(QAbstractItemView::InternalMove);
    m_choices->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    rl->addWidget(m_choices, 1);
    auto* cb = new QHBoxLayout;
    connect(button(cb, QStringLiteral("+ Add"), QStringLiteral("Add a choice")), &QPushButton::clicked, this,
            [this] { add_choice(); });
    connect(button(cb, QStringLiteral("Paste list…"), QStringLiteral("Add many choices at once — one per line")),
            &QPushButton::clicked, this, [this] {
                // The dialog lives on the stack and owns the text box through its layout, so the
                // text has to be read before this handler returns. Cancelling leaves the choices
                // untouched.
                QDialog d(this);
                d.setWindowTitle(QStringLiteral("Paste a list of choices"));
                d.resize(560, 380);
                auto* l = new QVBoxLayout(&d);
                l->addWidget(new QLabel(
                    QStringLiteral("One choice per line — paste straight from your spreadsheet or database:")));
                auto* text = new QPlainTextEdit;
                l->addWidget(text, 1);
                auto* row = new QHBoxLayout;
                row->addStretch(1);
                auto* cancel = button(row, QStringLiteral("Cancel"));
                auto* add = button(row, QStringLiteral("Add choices"));
                l->addLayout(row);
                connect(cancel, &QPushButton::clicked, &d, &QDialog::reject);
                connect(add, &QPushButton::clicked, &d, &QDialog::accept);
                kvr::gui::_dlg_defaults(&d, add);
                if (d.exec() == QDialog::Accepted)
                    paste_choices(text->toPlainText());
            });
    connect(button(cb, QStringLiteral("Remove"), QStringLiteral("Remove the selected choice(s)")),
            &QPushButton::clicked, this, [this] { remove_choices(); });
    connect(button(cb, QStringLiteral("↑")), &QPushButton::clicked, this, [this] { move_choice(-1); });
    connect(button(cb, QStringLiteral("↓")), &QPushButton::clicked, this, [this] { move_choice(1); });
    connect(button(cb, QStringLiteral("Sort A→Z"), QStringLiteral("Sort the choices alphabetically")),
            &QPushButton::clicked, this, [this] { sort_choices(); });
    rl->addLayout(cb);
    split->addWidget(right);
    split->setSizes({300, 630});
    root->addWidget(split, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    auto* cancel = button(bottom, QStringLiteral("Cancel"));
    auto* save_b = button(bottom, QStringLiteral("Save"));
    root->addLayout(bottom);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_b, &QPushButton::clicked, this, [this] { save(); });
    kvr::gui::_dlg_defaults(this, save_b);

    // Order matters: the widgets still show the old field, so they are written back while
    // m_current points to it. Moving m_current first would put the old field's choices into the
    // newly clicked one.
    connect(m_field_list, &QListWidget::currentRowChanged, this, [this](int row) {
        if (m_showing)
            return;
        rebuild_field();
        m_current = row;
        show_field();
    });
    connect(m_type, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (!m_showing)
            set_type(i);
    });
    connect(m_blank, &QCheckBox::toggled, this, [this] {
        if (!m_showing)
            rebuild_field();
    });
    // Fires for a changed text as well as for a ticked or unticked box, so either edit reaches
    // m_fields at once.
    connect(m_choices, &QListWidget::itemChanged, this, [this] {
        if (!m_showing)
            rebuild_field();
    });
    // Dragging a row changes the order but not the content of an item, so the new order needs its
    // own hook to reach m_fields.
    connect(m_choices->model(), &QAbstractItemModel::rowsMoved, this, [this] {
        if (!m_showing)
            rebuild_field();
    });

    // The handlers are already connected here; filling the lists does not set them off, because
    // both calls raise m_showing while they touch the widgets.
    refresh_field_rows();
    select_field(m_fields.empty() ? -1 : 0);
    // Comes last because snapshot() reads the name box and m_fields, which have to be filled
    // first. The save callback returns false when nothing was stored.
    install_guard({[this] { return snapshot(); }, QStringLiteral("this template"), [this] { return save(); }, true});
}

// Trimmed here once, so that the snapshot, the export and the save all see the same name, and
// spaces around it do not count as a change.
QString TextTableFieldEditor::name() const { return m_name->text().trimmed(); }

// Returns a copy of the data as last written back; it does not read the widgets itself.
tt::Fields TextTableFieldEditor::fields() const { return m_fields; }

// Flattens the name and all fields into one string list that can be compared. The counts keep
// different states apart: choices a and b both on give 2, a, b, 0, while a on and b off give 1, a,
// 1, b. Without the counts both would read a, b. It reads m_fields rather than the widgets, so an
// edit appears only after rebuild_field.
QVariant TextTableFieldEditor::snapshot() const
{
    QStringList parts{name()};
    for (const tt::Field& f : m_fields) {
        parts << qs(f.name) << qs(f.type) << QString::number(f.options.size());
        for (const auto& o : f.options)
            parts << qs(o);
        parts << QString::number(f.options_off.size());
        for (const auto& o : f.options_off)
            parts << qs(o);
    }
    return parts;
}

// Clearing the list changes its current row, which would otherwise run the row handler and
// overwrite m_current. With m_showing set, m_current survives, but the list is left with no
// current row, so callers follow up with select_field.
void TextTableFieldEditor::refresh_field_rows()
{
    m_showing = true;
    m_field_list->clear();
    for (const tt::Field& f : m_fields)
        m_field_list->addItem(mark(f.type) + QStringLiteral("  ") + qs(f.name));
    m_showing = false;
}

// Switches the editor to a row, or to no field with -1. It first writes the widgets into the field
// at the old m_current, so a caller that has removed, swapped or replaced fields must set
// m_current to -1 beforehand, or the old choices land in the wrong field.
void TextTableFieldEditor::select_field(int row)
{
    rebuild_field();
    m_current = row;
    m_showing = true;
    m_field_list->setCurrentRow(row);
    m_showing = false;
    show_field();
}

void TextTableFieldEditor::show_field()
{
    // Stays set until the widgets are completely filled. Otherwise the first change, such as
    // setting the type box, would run rebuild_field on a half-filled list and drop the remaining
    // choices. Both exits have to clear it.
    m_showing = true;
    m_choices->clear();
    // With no valid field, the right side is emptied and disabled, so there is nothing to edit
    // that has no place in m_fields.
    const bool has = m_current >= 0 && m_current < static_cast<int>(m_fields.size());
    if (!has) {
        m_heading->setText(QStringLiteral("<b>Field</b>  —  add or select a field on the left"));
        m_type->setCurrentIndex(-1);
        m_blank->setChecked(false);
        m_type->setEnabled(false);
        m_blank->setEnabled(false);
        m_choices->setEnabled(false);
        m_showing = false;
        return;
    }
    const tt::Field& f = m_fields[m_current];
    // The label displays rich text, so a name such as "A<B" has to be escaped to appear as typed.
    m_heading->setText(QStringLiteral("<b>Field:</b>  ") + qs(f.name).toHtmlEscaped());
    m_type->setEnabled(true);
    m_type->setCurrentIndex(f.type == "text" ? 0 : f.type == "multiple" ? 2 : 1);
    const bool text = f.type == "text";
    m_blank->setEnabled(!text);
    m_choices->setEnabled(!text);
    m_blank->setChecked(std::find(f.options.begin(), f.options.end(), std::string()) != f.options.end());
    // Empty strings are skipped because the checkbox above already stands for the blank choice.
    auto add = [this](const std::string& o, bool on) {
        if (o.empty())
            return;
        auto* item = new QListWidgetItem(qs(o));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled);
        item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        m_choices->addItem(item);
    };
    // Included choices come first, then the unchecked ones. The two groups are stored separately,
    // so a mixed order is not kept: rows A on, B off, C on come back as A, C, B.
    for (const auto& o : f.options)
        add(o, true);
    for (const auto& o : f.options_off)
        add(o, false);
    m_showing = false;
}

// Rebuilds the selected field's two option lists from the widgets, replacing what was there. It
// does nothing when m_current is out of range, which is how other methods switch it off by setting
// -1.
void TextTableFieldEditor::rebuild_field()
{
    if (m_current < 0 || m_current >= static_cast<int>(m_fields.size()))
        return;
    tt::Field& f = m_fields[m_current];
    f.options.clear();
    f.options_off.clear();
    // A text field has no choices, so both lists stay empty whatever the widgets hold.
    if (f.type == "text")
        return;
    // The blank choice always goes to the front. Options "Yes", "" and "No" show as two rows with
    // the box ticked, and are written back as "", "Yes", "No".
    if (m_blank->isChecked())
        f.options.emplace_back();
    for (int i = 0; i < m_choices->count(); ++i) {
        const QListWidgetItem* item = m_choices->item(i);
        const QString t = item->text().trimmed();
        // A choice edited down to nothing is left out of the field, though its row remains visible
        // until show_field fills the list again.
        if (t.isEmpty())
            continue;
        (item->checkState() == Qt::Checked ? f.options : f.options_off).push_back(ss(t));
    }
}

void TextTableFieldEditor::add_field()
{
    const auto name = m_prompts->ask_text(this, QStringLiteral("Add field"),
                                          QStringLiteral("Field name (e.g. Problem):"), QString());
    // Cancel and a name made only of spaces both leave the template as it was.
    if (!name || name->trimmed().isEmpty())
        return;
    rebuild_field();
    // A new field starts as single choice with the name just entered, and is then selected. The
    // field shown before has been written back by the line above.
    m_fields.push_back(tt::field(ss(*name), "single"));
    refresh_field_rows();
    select_field(static_cast<int>(m_fields.size()) - 1);
}

void TextTableFieldEditor::rename_field()
{
    if (m_current < 0)
        return;
    const auto name = m_prompts->ask_text(this, QStringLiteral("Rename field"), QStringLiteral("Field name:"),
                                          qs(m_fields[m_current].name));
    if (!name || name->trimmed().isEmpty())
        return;
    // Pending widget edits are stored before the list is refilled. The field keeps its position,
    // so the same row is selected again.
    rebuild_field();
    m_fields[m_current].name = ss(name->trimmed());
    const int keep = m_current;
    refresh_field_rows();
    select_field(keep);
}

void TextTableFieldEditor::delete_field()
{
    if (m_current < 0)
        return;
    // No write-back here, since the widgets show the field that is going away.
    m_fields.erase(m_fields.begin() + m_current);
    // Selects the field that moves up into the gap, or the new last one. Deleting index 2 of three
    // gives min(2, 1) = 1; deleting the only field gives min(0, -1) = -1, which means no
    // selection.
    const int next = std::min(m_current, static_cast<int>(m_fields.size()) - 1);
    // The widgets still hold the deleted field's choices. Without this, select_field would write
    // them into the neighbour that now has its index.
    m_current = -1;
    refresh_field_rows();
    select_field(next);
}

void TextTableFieldEditor::move_field(int by)
{
    // Moving the first field up or the last one down is ignored, as is a move with nothing
    // selected.
    const int to = m_current + by;
    if (m_current < 0 || to < 0 || to >= static_cast<int>(m_fields.size()))
        return;
    rebuild_field();
    std::swap(m_fields[m_current], m_fields[to]);
    // After the swap the old index holds the other field, so the write-back in select_field must
    // be turned off. The moved field was already stored above.
    m_current = -1;
    refresh_field_rows();
    select_field(to);
}

void TextTableFieldEditor::set_type(int index)
{
    if (m_current < 0 || index < 0)
        return;
    // The field still has its old type here, so its choices are read under that type. Going from
    // single to multiple therefore keeps them.
    rebuild_field();
    tt::Field& f = m_fields[m_current];
    f.type = tt::TYPES[std::clamp(index, 0, 2)];
    // Switching to text discards the choices, both included and unchecked; switching back starts
    // with an empty list.
    if (f.type == "text") {
        f.options.clear();
        f.options_off.clear();
    }
    // Changes just this row's label. Refilling the list would lose its current row.
    m_field_list->item(m_current)->setText(mark(f.type) + QStringLiteral("  ") + qs(f.name));
    show_field();
}

void TextTableFieldEditor::add_choice()
{
    if (m_current < 0 || m_fields[m_current].type == "text")
        return;
    // The text is a placeholder that can be used as it is. Unlike paste_choices, this does not
    // check for duplicates, so two clicks can give two equal choices.
    auto* item = new QListWidgetItem(QStringLiteral("New choice"));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled);
    m_showing = true;
    item->setCheckState(Qt::Checked);
    m_choices->addItem(item);
    m_showing = false;
    // Inserting a row is neither an item change nor a row move, so no handler stores the new
    // choice; this call does.
    rebuild_field();
    m_choices->setCurrentItem(item);
    // Typing in place needs a visible list. If the dialog is not shown, the choice just keeps its
    // placeholder text.
    if (isVisible())
        m_choices->editItem(item);
}

void TextTableFieldEditor::paste_choices(const QString& text)
{
    if (m_current < 0 || m_fields[m_current].type == "text")
        return;
    // Collects the checked and unchecked texts alike, so pasting a choice that is switched off
    // neither adds it again nor switches it on.
    QStringList have;
    for (int i = 0; i < m_choices->count(); ++i)
        have << m_choices->item(i)->text().trimmed();
    m_showing = true;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the carriage return of Windows line ends. Duplicates are matched
        // exactly, including case: with "OK" in the list, pasting the lines "OK", "ok", " Fault "
        // and "Fault" adds "ok" and "Fault".
        const QString t = raw.trimmed();
        if (t.isEmpty() || have.contains(t))
            continue;
        have << t;
        auto* item = new QListWidgetItem(t);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled);
        item->setCheckState(Qt::Checked);
        m_choices->addItem(item);
    }
    m_showing = false;
    rebuild_field();
}

void TextTableFieldEditor::remove_choices()
{
    m_showing = true;
    // Deleting a list item also takes it out of its list. selectedItems() returns a separate list
    // of pointers, so the loop is not disturbed as rows disappear.
    qDeleteAll(m_choices->selectedItems());
    m_showing = false;
    rebuild_field();
}

void TextTableFieldEditor::move_choice(int by)
{
    const int row = m_choices->currentRow(), to = row + by;
    if (row < 0 || to < 0 || to >= m_choices->count())
        return;
    m_showing = true;
    // takeItem hands the item over to this code and insertItem gives it back to the list, so its
    // text and tick move along. The model does not report this as a row move, which is why
    // rebuild_field is called at the end.
    QListWidgetItem* item = m_choices->takeItem(row);
    m_choices->insertItem(to, item);
    m_choices->setCurrentRow(to);
    m_showing = false;
    rebuild_field();
}

void TextTableFieldEditor::sort_choices()
{
    std::vector<std::pair<QString, bool>> rows;
    for (int i = 0; i < m_choices->count(); ++i)
        rows.emplace_back(m_choices->item(i)->text(), m_choices->item(i)->checkState() == Qt::Checked);
    // Ignores case, and choices that differ only in case keep their order: "b", "A", "a" becomes
    // "A", "a", "b".
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first.toLower() < b.first.toLower(); });
    // The rows stay in place and get new contents, text and tick together. With the handlers
    // active, each setText would store a half-sorted list with some choices doubled and others
    // gone.
    m_showing = true;
    for (int i = 0; i < m_choices->count(); ++i) {
        m_choices->item(i)->setText(rows[i].first);
        m_choices->item(i)->setCheckState(rows[i].second ? Qt::Checked : Qt::Unchecked);
    }
    m_showing = false;
    rebuild_field();
}

void TextTableFieldEditor::import_file()
{
    const QString file = m_prompts->open_file(this, QStringLiteral("Import TextTable"), kFilters);
    if (file.isEmpty())
        return;
    // The file is read into a local first, so a failed read leaves the current fields untouched.
    tt::Fields loaded;
    try {
        loaded = tt::load(to_fs(file));
    } catch (const std::exception& e) {
        m_prompts->inform(this, QStringLiteral("Import"), QStringLiteral("Could not read:\n") + qs(e.what()));
        return;
    }
    m_fields = std::move(loaded);
    // The widgets still show a field of the replaced template; -1 keeps select_field from writing
    // its choices into the imported one.
    m_current = -1;
    // A name already entered is kept. Otherwise the file name without its last ending is used, so
    // "Site.v2.json" gives "Site.v2".
    if (m_name->text().trimmed().isEmpty())
        m_name->setText(QFileInfo(file).completeBaseName());
    refresh_field_rows();
    select_field(m_fields.empty() ? -1 : 0);
}

void TextTableFieldEditor::export_file()
{
    rebuild_field();
    if (m_fields.empty()) {
        m_prompts->inform(this, QStringLiteral("Export"), QStringLiteral("Add some fields first."));
        return;
    }
    // Exports the current edits without storing them in the library; the editor stays open.
    export_texttable(this, *m_prompts, name().isEmpty() ? QStringLiteral("TextTable") : name(), m_fields);
}

// Returns true only when the template was accepted, and every refusal leaves the editor open with
// its edits. The checks run before the commit callback, so the callback never gets an empty field
// list or a name that tt::name_problem rejects.
bool TextTableFieldEditor::save()
{
    rebuild_field();
    if (m_fields.empty()) {
        m_prompts->inform(this, QStringLiteral("Save"), QStringLiteral("No fields — nothing was saved."));
        return false;
    }
    // A name the library cannot hold is refused here, with the editor still
    // open, so the edits are not lost.
    if (const std::string why = tt::name_problem(ss(name())); !why.empty()) {
        m_prompts->inform(this, QStringLiteral("Save"), qs(why));
        return false;
    }
    // Covers all text fields, while rebuild_field has dealt only with the selected one.
    for (tt::Field& f : m_fields)
        if (f.type == "text")
            f.options_off.clear();
    // The callback can refuse, for instance when the user declines to replace a template. With no
    // callback the dialog simply closes as accepted.
    if (m_commit && !m_commit(name(), m_fields))
        return false;
    // Has to be set before accept(), which closes the dialog, as the edits have been handed over
    // by now.
    if (guard())
        guard()->set_bypass(true);
    accept();
    return true;
}

// -------------------------------------------------------- library dialog

TextTableEditorDialog::TextTableEditorDialog(TextTableLibraryAccess access, QWidget* parent)
    : QDialog(parent), m_access(std::move(access))
{
    // From here on the prompts pointer is never null. The active and set_active callbacks may be
    // empty and are checked before each call.
    m_access.prompts = or_default(m_access.prompts);
    setWindowTitle(QStringLiteral("Text Annotations — camera templates"));
    resize(660, 460);
    auto* root = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral(
        "Camera tag-note templates. Double-click a template to edit it, or use the buttons below."));
    intro->setWordWrap(true);
    root->addWidget(intro);
    auto* row = new QHBoxLayout;
    connect(button(row, QStringLiteral("New…")), &QPushButton::clicked, this, [this] { new_template(); });
    connect(button(row, QStringLiteral("Import…")), &QPushButton::clicked, this, [this] { import_template(); });
    connect(button(row, QStringLiteral("Edit…")), &QPushButton::clicked, this, [this] { edit_selected(); });
    connect(button(row, QStringLiteral("Rename")), &QPushButton::clicked, this, [this] { rename_selected(); });
    connect(button(row, QStringLiteral("Duplicate")), &QPushButton::clicked, this, [this] { duplicate_selected(); });
    connect(button(row, QStringLiteral("Export…")), &QPushButton::clicked, this, [this] { export_selected(); });
    connect(button(row, QStringLiteral("Delete")), &QPushButton::clicked, this, [this] { delete_selected(); });
    row->addStretch(1);
    root->addLayout(row);

    m_table = new QTableWidget(0, 3);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Template name"), QStringLiteral("Modified"),
                                        QStringLiteral("Active")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this] { edit_selected(); });
    root->addWidget(m_table, 1);

    auto* bottom = new QHBoxLayout;
    auto* active = button(bottom, QStringLiteral("Set as active"));
    bottom->addStretch(1);
    auto* close = button(bottom, QStringLiteral("Close"));
    root->addLayout(bottom);
    connect(active, &QPushButton::clicked, this, [this] { set_active_selected(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    kvr::gui::_dlg_defaults(this, close);

    // open_editor runs the editor through this function, so it can be replaced. The default blocks
    // until the editor closes; a replacement must also be finished with the editor when it
    // returns, because the editor is destroyed right after.
    run_editor = [](TextTableFieldEditor& editor) { editor.exec(); };
    refresh();
}

void TextTableEditorDialog::refresh()
{
    // Compared by file name only, so the folder part of the active path plays no role in marking
    // the row.
    const QString active = m_access.active ? QFileInfo(m_access.active()).fileName() : QString();
    const fs::path lib = tt::library_dir(m_access.data_dir);
    const auto names = tt::list_library(m_access.data_dir);
    m_table->setRowCount(static_cast<int>(names.size()));
    for (int r = 0; r < static_cast<int>(names.size()); ++r) {
        const QString file = qs(names[r]);
        const QFileInfo info(qs((lib / names[r]).string()));
        const QDateTime when = info.lastModified();
        // Cuts the last five characters, the length of ".json": "Site.json" has nine and becomes
        // "Site".
        m_table->setItem(r, 0, new QTableWidgetItem(file.left(file.size() - 5)));
        m_table->setItem(r, 1, new QTableWidgetItem(when.isValid() ? when.toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                                                   : QString()));
        m_table->setItem(r, 2, new QTableWidgetItem(file == active ? QStringLiteral("●  active") : QString()));
        // The full path travels with the row, and selected() reads it back from here instead of
        // building it from the displayed name.
        m_table->item(r, 0)->setData(Qt::UserRole, qs((lib / names[r]).string()));
    }
}

// Looks for the name as the table shows it, without the ending and with matching case. If there is
// none, the selection stays as it is.
bool TextTableEditorDialog::select(const QString& name)
{
    for (int r = 0; r < m_table->rowCount(); ++r)
        if (m_table->item(r, 0)->text() == name) {
            m_table->selectRow(r);
            return true;
        }
    return false;
}

// Turns any read error into a message and nullopt, so callers only have to stop. With
// with_disabled set, the unchecked choices, which tt::load_disabled reads separately, are added
// for the editor.
std::optional<tt::Fields> TextTableEditorDialog::read_or_tell(const fs::path& file, const QString& title,
                                                              bool with_disabled)
{
    try {
        tt::Fields fields = tt::load(file);
        if (with_disabled)
            tt::apply_disabled(fields, tt::load_disabled(file));
        return fields;
    } catch (const std::exception& e) {
        m_access.prompts->inform(this, title, QStringLiteral("Could not read:\n") + qs(e.what()));
        return std::nullopt;
    }
}

// Gives the path of the selected row, or tells the user to pick one and returns nullopt. The
// command only serves as the message title.
std::optional<fs::path> TextTableEditorDialog::selected(const QString& command)
{
    const auto rows = m_table->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        m_access.prompts->inform(this, command, QStringLiteral("Pick a template first."));
        return std::nullopt;
    }
    return to_fs(m_table->item(rows.first().row(), 0)->data(Qt::UserRole).toString());
}

// Runs as the editor's commit callback, so false keeps the editor open. The first attempt does not
// allow replacing; if the name is taken the user is asked, and only a Yes leads to a second
// attempt that does.
bool TextTableEditorDialog::store(const QString& name, const tt::Fields& fields, const fs::path& editing)
{
    fs::path written;
    try {
        written = tt::store_template(m_access.data_dir, ss(name), fields, editing, false);
    } catch (const UserError& e) {
        // A name clash is recognised only by this piece of the error text. If the wording in the
        // library code changes, the user gets a plain error instead of the question about
        // replacing.
        const bool taken = std::string(e.what()).find("already exists") != std::string::npos;
        if (!taken) {
            m_access.prompts->inform(this, QStringLiteral("Save"), QStringLiteral("Could not save:\n") + qs(e.what()));
            return false;
        }
        if (!m_access.prompts->confirm(this, QStringLiteral("Replace template"),
                                       QStringLiteral("A template named “") + name +
                                           QStringLiteral("” already exists. Replace it?")))
            return false;
        try {
            written = tt::store_template(m_access.data_dir, ss(name), fields, editing, true);
        } catch (const std::exception& e2) {
            m_access.prompts->inform(this, QStringLiteral("Save"), QStringLiteral("Could not save:\n") + qs(e2.what()));
            return false;
        }
    }
    // A stored template becomes the active one, and this comes before refresh() so that the table
    // can mark it.
    if (m_access.set_active)
        m_access.set_active(qs(written.string()));
    refresh();
    m_access.prompts->inform(this, QStringLiteral("Saved"),
                             QStringLiteral("“") + name + QStringLiteral("” saved and set as the active template."));
    return true;
}

void TextTableEditorDialog::open_editor(const QString& name, tt::Fields fields, const fs::path& editing)
{
    // The callback keeps its own copy of the editing path. An empty path means the fields do not
    // come from a library entry, as with new, imported and duplicated templates.
    TextTableFieldEditor editor(
        name, std::move(fields),
        [this, editing](const QString& n, const tt::Fields& f) { return store(n, f, editing); },
        m_access.prompts, this);
    run_editor(editor);
}

void TextTableEditorDialog::new_template() { open_editor(QString(), {}, {}); }

void TextTableEditorDialog::import_template()
{
    const QString file = m_access.prompts->open_file(this, QStringLiteral("Import TextTable"), kFilters);
    if (file.isEmpty())
        return;
    auto fields = read_or_tell(to_fs(file), QStringLiteral("Import"));
    if (!fields)
        return;
    // The editing path is left empty, so saving creates a library entry rather than treating the
    // picked file as the one being edited.
    open_editor(QFileInfo(file).completeBaseName(), std::move(*fields), {});
}

void TextTableEditorDialog::edit_selected()
{
    const auto file = selected(QStringLiteral("Edit"));
    if (!file)
        return;
    // Unchecked choices are loaded too. Without them they would be missing from the editor, and
    // saving would lose them.
    auto fields = read_or_tell(*file, QStringLiteral("Open"), true);
    if (!fields)
        return;
    open_editor(qs(file->stem().string()), std::move(*fields), *file);
}

void TextTableEditorDialog::duplicate_selected()
{
    const auto file = selected(QStringLiteral("Duplicate"));
    if (!file)
        return;
    auto fields = read_or_tell(*file, QStringLiteral("Duplicate"), true);
    if (!fields)
        return;
    // Nothing is written until the user saves: "Site" opens as "Site (copy)" with no link to the
    // original file.
    open_editor(qs(file->stem().string()) + QStringLiteral(" (copy)"), std::move(*fields), {});
}

void TextTableEditorDialog::rename_selected()
{
    const auto file = selected(QStringLiteral("Rename"));
    if (!file)
        return;
    const auto name = m_access.prompts->ask_text(this, QStringLiteral("Rename template"), QStringLiteral("New name:"),
                                                 qs(file->stem().string()));
    if (!name || name->trimmed().isEmpty())
        return;
    try {
        const fs::path to = tt::rename_template(m_access.data_dir, *file, ss(*name));
        // If the renamed template was the active one, the setting is pointed at the new path;
        // otherwise it would go on naming a file that no longer exists. A failed rename throws
        // first and skips this.
        if (m_access.active && m_access.set_active &&
            QFileInfo(m_access.active()).fileName() == qs(file->filename().string()))
            m_access.set_active(qs(to.string()));
    } catch (const std::exception& e) {
        m_access.prompts->inform(this, QStringLiteral("Rename"), qs(e.what()));
    }
    // Runs after a failure too, so the table shows what is really in the library.
    refresh();
}

void TextTableEditorDialog::delete_selected()
{
    const auto file = selected(QStringLiteral("Delete"));
    if (!file)
        return;
    // Refusing leaves the file alone; after a Yes, the table is reloaded whether or not the
    // deletion worked.
    if (!m_access.prompts->confirm(this, QStringLiteral("Delete template"),
                                   QStringLiteral("Delete “") + qs(file->stem().string()) + QStringLiteral("”?")))
        return;
    try {
        tt::delete_template(*file);
    } catch (const std::exception& e) {
        m_access.prompts->inform(this, QStringLiteral("Delete"), qs(e.what()));
    }
    refresh();
}

void TextTableEditorDialog::export_selected()
{
    const auto file = selected(QStringLiteral("Export"));
    if (!file)
        return;
    // Unchecked choices are not loaded, since export_texttable would drop them anyway.
    auto fields = read_or_tell(*file, QStringLiteral("Export"));
    if (!fields)
        return;
    export_texttable(this, *m_access.prompts, qs(file->stem().string()), *fields);
}

void TextTableEditorDialog::set_active_selected()
{
    const auto file = selected(QStringLiteral("Set active"));
    if (!file)
        return;
    if (m_access.set_active)
        m_access.set_active(qs(file->string()));
    // Reads the active setting back through the callback, so the mark moves only if the change was
    // taken over.
    refresh();
}

}  // namespace kvr::analyzer
