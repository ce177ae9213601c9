/*
 * Holds the help texts and the windows that show them: a searchable guide, a question list, the
 * About box and a guided tour drawn over the main window. The guide and the question list build
 * their cards from static title and body pairs through one helper, and the guide's search relies
 * on cards and topics having the same order. The tour is a list of steps, some with a function
 * that finds the widget to point at. TutorialOverlay looks that widget up when a step is shown,
 * places its card beside it and cuts a hole in the dimming around it. It follows the host's size
 * through an event filter until finish() removes it.
 */
#include "app/help_tour.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/app_startup.h"
#include "app/photo_tray.h"
#include "base/version.h"

namespace kvr::app {

namespace {

using Pairs = std::vector<std::pair<QString, QString>>;

// Decodes as UTF-8 because the texts hold arrows, curly quotes and Greek letters that a Latin-1
// conversion would garble.
QString s(const char* text) { return QString::fromUtf8(text); }

// A scrolling column of titled cards of wrapped text.
QScrollArea* card_column(const Pairs& items, std::vector<QGroupBox*>* cards)
{
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    // Cards are made and handed out in the order of the items, so card i belongs to item i.
    // `cards` may be null when the caller has no need to reach them later.
    for (const auto& [title, body] : items) {
        auto* card = new QGroupBox(title);
        auto* l = new QVBoxLayout(card);
        auto* text = new QLabel(body);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->addWidget(text);
        column->addWidget(card);
        if (cards)
            cards->push_back(card);
    }
    // Takes up the spare height, so that a few short cards stay together at the top instead of
    // being stretched over the window.
    column->addStretch(1);
    auto* scroll = new QScrollArea;
    // Lets the inner widget follow the width of the view; the word-wrapped labels then break their
    // lines anew when the window is resized.
    scroll->setWidgetResizable(true);
    // The scroll area takes ownership of the inner widget, which was created without a parent.
    scroll->setWidget(inner);
    return scroll;
}

QPushButton* button_with_text(QWidget* host, const QString& text)
{
    if (!host)
        return nullptr;
    // The text must match in full, arrows and double spaces included, and the first match wins. If
    // a button of the main window is renamed, the tour step that names it finds nothing and shows
    // its card in the centre, without a highlight.
    for (QPushButton* b : host->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

}  // namespace

const std::vector<std::pair<QString, QString>>& TOPICS()
{
    // Built once, on the first call, and then shared. HelpDialog uses positions in this list for
    // its cards, so it must stay unchanged while the program runs; adding, removing or reordering
    // entries in the source needs no other edit.
    static const Pairs topics{
        {s("What is KVR Suite?"),
         s("KVR Suite turns your client's Asset Inventory List (Excel) and your radiometric photos "
           "into a finished infrared inspection report: an editable Word document and the PDF made "
           "from it. This build runs on Linux and makes the PDF with LibreOffice. Everything stays "
           "on your computer, and every report carries your own company name and logo.")},
        {s("The workflow at a glance (4 steps)"),
         s("1. Select the Excel Asset Inventory List.\n2. Select the photos — they pair with the "
           "assets by themselves.\n3. Double-click a photo to fine-tune it in the analyzer.\n"
           "4. Build the report: a Word draft first, then Finalize to PDF.")},
        {s("Step 1 - Select the Excel (Asset Inventory List)"),
         s("Click “Select Excel file…” or drop the .xlsx/.xlsm file on the window. Every asset "
           "becomes one row of the grid. The folder you picked from is remembered for next time.")},
        {s("The Asset Inventory List - what each column means"),
         s("Asset number, room/location, equipment label, equipment, make, model, rating, IR "
           "photo, comments, severity (1-10) and criticality (1-10). The asset numbers must match "
           "the ones your photos carry, or pairing by number cannot find them.")},
        {s("Step 2 - Select photos and pair them"),
         s("Click “Select Photos…” or drop photos on the window: FLIR, HikMicro, Fluke, Testo and "
           "InfiRay files. Photos pair automatically by file name and by the asset number the "
           "camera recorded; a paired row shows a check mark. Pair by hand with “Pair with "
           "selected row” from a photo's context menu. Edited photos wear an edit badge. Use the "
           "filter box and the All / None / With photos buttons to choose what goes in; untick a "
           "row to leave it out. “New job” (Ctrl+N) starts over for the next client.")},
        {s("Step 3 - Edit a thermal image (the analyzer)"),
         s("Double-click a photo to open the analyzer: spot, box and delta-T tools, next and "
           "previous photo, palette, level and span, isotherm, zoom and pan keys, undo and redo "
           "(Ctrl+Z / Ctrl+Y), keys for the digital photo, apply to all, and export. Your edits "
           "are saved automatically when you leave the photo.")},
        {s("Camera brands (FLIR, HikMicro, Fluke, Testo, Raytron/InfiRay)"),
         s("FLIR radiometric JPEGs, HikMicro JPEGs, Fluke .is2 with their temperature export, "
           "Testo .bmt and Raytron/InfiRay .irg and radiometric JPEGs. All of them get the same "
           "measurement, editing and overlay. The report's photo pages come from the JPEGs.")},
        {s("Severity and the P-scale (delta-T based)"),
         s("The suggested priority comes from delta-T: up to 5 degrees P1, 6-10 P2, 11-20 P3, "
           "21-40 P4, over 40 P5 — from routine to critical, each with its colour in the report "
           "and the analyzer.")},
        {s("Step 4 - Build the report and Finalize to PDF"),
         s("Click “Build report  →”. The Word draft is written into the job folder; the progress "
           "window shows where. Open it, change anything you like, then click Finalize to PDF. "
           "The PDF is made by LibreOffice on this computer, so LibreOffice must be installed.")},
        {s("Company Info and branding"),
         s("Enter your company details, logo and job type under File ▸ Company Info. They are "
           "kept for your user on this computer across updates. A fresh installation starts "
           "blank.")},
        {s("Job types"),
         s("Company Info offers four job types — insurance, preventative maintenance, "
           "commissioning and routine inspection. The report's narrative (purpose and scope "
           "wording) follows the job type you choose.")},
        {s("Editing the Excel Asset Inventory List template"),
         s("Tools ▸ Edit Templates ▸ Inventory Template (Excel)… opens the template. Keep the "
           "column headers as they are; the dropdowns and help notes of the template show what "
           "each cell expects.")},
        {s("Resume last job, speed, and Site History"),
         s("At launch KVR Suite offers to resume your last job. Neighbouring photos are loaded "
           "ahead so the analyzer moves quickly. Tools ▸ Site History shows every asset's scans "
           "over time. The status line counts edited photos. If something goes wrong, a crash "
           "log is kept and can be sent to us from the crash message.")},
        {s("Editing the asset list mid-job (live reload)"),
         s("Click “Edit in Excel” to change the workbook while the job is open. When you save it, "
           "the grid refreshes by itself and keeps your ticks, pairs and filter.")},
        {s("Report type (per report)"),
         s("The confirmation before each build lets you choose the report type for this report; "
           "it starts at the job type from Company Info.")},
        {s("Editing the Word report templates"),
         s("The report is built from three Word templates: the front matter, the per-photo "
           "inspection sheet and the back matter. Edit their wording and layout freely, but keep "
           "the {{ placeholders }} and loops intact.")},
        {s("Re-inspection standard (NFPA 70B / CSA Z463)"),
         s("File ▸ Options ▸ General chooses the standard the re-inspection schedule cites: "
           "NFPA 70B & CSA Z463, CSA Z463 or NFPA 70B.")},
        {s("Updating the program (one click)"),
         s("A notice appears at launch when a new version is out; Help ▸ Check for Updates "
           "asks at any time. One click downloads it, verifies its signature and restarts. "
           "Your company info and edited templates are kept.")},
        {s("Troubleshooting"),
         s("No PDF: LibreOffice must be installed (the soffice program). Pairing by asset number "
           "and saved edits in FLIR photos need ExifTool (the exiftool program). A photo without "
           "radiometric data cannot be measured. A finding missing from the report is usually an "
           "unpaired photo or an unticked row.")},
        {s("Getting started — first-time setup"),
         s("Enter your company info. Copy the camera template from the “Templates - Edit These” "
           "folder onto the camera and switch on its annotation table: photos then carry their "
           "asset numbers and pair by themselves.")},
        {s("How do I create a report?"),
         s("Select the Excel file, select the photos, check the pairing and edit photos if "
           "needed, click Build report, then Finalize to PDF.")},
        {s("How do I change my company info or logo?"),
         s("Open File ▸ Company Info, change the details or upload a new logo and save. The next "
           "report uses them.")},
        {s("Where is my information stored?"),
         s("In your user's data folder on this computer. It survives updates of the program.")},
        {s("Can I edit the Word templates?"),
         s("Yes — keep the placeholders and loops intact and everything else is yours to "
           "change.")},
        {s("Asset numbers"),
         s("Asset numbers come from the workbook. For a photographed asset the number in the "
           "photo's annotation table is used to pair it.")},
        {s("Maintaining / updating the program"),
         s("Keep copies of your workbook and camera template. Replacing the program files keeps "
           "your Company Info.")},
    };
    return topics;
}

const std::vector<std::pair<QString, QString>>& QA()
{
    // The same title and body pairs as the guide, but nothing indexes into them after the cards
    // are built.
    static const Pairs qa{
        {s("What do I need to build a report?"),
         s("A computer with LibreOffice installed (it makes the PDF), your Asset Inventory List "
           "workbook and radiometric photos from a supported camera. No internet connection is "
           "needed.")},
        {s("How do I create a report? (short version)"),
         s("Select Excel file → Select Photos → they pair automatically → edit photos if you "
           "like → Build report → Finalize to PDF.")},
        {s("Which cameras and files are supported?"),
         s("FLIR and HikMicro radiometric JPEGs, Fluke .is2, Testo .bmt and Raytron/InfiRay .irg. "
           "The editor measures, edits and overlays all of them; the report's photo pages come "
           "from the JPEGs.")},
        {s("Where is my data stored?"),
         s("On your own computer. Photos, spreadsheets and reports never leave it.")},
        {s("Do I need to edit the report after building it?"),
         s("No. It is a real Word document, so you can change it and make the PDF again "
           "whenever you want.")},
        {s("How does severity work?"),
         s("Delta-T gives a priority from P1 to P5, and the analyzer shows it live in its "
           "severity banner while you measure.")},
        {s("A photo did not match an asset - what do I do?"),
         s("Pair it by hand with “Pair with selected row”, and check that the photo's asset "
           "number matches the workbook.")},
        {s("Can I edit the asset list after loading it?"),
         s("Yes: “Edit in Excel” and save — the grid refreshes by itself. Use “New job” (Ctrl+N) "
           "for the next client.")},
        {s("How do I get help or send a request?"),
         s("Read the User Guide under Help, or use Help ▸ Send Feedback / User Request to write "
           "to us, with up to five files attached.")},
    };
    return qa;
}

bool emoji_font_available()
{
    // Looks for "emoji" in the installed family names in any letter case, so "Noto Color Emoji"
    // counts. The font database needs a running QGuiApplication.
    const QStringList families = QFontDatabase::families();
    return std::any_of(families.begin(), families.end(), [](const QString& f) {
        return f.contains(QStringLiteral("emoji"), Qt::CaseInsensitive);
    });
}

// ---------------------------------------------------------------- help, FAQ

HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Help — User Guide"));
    resize(640, 540);
    auto* root = new QVBoxLayout(this);
    m_search = new QLineEdit;
    m_search->setPlaceholderText(
        QStringLiteral("Search help…  (e.g. setup, logo, create, update, templates)"));
    m_search->setClearButtonEnabled(true);
    root->addWidget(m_search);
    // Fills m_cards, which filter() walks through, so it comes before the search box is connected.
    root->addWidget(card_column(TOPICS(), &m_cards), 1);
    connect(m_search, &QLineEdit::textChanged, this, &HelpDialog::filter);
}

void HelpDialog::filter(const QString& text)
{
    // Trimmed and lower-cased once, as the texts are below: "  NFPA " becomes "nfpa" and finds the
    // card titled "Re-inspection standard (NFPA 70B / CSA Z463)". An empty needle shows all cards
    // again.
    const QString needle = text.trimmed().toLower();
    for (std::size_t i = 0; i < m_cards.size(); ++i) {
        // The topic is taken by the card's index, which holds because card_column() created the
        // cards from this same list in this order.
        const auto& [title, body] = TOPICS()[i];
        m_cards[i]->setVisible(needle.isEmpty() || title.toLower().contains(needle) ||
                               body.toLower().contains(needle));
    }
}

QStringList HelpDialog::visible_titles() const
{
    QStringList titles;
    // Asks isHidden rather than isVisible: before the dialog is on screen no card is visible,
    // while isHidden tells just what the filter hid.
    for (const QGroupBox* card : m_cards)
        if (!card->isHidden())
            titles << card->title();
    return titles;
}

FaqDialog::FaqDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("KVR Suite - FAQ"));
    resize(620, 560);
    auto* root = new QVBoxLayout(this);
    // This window has no search, so the cards need not be collected.
    root->addWidget(card_column(QA(), nullptr), 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Close"));
    row->addWidget(close);
    root->addLayout(row);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    _dlg_defaults(this, close);
}

AboutDialog::AboutDialog(QWidget* parent, std::function<void()> check_updates) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About KVR Suite"));
    setMinimumWidth(430);
    auto* root = new QVBoxLayout(this);
    auto* name = new QLabel(QStringLiteral("<b>KVR Suite</b> &nbsp; v") + QString::fromLatin1(VERSION));
    // The name is marked up with <b> and &nbsp;, so the format is stated outright instead of left
    // to Qt's detection.
    name->setTextFormat(Qt::RichText);
    root->addWidget(name);
    root->addWidget(new QLabel(QStringLiteral("Electrical thermography report builder.")));
    root->addSpacing(8);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* check = new QPushButton(QStringLiteral("Check for Updates"));
    row->addWidget(check);
    root->addLayout(row);
    root->addSpacing(6);
    auto* company = new QLabel(QStringLiteral("Set your company details under <b>File ▸ Company "
                                              "Info</b>."));
    company->setTextFormat(Qt::RichText);
    root->addWidget(company);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Close"));
    bottom->addWidget(close);
    root->addLayout(bottom);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // The callback is moved into the lambda and lives as long as the connection. The dialog stays
    // open after the click.
    connect(check, &QPushButton::clicked, this, [check_updates = std::move(check_updates)] {
        // Calling an empty std::function throws std::bad_function_call, so without a callback the
        // click does nothing.
        if (check_updates)
            check_updates();
    });
    _dlg_defaults(this, close);
}

// ---------------------------------------------------------------- the tour

std::vector<TourStep> tour_steps()
{
    // Makes a finder for a button by its label. The text is captured by value because the finder
    // runs later, when its step is shown, long after this function has returned.
    const auto button = [](const QString& text) {
        return [text](QWidget* host) -> QWidget* { return button_with_text(host, text); };
    };
    // Without an emoji font the symbol could come out as an empty box, so the title then goes
    // without it.
    const QString ready = emoji_font_available() ? s("You're ready 🎉") : s("You're ready");
    // Entries hold finder, title, text and picture name, in that order. An empty finder gives a
    // centred card, an empty name no picture. The numbers in the titles are not the step counter:
    // "2 · Select your spreadsheet" is the fifth of nine entries and shows "STEP 5 OF 9".
    return {
        {{}, s("Welcome to KVR Suite"),
         s("Here's the whole workflow — a one-time setup, then four steps for every report. You "
           "can replay this any time from the Help menu."),
         {}},
        {{}, s("Setup 1 · Enter your company info"),
         s("First time only: open File ▸ Company Info and enter your company name, address, "
           "logo, thermographer credentials and job type. It's saved on this computer and reused "
           "on every report you build."),
         {}},
        {{}, s("Setup 2 · Put the text table on your camera"),
         s("One time only:\n1. Open the “Templates - Edit These” folder (beside the program).\n"
           "2. Copy the template to your camera's SD card — .tcf for FLIR, .json for HikMicro.\n"
           "3. On the camera, enable 'add table after capture'.\nEvery photo is then tagged and "
           "pairs automatically."),
         {}},
        {{}, s("1 · Collect data in the field"),
         s("On site, capture your radiometric photos with the camera set up above — each one "
           "already carries its asset details from the text-table."),
         {}},
        {button(s("Select Excel file…")), s("2 · Select your spreadsheet"),
         s("Back in KVR Suite, choose your Asset Inventory List spreadsheet. Make sure its "
           "report-properties section (shown below) is filled in — it appears on the report "
           "cover."),
         s("tutorial_report_properties.png")},
        {button(s("Select Photos…")), s("3 · Add your photos"),
         s("Import your radiometric photos here (or drag them onto the window) — they auto-pair "
           "to the spreadsheet's assets as they load."),
         {}},
        {[](QWidget* host) -> QWidget* { return host ? host->findChild<PhotoTray*>() : nullptr; },
         s("4 · Edit your photos"),
         s("Once photos are loaded, double-click one to open the analyzer — fine-tune markers, "
           "read ΔT, set the palette and confirm the severity. This is where your analysis "
           "happens."),
         {}},
        {button(s("Build report  →")), s("5 · Generate the report"),
         s("Click Build report — KVR Suite writes the finished Word draft and the PDF (made with "
           "LibreOffice), side by side. No report editing, no repetition. That's it!"),
         {}},
        {{}, ready,
         s("One-time setup, then per report: collect → edit → select → generate. Replay this tour "
           "any time from the Help menu. Happy inspecting!"),
         {}},
    };
}

// The host must not be null and the list must not be empty: the constructor reads the host's size
// and ends by showing the first step. The overlay is a child of the host and covers it, so the
// highlighted widget can be seen through the hole but not clicked.
TutorialOverlay::TutorialOverlay(QWidget* host, std::vector<TourStep> steps)
    : QWidget(host), m_host(host), m_steps(std::move(steps))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    // The host's own rectangle starts at 0,0, so a point in the host has the same coordinates in
    // the overlay. target_rect() and the painting depend on this.
    setGeometry(host->rect());
    // Reports the host's resizes to eventFilter(), since a child placed by hand does not follow
    // its parent.
    host->installEventFilter(this);

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("tour_card"));
    // Has Qt draw the background, border and round corners of the style sheet on this plain
    // QWidget.
    m_card->setAttribute(Qt::WA_StyledBackground);
    // A fixed width lets place_card() work out the height that the wrapped text needs.
    m_card->setFixedWidth(400);
    // In the theme's colours, as every window is: fixed greys on a fixed
    // white card were unreadable (Skip at 3.4:1) and ignored the theme. The
    // card is a field of the window, framed in the spotlight's accent so it
    // stands out on the dimmed window in the dark theme too; Next wears the
    // Enter-key button's look.
    const Palette& pal = current_palette();
    const auto c = [](const char* colour) { return QString::fromLatin1(colour); };
    // The rules are tied to the object name, so the frame applies to the card alone and not to the
    // widgets inside it; labels get their own rule.
    m_card->setStyleSheet(
        QStringLiteral("#tour_card { background: %1; border: 1px solid %2; border-radius: 12px; }"
                       "#tour_card QLabel { color: %3; background: transparent; }")
            .arg(c(pal.field), c(pal.accent), c(pal.text)));
    auto* l = new QVBoxLayout(m_card);
    l->setContentsMargins(20, 16, 20, 14);
    l->setSpacing(7);
    m_step_label = new QLabel;
    m_step_label->setObjectName(QStringLiteral("tour_step"));
    m_step_label->setStyleSheet(
        QStringLiteral("color: %1; font-weight: 800; font-size: 11px; letter-spacing: 1.5px;")
            .arg(c(pal.accent)));
    m_title = new QLabel;
    m_title->setWordWrap(true);
    m_title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 800;"));
    m_text = new QLabel;
    m_text->setWordWrap(true);
    m_text->setStyleSheet(QStringLiteral("font-size: 13px;"));
    m_picture = new QLabel;
    m_picture->setStyleSheet(
        QStringLiteral("margin-top: 6px; border: 1px solid %1; border-radius: 6px;").arg(c(pal.panel)));
    // Stays hidden until show_step() has loaded a picture, so its border is not drawn around
    // nothing.
    m_picture->hide();
    l->addWidget(m_step_label);
    l->addWidget(m_title);
    l->addWidget(m_text);
    l->addWidget(m_picture);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 8, 0, 0);
    auto* skip = new QPushButton(QStringLiteral("Skip tour"));
    skip->setObjectName(QStringLiteral("tour_skip"));
    skip->setFlat(true);
    skip->setStyleSheet(
        QStringLiteral("color: %1; background: none; border: none;").arg(c(pal.muted)));
    m_back = new QPushButton(QStringLiteral("←  Back"));
    m_back->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                         "border-radius: 8px; padding: 7px 14px; }"
                                         "QPushButton:hover { background: %3; color: %4; }")
                              .arg(c(pal.panel), c(pal.text), c(pal.btn_hover), c(pal.btn_text)));
    m_next = new QPushButton(QStringLiteral("Next  →"));
    m_next->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                         "border-radius: 8px; padding: 7px 16px; "
                                         "font-weight: 700; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(c(pal.accent), c(pal.field), c(pal.default_hover)));
    for (QPushButton* b : {skip, m_back, m_next})
        b->setFocusPolicy(Qt::NoFocus);  // the keys belong to the tour
    row->addWidget(skip);
    row->addStretch(1);
    row->addWidget(m_back);
    row->addWidget(m_next);
    l->addLayout(row);
    connect(skip, &QPushButton::clicked, this, &TutorialOverlay::finish);
    connect(m_back, &QPushButton::clicked, this, &TutorialOverlay::back);
    connect(m_next, &QPushButton::clicked, this, &TutorialOverlay::next);

    // Shown and raised above the host's other children, then given the focus so that the arrow
    // keys reach it. show_step() comes last because it fills and measures the widgets created
    // above.
    show();
    raise();
    setFocus();
    show_step();
}

QRect TutorialOverlay::target_rect() const
{
    // An empty rectangle stands for "nothing to point at": place() then centres the card and
    // paintEvent() cuts no hole. A target that exists but is not on screen is treated the same
    // way.
    if (!m_target || !m_host || !m_target->isVisible())
        return {};
    return QRect(m_target->mapTo(m_host, QPoint(0, 0)), m_target->size());
}

QPoint TutorialOverlay::place(const QSize& area, const QSize& card, const QRect& target, int m)
{
    // Worked example with an area of 1000 x 700, a card of 400 x 250 and m = 20: a target at
    // 100,50 of size 120 x 40 asks for x = 100 + 60 - 200 = -40, which is clamped to 20. Its
    // bottom is 90, and 90 + 20 + 250 = 360 fits, so the card goes to 20,110.
    const int W = area.width(), H = area.height(), cw = card.width(), ch = card.height();
    if (target.isNull())
        return {(W - cw) / 2, (H - ch) / 2};
    // Centred on the target, then kept m away from both sides. In an area too narrow for that, W -
    // cw - m can fall below m; std::max stops the upper limit from dropping under the lower one,
    // for which std::clamp is undefined.
    const int x =
        std::clamp(target.x() + target.width() / 2 - cw / 2, m, std::max(m, W - cw - m));
    const int bottom = target.y() + target.height();
    // Below the target is tried first, then above, then over it. With the same 700 high area and
    // 250 high card, a target from 600 to 640 leaves no room below, so y = 600 - 20 - 250 = 330.
    // One from 100 to 650 has no room on either side, so the card is centred on it at 100 + 275 -
    // 125 = 250, with m as the smallest y allowed.
    int y;
    if (bottom + m + ch <= H)
        y = bottom + m;
    else if (target.y() - m - ch >= 0)
        y = target.y() - m - ch;
    else
        y = std::max(std::min(target.y() + target.height() / 2 - ch / 2, H - ch - m), m);
    return {x, y};
}

void TutorialOverlay::show_step()
{
    const TourStep& step = m_steps[static_cast<std::size_t>(m_index)];
    // Looked up afresh on each showing, also when going back, so a widget created since the tour
    // began is found. Null means a centred card.
    m_target = step.target ? step.target(m_host) : nullptr;
    m_step_label->setText(QStringLiteral("STEP %1 OF %2").arg(m_index + 1).arg(m_steps.size()));
    m_title->setText(step.title);
    m_text->setText(step.text);
    QPixmap picture;
    if (!step.picture.isEmpty()) {
        // Tries the folders in this order and stops at the first that loads. An empty folder name
        // is skipped, as QDir would take it for the current directory. If none has the picture,
        // the step appears without it.
        for (const QString& dir : {bundle_dir(), QCoreApplication::applicationDirPath(),
                                   QDir::currentPath()}) {
            if (!dir.isEmpty() && picture.load(QDir(dir).filePath(step.picture)))
                break;
        }
    }
    if (!picture.isNull()) {
        // Shrinks but does not enlarge: with the card 400 wide the limit is 356, so a picture 900
        // wide is scaled to 356 and one 200 wide stays at 200.
        const int width = std::min(m_card->width() - 44, picture.width());
        m_picture->setPixmap(picture.scaledToWidth(width, Qt::SmoothTransformation));
        m_picture->show();
    } else {
        // Clears away the picture of the step shown before. A hidden label takes no room in the
        // layout, so the card gets shorter as well.
        m_picture->clear();
        m_picture->hide();
    }
    m_back->setVisible(m_index > 0);
    // The same end test as in next(), so the button reads "Finish" exactly when a click on it ends
    // the tour.
    m_next->setText(m_index + 1 == static_cast<int>(m_steps.size()) ? QStringLiteral("Finish")
                                                                      : QStringLiteral("Next  →"));
    // Must follow the changes to text, picture and buttons, because the card's height comes from
    // them. The update then repaints the hole at the new target.
    place_card();
    update();
}

void TutorialOverlay::place_card()
{
    // heightForWidth gives -1 when nothing in the layout depends on the width; the size hint is
    // used then. The height is set before the move because place() needs the final size of the
    // card.
    m_card->setFixedHeight(m_card->layout()->heightForWidth(m_card->width()) > 0
                               ? m_card->layout()->heightForWidth(m_card->width())
                               : m_card->sizeHint().height());
    m_card->move(place(size(), m_card->size(), target_rect()));
}

void TutorialOverlay::next()
{
    // On the last step Next ends the tour, so m_index does not run past the list that show_step()
    // indexes.
    if (m_index + 1 >= static_cast<int>(m_steps.size())) {
        finish();
        return;
    }
    ++m_index;
    show_step();
}

void TutorialOverlay::back()
{
    // The Left key arrives here on the first step too, although the Back button is hidden there.
    if (m_index == 0)
        return;
    --m_index;
    show_step();
}

void TutorialOverlay::finish()
{
    // The host outlives the tour, so it is told to stop sending events here before the overlay
    // goes.
    if (m_host)
        m_host->removeEventFilter(this);
    hide();
    // This is usually reached from a click on one of the overlay's own buttons or from its key
    // handler, so deletion waits until control is back in the event loop; hide() makes it
    // disappear at once.
    deleteLater();
}

void TutorialOverlay::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath dim;
    dim.addRect(rect());
    // Worked out on each paint, so the hole is drawn at the place the target has now.
    const QRect target = target_rect();
    QPainterPath hole;
    if (!target.isNull()) {
        // Leaves 8 pixels free on each side of the target: one of 120 x 40 gets a hole of 136 x
        // 56.
        hole.addRoundedRect(QRectF(target.adjusted(-8, -8, 8, 8)), 10, 10);
        dim = dim.subtracted(hole);
    }
    // An alpha of 178 out of 255 covers about 70 percent, so the window stays recognisable under
    // the dimming. Without a target the whole area is filled.
    p.fillPath(dim, QColor(16, 42, 67, 178));
    if (!target.isNull()) {
        p.setPen(QPen(QColor(QStringLiteral("#2e9fde")), 3));
        p.setBrush(Qt::NoBrush);
        // The outline follows the path of the hole, with its 3 pixel pen half inside and half
        // outside the edge.
        p.drawPath(hole);
    }
}

void TutorialOverlay::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Right:
    // Return is the main key and Enter the one on the number pad; Qt reports them separately.
    case Qt::Key_Return:
    case Qt::Key_Enter:
        next();
        break;
    case Qt::Key_Left:
        back();
        break;
    case Qt::Key_Escape:
        finish();
        break;
    default:
        // The base class ignores the key, which lets Qt pass it on to the host.
        QWidget::keyPressEvent(event);
    }
}

bool TutorialOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        // Takes the host's new size first, since place_card() positions the card within the
        // overlay's own size.
        setGeometry(m_host->rect());
        place_card();
        update();
    }
    // The event is passed on and not swallowed, so the host still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

}  // namespace kvr::app
