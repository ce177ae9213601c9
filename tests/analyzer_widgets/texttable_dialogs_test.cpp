/*
 * Drives the text table field editor and the template library dialog with no one at the screen,
 * and checks what they show and what they leave on disk. Both get a scripted prompt object that
 * hands out prepared answers and records messages and confirmations, so answers must be queued
 * before the command that asks. The library tests join that script to a temporary data folder and
 * an active-template path, passed in as callbacks. Where a library command would open the field
 * editor, the dialog's run_editor hook receives it instead, and the test edits and saves from
 * inside that call.
 */
#include "analyzer/widgets/texttable_dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTableWidget>

#include "support/test_support.h"

namespace fs = std::filesystem;
namespace tt = kvr::analyzer::texttable;
using kvr::analyzer::TextTableEditorDialog;
using kvr::analyzer::TextTableFieldEditor;
using kvr::analyzer::TextTableLibraryAccess;
using kvr::analyzer::TextTablePrompts;
using testing::HasSubstr;

namespace {

// Answers the dialogs' questions from a script and records what they said.
struct Script : TextTablePrompts {
    QStringList said;
    // Answers are used up from the front, one per question, while `open`, `save` and `filter`
    // below stay the same until a test changes them.
    std::deque<bool> confirms;
    std::deque<std::optional<QString>> texts;
    QString open, save, filter;

    void inform(QWidget*, const QString& title, const QString& text) override { said << title + " | " + text; }
    bool confirm(QWidget*, const QString& title, const QString& text) override
    {
        said << title + " ? " + text;
        // An unplanned question is answered No, so a test has to queue a true before anything is
        // replaced or deleted.
        if (confirms.empty())
            return false;
        const bool b = confirms.front();
        confirms.pop_front();
        return b;
    }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&, const QString&) override
    {
        // No answer left counts as a cancelled input, which differs from entering an empty text.
        if (texts.empty())
            return std::nullopt;
        auto t = texts.front();
        texts.pop_front();
        return t;
    }
    QString open_file(QWidget*, const QString&, const QString&) override { return open; }
    QString save_file(QWidget*, const QString&, const QString&, const QString&, QString* f) override
    {
        *f = filter;
        return save;
    }
    // Confirmations are recorded too, with " ? " where messages have " | ", so the latest entry
    // may be either.
    QString last() const { return said.empty() ? QString() : said.back(); }
};

struct Library {
    kvr::test::TempDir data;
    QString active;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    TextTableLibraryAccess access()
    {
        // The callbacks hold `this`, so the Library must stay in place and outlive the dialog. The
        // tests declare it before the dialog, which destroys the dialog first.
        return {data.path(), [this] { return active; }, [this](const QString& a) { active = a; }, script};
    }
    fs::path file(const std::string& name) const { return tt::library_dir(data.path()) / (name + ".json"); }
};

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

QStringList column(QTableWidget* t, int c)
{
    QStringList out;
    // item() returns null for a cell that was never filled, so this relies on the dialog putting
    // an item in each cell it reads, even where the text is empty.
    for (int r = 0; r < t->rowCount(); ++r)
        out << t->item(r, c)->text();
    return out;
}

QStringList choices(TextTableFieldEditor& e)
{
    QStringList out;
    for (int i = 0; i < e.choice_list()->count(); ++i) {
        const auto* item = e.choice_list()->item(i);
        // "+" marks a ticked choice and "-" an unticked one, so one comparison covers order, text
        // and tick.
        out << (item->checkState() == Qt::Checked ? "+" : "-") + item->text();
    }
    return out;
}

}  // namespace

TEST(TextTableFieldEditor, ChoiceEditsRebuildTheField)
{
    auto script = std::make_shared<Script>();
    // The empty third argument is the commit callback; this test does not save, so none is needed.
    TextTableFieldEditor e(QStringLiteral("Panel"),
                           {tt::field("Problem", "single", {"Loose", "Hot"}), tt::field("Where", "text")},
                           {}, script);
    e.select_field(0);
    EXPECT_EQ(choices(e), (QStringList{"+Loose", "+Hot"}));
    EXPECT_FALSE(e.blank_box()->isChecked());

    e.choice_list()->item(0)->setCheckState(Qt::Unchecked);  // kept, not sent to the camera
    // The blank choice is an empty string at the front of `options`. It does not appear as a row
    // in the list, which is why the lists compared below do not show it.
    e.blank_box()->setChecked(true);
    // Three lines: one blank, one already there ("Hot", spaced) and one new.
    e.paste_choices(QStringLiteral("\n  Hot \ncorroded\n"));
    EXPECT_EQ(choices(e), (QStringList{"-Loose", "+Hot", "+corroded"}));
    // Sorting ignores case: by plain character codes "Hot" and "Loose" would come before
    // "corroded". The ticks travel with their rows, so "Loose" stays unticked.
    e.sort_choices();
    EXPECT_EQ(choices(e), (QStringList{"+corroded", "+Hot", "-Loose"}));
    tt::Field f = e.fields()[0];
    EXPECT_EQ(f.options, (std::vector<std::string>{"", "corroded", "Hot"}));
    EXPECT_EQ(f.options_off, (std::vector<std::string>{"Loose"}));

    // A free-text field offers no choices.
    e.select_field(1);
    EXPECT_FALSE(e.choice_list()->isEnabled());
    EXPECT_FALSE(e.blank_box()->isEnabled());
    // Index 2 is "multiple", which lets the field take choices. Going back to index 0 further down
    // drops them again.
    e.set_type(2);
    e.paste_choices(QStringLiteral("L1\nL2"));
    e.move_choice(0);  // no current row: nothing moves
    EXPECT_EQ(e.fields()[1].type, "multiple");
    EXPECT_EQ(e.fields()[1].options, (std::vector<std::string>{"L1", "L2"}));
    e.set_type(0);
    EXPECT_TRUE(e.fields()[1].options.empty());
    EXPECT_EQ(e.field_list()->item(1)->text(), QStringLiteral("✎  Where"));

    // "Where" is already in the last row, so this call must change nothing. The next one moves
    // "Problem" from row 0 to row 1, and the selection follows it.
    e.move_field(1);  // the selected "Where" cannot move below the end
    e.select_field(0);
    e.move_field(1);
    EXPECT_EQ(e.fields()[1].name, "Problem");
    EXPECT_EQ(e.field_list()->currentRow(), 1);
}

TEST(TextTableFieldEditor, RefusesToSaveWithoutFieldsOrAUsableNameAndStaysOpen)
{
    auto script = std::make_shared<Script>();
    int commits = 0;
    // The comma expression counts the call and then reports success. `commits` therefore tells
    // whether a save got past the editor's own checks, which must not happen for the refused ones.
    TextTableFieldEditor e(QString(), {}, [&](const QString&, const tt::Fields&) { return ++commits, true; },
                           script);
    e.show();
    EXPECT_FALSE(e.save());
    EXPECT_EQ(script->last(), QStringLiteral("Save | No fields — nothing was saved."));
    // add_field() gets the new field's name through ask_text(), so the answer is queued first. The
    // new field starts as "single".
    script->texts = {QStringLiteral("  Problem ")};
    e.add_field();
    ASSERT_EQ(e.fields().size(), 1u);
    EXPECT_EQ(e.fields()[0].type, "single");
    // An empty name, one with a path separator, and one that is nothing but the extension: none of
    // them gives a usable file name.
    for (const char* bad : {"", "a/b", ".json"}) {
        e.name_edit()->setText(bad);
        EXPECT_FALSE(e.save()) << bad;
        EXPECT_TRUE(e.isVisible());
    }
    EXPECT_EQ(commits, 0);
    e.name_edit()->setText(QStringLiteral("Panel"));
    EXPECT_TRUE(e.save());
    EXPECT_EQ(commits, 1);
    EXPECT_FALSE(e.isVisible());
}

TEST(TextTableLibraryDialog, ListsTemplatesAndMarksTheActiveOne)
{
    Library lib;
    tt::store_template(lib.data.path(), "Motor", {tt::field("A", "text")});
    const fs::path panel = tt::store_template(lib.data.path(), "Panel", {tt::field("A", "single", {"x"})});
    // The active template is held as a full path, not as a name, so the path returned by
    // store_template() is what marks the "Panel" row.
    lib.active = QString::fromStdString(panel.string());
    TextTableEditorDialog d(lib.access());
    EXPECT_EQ(column(d.table(), 0), (QStringList{"Motor", "Panel"}));
    EXPECT_EQ(column(d.table(), 2), (QStringList{"", "●  active"}));
    // The time depends on when the test runs, so the check covers its form and not its value.
    EXPECT_THAT(column(d.table(), 1)[0].toStdString(),
                testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));

    // With no row selected, delete must stop at the message. Had it gone on to ask for
    // confirmation, the last recorded entry would be a question.
    d.table()->clearSelection();
    d.delete_selected();
    EXPECT_EQ(lib.script->last(), QStringLiteral("Delete | Pick a template first."));
    ASSERT_TRUE(d.select("Motor"));
    d.set_active_selected();
    EXPECT_EQ(column(d.table(), 2), (QStringList{"●  active", ""}));
}

TEST(TextTableLibraryDialog, SavingUnderATakenNameAsksAndKeepsTheEditorOpenOnNo)
{
    Library lib;
    const fs::path panel = tt::store_template(lib.data.path(), "Panel", {tt::field("Old", "text")});
    const std::string before = slurp(panel);
    // Importing a file named like a library template, then saving it.
    kvr::test::TempDir elsewhere;
    // Written to a second folder outside the library, so the clash comes from the name "Panel"
    // alone.
    tt::save_tcf(elsewhere / "Panel.tcf", {tt::field("New", "single", {"a", "b"})});
    lib.script->open = QString::fromStdString((elsewhere / "Panel.tcf").string());

    TextTableEditorDialog d(lib.access());
    bool stayed_open = false;
    // Called from inside import_template() with the filled editor. Checks placed here see the
    // library before and after each save attempt.
    d.run_editor = [&](TextTableFieldEditor& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Panel"));
        // One No is queued right before the save, so it answers the question about replacing
        // "Panel". The second save uses a free name and has no answer left to draw on.
        lib.script->confirms = {false};
        stayed_open = !e.save();  // "Replace?" No: nothing changes, edits stay
        EXPECT_EQ(slurp(panel), before);
        e.name_edit()->setText(QStringLiteral("Panel 2"));
        EXPECT_TRUE(e.save());
    };
    d.import_template();
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(slurp(panel), before);
    EXPECT_EQ(tt::load(lib.file("Panel 2")), (tt::Fields{tt::field("New", "single", {"a", "b"})}));
    EXPECT_EQ(lib.active.toStdString(), lib.file("Panel 2").string());
    EXPECT_EQ(lib.script->last(), QStringLiteral("Saved | “Panel 2” saved and set as the active template."));

    // Confirmed, the same save replaces it.
    d.run_editor = [&](TextTableFieldEditor& e) {
        lib.script->confirms = {true};
        EXPECT_TRUE(e.save());
    };
    // The script still returns the same file to open, so the import starts again under the name
    // "Panel". This time the Yes lets the new fields take the place of "Old".
    d.import_template();
    EXPECT_EQ(tt::load(panel), (tt::Fields{tt::field("New", "single", {"a", "b"})}));

    // A broken file is named and nothing opens.
    std::ofstream(elsewhere / "bad.json") << "{\"a\":";
    lib.script->open = QString::fromStdString((elsewhere / "bad.json").string());
    // Only reached if the editor opens in spite of the unreadable file, and then fails the test.
    d.run_editor = [&](TextTableFieldEditor&) { ADD_FAILURE() << "editor opened on a broken file"; };
    d.import_template();
    EXPECT_THAT(lib.script->last().toStdString(), HasSubstr("Import | Could not read:\n“bad.json” is not valid JSON"));
}

TEST(TextTableLibraryDialog, EditRenameKeepActiveAndExcludedChoices)
{
    Library lib;
    tt::Fields fields = {tt::field("Problem", "single", {"Loose"})};
    // Choices switched off are stored apart from the template, in a companion file found with
    // disabled_path() and read with load_disabled(). The later steps check that it follows the
    // template through renaming and deletion.
    fields[0].options_off = {"Corroded"};
    const fs::path panel = tt::store_template(lib.data.path(), "Panel", fields);
    lib.active = QString::fromStdString(panel.string());
    TextTableEditorDialog d(lib.access());

    // Renaming in the editor writes the new file, then drops the old one.
    ASSERT_TRUE(d.select("Panel"));
    d.run_editor = [&](TextTableFieldEditor& e) {
        EXPECT_EQ(e.fields(), fields);  // excluded choices come back into the editor
        e.name_edit()->setText(QStringLiteral("Switchboard"));
        EXPECT_TRUE(e.save());
    };
    d.edit_selected();
    EXPECT_FALSE(fs::exists(panel));
    EXPECT_EQ(tt::load_disabled(lib.file("Switchboard")), (tt::Disabled{{"Problem", {"Corroded"}}}));

    // Renaming the active template from the list keeps it active.
    ASSERT_TRUE(d.select("Switchboard"));
    lib.script->texts = {QStringLiteral("Main switchboard")};
    d.rename_selected();
    EXPECT_EQ(lib.active.toStdString(), lib.file("Main switchboard").string());
    EXPECT_EQ(tt::load_disabled(lib.file("Main switchboard")), (tt::Disabled{{"Problem", {"Corroded"}}}));
    EXPECT_EQ(column(d.table(), 0), (QStringList{"Main switchboard"}));

    // Export with the FLIR filter and a bare name writes Panel.tcf with the
    // included choices only, in CR LF lines.
    kvr::test::TempDir out;
    // The name has no extension, so the chosen filter has to decide both the format and the ".tcf"
    // ending.
    lib.script->save = QString::fromStdString((out / "Panel").string());
    lib.script->filter = QStringLiteral("FLIR tag-note (*.tcf)");
    ASSERT_TRUE(d.select("Main switchboard"));
    d.export_selected();
    EXPECT_EQ(lib.script->last(), QStringLiteral("Export | Saved as FLIR (.tcf):\nPanel.tcf"));
    EXPECT_EQ(tt::load(out / "Panel.tcf"), (tt::Fields{tt::field("Problem", "single", {"Loose"})}));
    // slurp() opens the file in binary mode, so the CR LF pairs arrive unchanged and can be
    // checked.
    EXPECT_THAT(slurp(out / "Panel.tcf"), HasSubstr("<Problem>\r\nLoose\r\n"));

    // Damaged switched-off choices are told, not dropped in silence.
    const fs::path side = tt::disabled_path(lib.file("Main switchboard"));
    // The good bytes are kept so that the companion file can be restored after the damaged-file
    // checks, before the template is deleted.
    const std::string kept = slurp(side);
    { std::ofstream(side, std::ios::binary) << "{\"Problem\":"; }
    bool edited = false;
    d.run_editor = [&](TextTableFieldEditor&) { edited = true; };
    for (const char* command : {"Open", "Duplicate"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(d.select("Main switchboard"));
        // Wrapped in a string_view because comparing two char pointers with == would compare
        // addresses and not the text.
        if (std::string_view(command) == "Open")
            d.edit_selected();
        else
            d.duplicate_selected();
        // Neither command may go on to the editor: opening it without the switched-off choices
        // could lose them at the next save.
        EXPECT_FALSE(edited);
        EXPECT_THAT(lib.script->last().toStdString(),
                    testing::StartsWith(std::string(command) + " | Could not read:\n“Main switchboard.json.disabled.json” "
                                                               "is not valid JSON"));
    }
    { std::ofstream(side, std::ios::binary) << kept; }

    ASSERT_TRUE(d.select("Main switchboard"));
    lib.script->confirms = {true};
    d.delete_selected();
    EXPECT_EQ(d.table()->rowCount(), 0);
    EXPECT_TRUE(tt::list_library(lib.data.path()).empty());
    // Deleting a template must take its companion file along, or a later template of the same name
    // would find the old switched-off choices.
    EXPECT_FALSE(fs::exists(tt::disabled_path(lib.file("Main switchboard"))));
}
