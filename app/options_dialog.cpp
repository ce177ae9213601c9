/*
 * Shows the application's options on tabbed pages and writes them back when the user accepts. The
 * constructor builds the widgets, load() fills them from the shared AppSettings, and the guard is
 * then given snapshot() and save() so that it can handle unsaved edits. Several choices are tied
 * to their stored values by position alone, so the lists at the top and the widgets must stay in
 * step. The dialog can close with a failed write or a request for the tour, and run_options_dialog
 * returns these results to its caller as plain flags.
 */
#include "app/options_dialog.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "base/units.h"

namespace kvr::app {

namespace {

// Labels and values are parallel lists: the chosen index picks the stored text, so index 1 shows
// "Fahrenheit (°F)" and saves "F". Reordering one list alone would store the wrong unit, and
// load() also relies on index 1 being Fahrenheit and feet.
const QStringList TEMP_LABELS{QStringLiteral("Celsius (°C)"), QStringLiteral("Fahrenheit (°F)")};
const QStringList TEMP_VALUES{QStringLiteral("C"), QStringLiteral("F")};
const QStringList DIST_LABELS{QStringLiteral("Metres (m)"), QStringLiteral("Feet (ft)")};
const QStringList DIST_VALUES{QStringLiteral("m"), QStringLiteral("ft")};

// The box is created without a parent. The layout it is added to takes it over; the hidden
// language and time zone boxes, which are in no layout, are given a parent by hand.
QComboBox* combo(const QStringList& items, const QString& name)
{
    auto* box = new QComboBox;
    box->addItems(items);
    box->setObjectName(name);
    return box;
}

// A stored text outside the list leaves the first entry chosen.
void choose(QComboBox* box, const QString& stored)
{
    // findText matches exactly and with case, so a stored "dark" does not find "Dark" and selects
    // entry 0. Saving then replaces the stored text with that first entry.
    const int i = box->findText(stored);
    box->setCurrentIndex(i >= 0 ? i : 0);
}

}  // namespace

const QStringList& STANDARDS()
{
    // The first entry doubles as the fallback for an unknown stored text, so the order matters.
    // The texts themselves are what is stored: renaming one makes settings saved under the old
    // name unrecognised. A static inside the function is built on first use, whichever code asks
    // first.
    static const QStringList list{QStringLiteral("NFPA 70B & CSA Z463"),
                                  QStringLiteral("CSA Z463"), QStringLiteral("NFPA 70B")};
    return list;
}

const QStringList& THEMES()
{
    static const QStringList list{QStringLiteral("Dark"), QStringLiteral("Light")};
    return list;
}

const QStringList& PALETTES()
{
    static const QStringList list{QStringLiteral("Iron"), QStringLiteral("White-hot"),
                                  QStringLiteral("Black-hot"), QStringLiteral("Rainbow"),
                                  QStringLiteral("Arctic")};
    return list;
}

const std::vector<std::pair<QString, double>>& _SIZES()
{
    // The factor is what gets stored; the name is only shown. "Medium" has to stay at index 1,
    // because nearest_size_index returns that number for a value it cannot compare.
    static const std::vector<std::pair<QString, double>> list{
        {QStringLiteral("Small"), 0.8},
        {QStringLiteral("Medium"), 1.0},
        {QStringLiteral("Large"), 1.3},
        {QStringLiteral("Extra large"), 1.6}};
    return list;
}

const std::vector<std::pair<QString, QString>>& _OVERLAYS()
{
    // The first text is part of a settings key and the second is the label. "box", for example,
    // gives the key overlays/show_box and the object name overlay_box, so changing it would lose
    // the stored choice.
    static const std::vector<std::pair<QString, QString>> list{
        {QStringLiteral("box"), QStringLiteral("Box")},
        {QStringLiteral("spot"), QStringLiteral("Spot")},
        {QStringLiteral("max"), QStringLiteral("Max marker")},
        {QStringLiteral("min"), QStringLiteral("Min marker")},
        {QStringLiteral("avg"), QStringLiteral("Average")},
        {QStringLiteral("panel"), QStringLiteral("Measurements panel")},
        {QStringLiteral("scale"), QStringLiteral("Temperature scale bar")},
        {QStringLiteral("logo"), QStringLiteral("Logo")}};
    return list;
}

int nearest_size_index(double value)
{
    // With NaN or infinity no comparison below would ever be true, and the loop would settle on
    // "Small". Index 1, "Medium" at 1.0, is returned instead.
    if (!std::isfinite(value))
        return 1;
    int best = 0;
    // A stored 1.2 lies 0.4, 0.2, 0.1 and 0.4 from the four sizes, so index 2, "Large", is chosen.
    // Values beyond the ends go to the nearest end: 0 gives "Small" and 5 "Extra large". The
    // strict comparison keeps the smaller size on an exact tie.
    for (int i = 1; i < static_cast<int>(_SIZES().size()); ++i)
        if (std::abs(_SIZES()[i].second - value) < std::abs(_SIZES()[best].second - value))
            best = i;
    return best;
}

OptionsDialog::FolderChooser& OptionsDialog::folder_chooser()
{
    // Handed out by reference so that a caller can put another function in its place, which
    // browse_folder then uses. It is shared by the whole program, so a replacement stays until it
    // is set back.
    static FolderChooser chooser = [](QWidget* parent, const QString& title,
                                      const QString& start) {
        return QFileDialog::getExistingDirectory(parent, title, start);
    };
    return chooser;
}

OptionsDialog::OptionsDialog(QWidget* parent, AppSettings& settings)
    : GuardedDialog(parent), m_settings(settings)
{
    setWindowTitle(QStringLiteral("Options"));
    setMinimumWidth(850);
    auto* root = new QVBoxLayout(this);
    m_tabs = new QTabWidget;
    // Without scroll buttons the tabs have to fit side by side, and the minimum width above leaves
    // room for them.
    m_tabs->setUsesScrollButtons(false);
    root->addWidget(m_tabs);

    // General
    auto* general = new QWidget;
    auto* g = new QVBoxLayout(general);
    m_confirm_exit = new QCheckBox(QStringLiteral("Ask for confirmation before exiting"));
    m_confirm_client = new QCheckBox(QStringLiteral("Confirm client info before building a report"));
    m_confirm_exit->setObjectName(QStringLiteral("confirm_on_exit"));
    m_confirm_client->setObjectName(QStringLiteral("confirm_client_info"));
    g->addWidget(m_confirm_exit);
    g->addWidget(m_confirm_client);
    auto* gform = new QFormLayout;
    m_standard = combo(STANDARDS(), QStringLiteral("standard"));
    gform->addRow(QStringLiteral("Default re-inspection standard:"), m_standard);
    g->addLayout(gform);
    g->addSpacing(12);
    g->addWidget(new QLabel(QStringLiteral("New here? Take the guided tour of building a report:")));
    auto* tour = new QPushButton(QStringLiteral("▶  Show me how — interactive tutorial"));
    tour->setObjectName(QStringLiteral("tutorial_button"));
    auto* tour_row = new QHBoxLayout;
    tour_row->addWidget(tour);
    tour_row->addStretch(1);
    g->addLayout(tour_row);
    g->addStretch(1);
    m_tabs->addTab(general, QStringLiteral("General"));

    // Appearance
    auto* appearance = new QWidget;
    auto* a = new QFormLayout(appearance);
    m_theme = combo(THEMES(), QStringLiteral("theme"));
    m_palette = combo(PALETTES(), QStringLiteral("palette"));
    a->addRow(QStringLiteral("Theme:"), m_theme);
    a->addRow(QStringLiteral("Default image palette:"), m_palette);
    m_tabs->addTab(appearance, QStringLiteral("Appearance"));

    // Overlays
    auto* overlays = new QWidget;
    auto* o = new QVBoxLayout(overlays);
    o->addWidget(new QLabel(QStringLiteral("Defaults for photos opened for the first time.\n"
                                           "Photos you've already edited keep their saved "
                                           "settings.")));
    for (const auto& [name, label] : _OVERLAYS()) {
        auto* box = new QCheckBox(label);
        box->setObjectName(QStringLiteral("overlay_") + name);
        // The position in this vector is the only link from a check box to its key: load() and
        // save() look up _OVERLAYS at the same index. Boxes must therefore be added in that order,
        // with none left out.
        m_overlays.push_back(box);
        o->addWidget(box);
    }
    auto* oform = new QFormLayout;
    QStringList sizes;
    for (const auto& s : _SIZES())
        sizes << s.first;
    m_size = combo(sizes, QStringLiteral("overlay_size"));
    oform->addRow(QStringLiteral("Overlay size:"), m_size);
    o->addLayout(oform);
    o->addStretch(1);
    m_tabs->addTab(overlays, QStringLiteral("Overlays"));

    // Regional
    auto* regional = new QWidget;
    auto* r = new QFormLayout(regional);
    m_temp = combo(TEMP_LABELS, QStringLiteral("temp_unit"));
    m_distance = combo(DIST_LABELS, QStringLiteral("distance_unit"));
    r->addRow(QStringLiteral("Temperature unit:"), m_temp);
    r->addRow(QStringLiteral("Distance unit:"), m_distance);
    // Only one language and time zone exist; they are kept (and written
    // back) so the store stays complete, but not shown.
    m_language = combo({QStringLiteral("English (en)")}, QStringLiteral("language"));
    m_timezone = combo({QStringLiteral("System default")}, QStringLiteral("timezone"));
    m_language->setEnabled(false);
    m_timezone->setEnabled(false);
    // These two are in no layout, so the page is made their parent explicitly; it then owns and
    // deletes them with the other widgets.
    m_language->setParent(regional);
    m_timezone->setParent(regional);
    m_language->hide();
    m_timezone->hide();
    m_tabs->addTab(regional, QStringLiteral("Regional"));

    // Folders
    auto* folders = new QWidget;
    auto* f = new QVBoxLayout(folders);
    f->addWidget(new QLabel(
        QStringLiteral("Default folder for opening Excel files & photos and saving reports:")));
    auto* frow = new QHBoxLayout;
    m_folder = new QLineEdit;
    m_folder->setObjectName(QStringLiteral("default_dir"));
    // Read-only, so the path can come only from the stored setting or the folder chooser, or be
    // emptied with the Clear button. No typed text has to be checked.
    m_folder->setReadOnly(true);
    auto* browse = new QPushButton(QStringLiteral("Browse…"));
    auto* clear = new QPushButton(QStringLiteral("Clear"));
    frow->addWidget(m_folder, 1);
    frow->addWidget(browse);
    frow->addWidget(clear);
    f->addLayout(frow);
    f->addStretch(1);
    m_tabs->addTab(folders, QStringLiteral("Folders"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    root->addWidget(buttons);

    // save() closes the dialog itself, so no accept() is connected here. The guard calls the same
    // function, and both ways of saving behave alike.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { save(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &OptionsDialog::reject);
    connect(tour, &QPushButton::clicked, this, &OptionsDialog::start_tutorial_clicked);
    connect(browse, &QPushButton::clicked, this, &OptionsDialog::browse_folder);
    connect(clear, &QPushButton::clicked, m_folder, &QLineEdit::clear);

    // Filling the widgets comes before installing the guard, so that a snapshot taken from then on
    // holds the stored values and not the state of empty widgets.
    load();
    _dlg_defaults(this, buttons->button(QDialogButtonBox::Ok));
    install_guard({[this] { return snapshot(); }, QStringLiteral("your options"),
                   [this] { return save(); }, true});
}

void OptionsDialog::load()
{
    const auto s = [this](const char* key) { return m_settings.get_string(QString::fromUtf8(key)); };
    m_confirm_exit->setChecked(m_settings.get_bool(QStringLiteral("general/confirm_on_exit")));
    m_confirm_client->setChecked(m_settings.get_bool(QStringLiteral("general/confirm_client_info")));
    choose(m_standard, s("reporting/standard"));
    choose(m_theme, s("appearance/theme"));
    choose(m_palette, s("appearance/default_palette"));
    for (std::size_t i = 0; i < m_overlays.size(); ++i)
        m_overlays[i]->setChecked(
            m_settings.get_bool(QStringLiteral("overlays/show_") + _OVERLAYS()[i].first));
    // A stored size need not be one of the four. It is shown as the nearest one, and saving writes
    // that one back: 1.2 appears as "Large" and becomes 1.3.
    m_size->setCurrentIndex(
        nearest_size_index(m_settings.get_double(QStringLiteral("overlays/default_size"))));
    // The units the report and the editor will use, whatever the spelling
    // stored: "f" is Fahrenheit, anything unrecognised Celsius.
    units::Units u;
    u.temp = s("regional/temp_unit").toStdString();
    u.distance = s("regional/distance_unit").toStdString();
    const units::Units n = units::norm_units(u);
    // norm_units has already settled the spelling, so an exact comparison is enough. Index 0 is
    // Celsius here and metres on the next line.
    m_temp->setCurrentIndex(n.temp == "F" ? 1 : 0);
    m_distance->setCurrentIndex(n.distance == "ft" ? 1 : 0);
    m_folder->setText(s("folders/default_dir"));
}

QVariant OptionsDialog::snapshot() const
{
    // The guard can notice only what is in this list. A new option has to be added here as well as
    // in load() and save(), or an edit to it leaves the snapshot unchanged. The order has no
    // meaning beyond being the same on every call.
    QVariantList v{m_confirm_exit->isChecked(), m_confirm_client->isChecked(),
                   m_standard->currentText(),   m_theme->currentText(),
                   m_palette->currentText()};
    for (const QCheckBox* box : m_overlays)
        v << box->isChecked();
    v << m_size->currentIndex() << m_temp->currentIndex() << m_distance->currentIndex()
      << m_language->currentText() << m_timezone->currentText() << m_folder->text();
    return v;
}

bool OptionsDialog::save()
{
    // Every option is written, not just the changed ones, so a fallback that load() selected for
    // an unrecognised text is stored too.
    m_settings.set(QStringLiteral("general/confirm_on_exit"), m_confirm_exit->isChecked());
    m_settings.set(QStringLiteral("general/confirm_client_info"), m_confirm_client->isChecked());
    m_settings.set(QStringLiteral("reporting/standard"), m_standard->currentText());
    m_settings.set(QStringLiteral("appearance/theme"), m_theme->currentText());
    m_settings.set(QStringLiteral("appearance/default_palette"), m_palette->currentText());
    for (std::size_t i = 0; i < m_overlays.size(); ++i)
        m_settings.set(QStringLiteral("overlays/show_") + _OVERLAYS()[i].first,
                       m_overlays[i]->isChecked());
    // The index is valid as long as an entry is selected: none of these boxes is empty, and load()
    // has chosen an entry in each before save() can be called.
    m_settings.set(QStringLiteral("overlays/default_size"), _SIZES()[m_size->currentIndex()].second);
    m_settings.set(QStringLiteral("regional/temp_unit"), TEMP_VALUES[m_temp->currentIndex()]);
    m_settings.set(QStringLiteral("regional/distance_unit"),
                   DIST_VALUES[m_distance->currentIndex()]);
    m_settings.set(QStringLiteral("regional/language"), m_language->currentText());
    m_settings.set(QStringLiteral("regional/timezone"), m_timezone->currentText());
    m_settings.set(QStringLiteral("folders/default_dir"), m_folder->text());
    // Kept in a member because the return value cannot carry it: save() returns true either way,
    // and run_options_dialog reads the result later through written().
    m_written = m_settings.sync();
    // A failed write warns the user but does not stop the dialog from closing, since the values
    // are already set in m_settings and apply for this session.
    if (!m_written) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Options"),
                        QStringLiteral("Your options couldn't be saved to disk."),
                        QMessageBox::Ok, this);
        box.setInformativeText(
            QStringLiteral("They apply until you close KVR Suite. Check that the folder “") +
            QDir::toNativeSeparators(QFileInfo(m_settings.file_name()).absolutePath()) +
            QStringLiteral("” exists, is not read-only and has free space, then save your "
                           "options again."));
        box.exec();
    }
    // The bypass goes on before the dialog closes, so that the guard does not ask about edits that
    // have just been handled.
    if (guard())
        guard()->set_bypass(true);
    accept();
    // True after a failed write as well: to the guard the edits count as dealt with, and the
    // failure is reported by the warning above and m_written.
    return true;
}

void OptionsDialog::start_tutorial_clicked()
{
    // Unsaved edits are not dropped without asking: the guard offers to save
    // them (the tour then starts too), drop them, or stay.
    m_tutorial = true;
    if (guard() && !guard()->allow_reject()) {
        // A refusal has two meanings. If the user chose to save, save() has already accepted and
        // hidden the dialog, so the flag stays and the tour follows. If the result is not Accepted
        // or the dialog is still visible, the user stayed, and the flag is cleared so that a later
        // OK does not start the tour.
        if (result() != QDialog::Accepted || isVisible())
            m_tutorial = false;
        return;
    }
    if (guard())
        guard()->set_bypass(true);
    // The base class is called directly because the guard has already been asked above. The dialog
    // ends as rejected with m_tutorial still true, which is how a tour without saved options is
    // reported.
    QDialog::reject();
}

void OptionsDialog::browse_folder()
{
    // The chooser opens at the folder now in the field, or in the home directory when none is set.
    const QString start = m_folder->text().isEmpty() ? QDir::homePath() : m_folder->text();
    const QString picked = folder_chooser()(this, QStringLiteral("Choose default folder"), start);
    // A cancelled chooser returns an empty text, and the earlier folder is then kept; removing it
    // takes the Clear button.
    if (!picked.isEmpty())
        m_folder->setText(picked);
}

OptionsOutcome run_options_dialog(QWidget* parent, AppSettings& settings)
{
    OptionsDialog dialog(parent, settings);
    dialog.setStyleSheet(current_qss());
    // Accepted and the tutorial flag can both be true, when the user saved on the way to the tour.
    // The flags are copied out while the local dialog still exists.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    return {accepted, dialog.launch_tutorial(), dialog.written()};
}

}  // namespace kvr::app
