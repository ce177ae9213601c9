/*
 * Tests the company info dialog through its public calls against the real on-disk store, so each
 * check compares what the form shows with what the store functions read back. The fixture clears
 * the stored files and swaps the dialog's shared file choosers for lambdas that return a path
 * picked by the test. Message boxes are answered by answer_next_box, which is set up before the
 * call that raises the box; the record it returns is read afterwards. Text edits live in the form
 * until save(), while images go to the store at once, and many of the checks rest on that
 * difference. A BrandingInUse object held in a scope stands for a running report build.
 */
#include "app/company_info_dialog.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "gui_test_support.h"
#include "report/branding.h"
#include "report/company_info.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using kvr::app::CompanyInfoDialog;
using kvr::test::answer_next_box;
using ::testing::HasSubstr;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The ASSERT here leaves only this function when the save fails, and it needs a void return type.
// The calling test carries on with the failure recorded.
void write_png(const fs::path& path, int w, int h, QColor colour)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(colour);
    ASSERT_TRUE(img.save(q(path), "PNG"));
}

// Each test starts from an empty data folder and answers its own choosers.
class CompanyInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The error_code overload of remove does not throw, so a file that cannot be removed does
        // not end the setup with an exception.
        std::error_code ec;
        for (const auto& p : {kvr::report::branding_file(), kvr::report::branding_logo(),
                              kvr::report::overlay_logo_path(), kvr::report::signature_path()})
            fs::remove(p, ec);
        // choosers() hands out shared state that every dialog in the process uses, so the earlier
        // pair has to be copied before it is overwritten below.
        m_saved = CompanyInfoDialog::choosers();
        CompanyInfoDialog::choosers().open = [this](QWidget*, const QString& title,
                                                    const QString&) {
            m_titles << title;
            // m_pick is read when the dialog asks, not when the lambda is made, so a test can
            // change the path between two calls on the same dialog.
            return m_pick;
        };
        CompanyInfoDialog::choosers().save = [this](QWidget*, const QString& title,
                                                    const QString& proposed, const QString&) {
            m_titles << title;
            m_proposed = proposed;
            return m_pick;
        };
    }
    // The lambdas capture this, so they must not stay installed once the fixture object is gone.
    void TearDown() override { CompanyInfoDialog::choosers() = m_saved; }

    void store(const kvr::report::Branding& b) { ASSERT_TRUE(kvr::report::save_branding(b)); }

    kvr::test::TempDir m_tmp;
    // Path that both choosers return. It keeps its value until a test sets it again, and several
    // tests rely on that to feed the same file to a second call.
    QString m_pick;
    QString m_proposed;
    // Titles from open and save choosers alike, in call order and gathered over the whole test.
    QStringList m_titles;
    CompanyInfoDialog::Choosers m_saved;
};

// Sample details with a line break in the address and non-ASCII letters in the creator name, so
// that both are carried through storage and export. The phone is left unset, which lets tests use
// it as the field that differs from the store.
kvr::report::Branding acme()
{
    kvr::report::Branding b;
    b.company_name = "Acme Thermografie";
    b.company_address = "1 Main St\nSpringfield";
    b.company_email = "ir@acme.test";
    b.creator_name = "Jürgen Ölmann";
    b.creator_cert = "L2-4411";
    b.job_type = "Routine Inspection";
    return b;
}

TEST_F(CompanyInfoTest, OpensWithTheStoredDetailsOrEmptyWhenTheStoreIsUnreadable)
{
    store(acme());
    {
        CompanyInfoDialog d;
        EXPECT_EQ(d.field_text("company_name"), "Acme Thermografie");
        EXPECT_EQ(d.field_text("company_address"), "1 Main St\nSpringfield");
        EXPECT_EQ(d.field_text("creator_name"), QString::fromUtf8("Jürgen Ölmann"));
        EXPECT_EQ(d.job_type(), "Routine Inspection");
        EXPECT_EQ(d.logo_status(), "Report logo: using built-in logo");
        EXPECT_EQ(d.overlay_status(), "Overlay logo: using report logo");
        EXPECT_EQ(d.signature_status(), "Signature: not set (optional)");
    }
    // Replaces the valid store with text that does not parse. The dialog must still open, with
    // empty text and the job type "Insurance", rather than fail or show the earlier details.
    kvr::test::write_file(kvr::report::branding_file(), "{ not json");
    CompanyInfoDialog broken;
    EXPECT_EQ(broken.field_text("company_name"), "");
    EXPECT_EQ(broken.job_type(), "Insurance");
}

TEST_F(CompanyInfoTest, SaveWritesTrimmedValuesAndTheJobTypeThenCloses)
{
    CompanyInfoDialog d;
    // Surrounding blanks and line breaks are both trimmed on save: "  Volt & Co  " is stored as
    // "Volt & Co", and the inner spaces stay.
    d.set_field_text("company_name", "  Volt & Co  ");
    d.set_field_text("company_about", "\nWe scan.\n");
    d.findChild<QComboBox*>("job_type")->setCurrentText("Annual Inspection");
    auto seen = answer_next_box("OK");
    ASSERT_TRUE(d.save());
    EXPECT_EQ(seen->text, "Saved. It will be used on every report you build.");
    EXPECT_EQ(d.result(), QDialog::Accepted);
    const auto b = kvr::report::load_branding();
    EXPECT_EQ(b.company_name, "Volt & Co");
    EXPECT_EQ(b.company_about, "We scan.");
    EXPECT_EQ(b.job_type, "Annual Inspection");
}

TEST_F(CompanyInfoTest, SaveIsRefusedWhileABuildReadsTheStore)
{
    store(acme());
    CompanyInfoDialog d;
    d.set_field_text("company_name", "Changed");
    {
        // The store counts as in use only while this object lives. Within the block both ways in
        // are refused: save() on a dialog already open, and open_company_info() for a new one.
        kvr::app::BrandingInUse build;
        auto seen = answer_next_box("OK");
        EXPECT_FALSE(d.save());
        EXPECT_EQ(seen->text, QString::fromUtf8("Could not save — check folder permissions."));
        auto refused = answer_next_box("OK");
        EXPECT_FALSE(kvr::app::open_company_info(nullptr));
        EXPECT_THAT(refused->text.toStdString(), HasSubstr("report is building"));
    }
    // Read back after the block ends, to show that the refused save left the old name and was not
    // merely delayed.
    EXPECT_EQ(kvr::report::load_branding().company_name, "Acme Thermografie");
}

TEST_F(CompanyInfoTest, EditedFormAsksBeforeCancelAndDontSaveKeepsTheStore)
{
    store(acme());
    CompanyInfoDialog d;
    d.show();
    // Trailing blanks are trimmed on save, so they are no change.
    d.set_field_text("company_name", "Acme Thermografie   ");
    // No answer is set up here because no question is expected; the dialog has to close straight
    // away.
    d.reject();
    EXPECT_FALSE(d.isVisible());

    CompanyInfoDialog edited;
    edited.show();
    edited.set_field_text("company_phone", "555");
    auto seen = answer_next_box("Don't save");
    edited.reject();
    EXPECT_TRUE(seen->shown);
    EXPECT_THAT(seen->text.toStdString(), HasSubstr("your company info"));
    EXPECT_EQ(kvr::report::load_branding(), acme());
}

TEST_F(CompanyInfoTest, UploadStoresAtOnceAndAnUnreadableImageKeepsTheEarlierLogo)
{
    // The picture is 1200 pixels wide, but the stored copy is checked against LOGO_MAX_WIDTH, so
    // the width on disk follows the limit and not the upload.
    write_png(m_tmp / "logo.png", 1200, 300, Qt::red);
    // The name ends in .png while the content is text, so the refusal has to come from reading the
    // data and not from the extension.
    kvr::test::write_file(m_tmp / "notes.png", "this is text, not a picture");

    CompanyInfoDialog d;
    d.show();
    m_pick = q(m_tmp / "logo.png");
    auto ok = answer_next_box("OK");
    d.upload_logo();
    EXPECT_EQ(ok->text, "Logo saved.");
    EXPECT_EQ(d.logo_status(), QString::fromUtf8("Report logo: uploaded ✓"));
    // Kept as raw bytes, so the later comparisons would notice even a rewrite of the same picture
    // with different encoding.
    const std::string first = kvr::test::read_file(kvr::report::branding_logo());
    EXPECT_EQ(QImage(q(kvr::report::branding_logo())).width(), kvr::report::LOGO_MAX_WIDTH);

    m_pick = q(m_tmp / "notes.png");
    auto bad = answer_next_box("OK");
    d.upload_logo();
    EXPECT_EQ(bad->text, "Could not read that image. Try a PNG or JPG.");
    EXPECT_EQ(kvr::test::read_file(kvr::report::branding_logo()), first);

    // m_pick still points at notes.png, so the signature upload gets the same unreadable file and
    // must report it in its own words.
    auto sig_bad = answer_next_box("OK");
    d.upload_signature();
    EXPECT_EQ(sig_bad->text, "Could not save the signature image.");
    EXPECT_EQ(d.signature_status(), "Signature: not set (optional)");
    EXPECT_EQ(m_titles, (QStringList{"Choose a logo image", "Choose a logo image",
                                     "Choose a signature image"}));

    // Images are not part of the unsaved state: Cancel closes without asking
    // and keeps the upload.
    d.reject();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(kvr::test::read_file(kvr::report::branding_logo()), first);
}

TEST_F(CompanyInfoTest, ExportCarriesUnsavedEditsAndImportElsewhereRestoresThem)
{
    write_png(m_tmp / "logo.png", 40, 20, Qt::blue);
    {
        // With nothing stored, the proposed name falls back to "Company" and the document has no
        // logo key at all.
        CompanyInfoDialog plain;
        EXPECT_EQ(plain.proposed_export_name(), "Company - QIR company info.json");
        EXPECT_FALSE(plain.export_document().contains("logo_png_b64"));
    }
    // The logo and the details go into the store before the dialog is built, so the form starts
    // from them and the phone number is the one unsaved edit.
    ASSERT_TRUE(kvr::report::save_logo(m_tmp / "logo.png"));
    store(acme());

    CompanyInfoDialog source;
    source.set_field_text("company_phone", "+49 30 1234");  // not saved
    m_pick = q(m_tmp / "moved");                            // ".json" appended
    auto exported = answer_next_box("OK");
    source.export_info();
    EXPECT_THAT(exported->text.toStdString(), HasSubstr("Company info exported."));
    EXPECT_EQ(m_proposed, "Acme Thermografie - QIR company info.json");
    const std::string text = kvr::test::read_file(m_tmp / "moved.json");
    EXPECT_THAT(text, HasSubstr("\"creator_name\": \"Jürgen Ölmann\""));  // literal UTF-8
    EXPECT_THAT(text, HasSubstr("\"_type\": \"KVR company info\""));
    // The job type is left out of the export, which is why the importing form keeps its own choice
    // further down.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("job_type")));

    // The other computer: nothing stored yet.
    std::error_code ec;
    fs::remove(kvr::report::branding_file(), ec);
    fs::remove(kvr::report::branding_logo(), ec);
    CompanyInfoDialog target;
    // Differs from both the "Insurance" default and the "Routine Inspection" of the exporting
    // side, so the later check can tell a kept value from a reset or an imported one.
    target.findChild<QComboBox*>("job_type")->setCurrentText("Annual Inspection");
    m_pick = q(m_tmp / "moved.json");
    auto imported = answer_next_box("OK");
    target.import_info();
    EXPECT_EQ(imported->text,
              "Company info loaded into the form. Review it, then click Save to keep it.");
    EXPECT_EQ(target.field_text("company_phone"), "+49 30 1234");
    EXPECT_EQ(target.field_text("company_address"), "1 Main St\nSpringfield");
    EXPECT_EQ(target.job_type(), "Annual Inspection");
    EXPECT_EQ(target.logo_status(), QString::fromUtf8("Report logo: uploaded ✓"));
    // The logo is in the store right after the import, at its original 40 by 20 size, although the
    // text still waits for Save.
    EXPECT_EQ(QImage(q(kvr::report::branding_logo())).size(), QSize(40, 20));
    // Text reaches the store only on Save.
    EXPECT_FALSE(fs::exists(kvr::report::branding_file()));

    // While a build reads the store the logo cannot be replaced: the form
    // still fills, and the message says the logo was left out.
    fs::remove(kvr::report::branding_logo(), ec);
    CompanyInfoDialog during_build;
    {
        kvr::app::BrandingInUse build;
        auto warned = answer_next_box("OK");
        during_build.import_info();
        EXPECT_EQ(warned->title, "Import");
        EXPECT_THAT(warned->text.toStdString(), HasSubstr("but its logo was not imported"));
        EXPECT_THAT(warned->text.toStdString(), HasSubstr("A report is building right now"));
    }
    EXPECT_EQ(during_build.field_text("company_phone"), "+49 30 1234");
    EXPECT_FALSE(fs::exists(kvr::report::branding_logo()));
}

TEST_F(CompanyInfoTest, ImportOfAPlainBrandingFileEmptiesFieldsItLacks)
{
    store(acme());
    // The fields sit at the top level here, without the company_info wrapper that other files in
    // these tests use, and one value is null.
    kvr::test::write_file(m_tmp / "branding.json", R"({"company_name": "Solo", "creator_cert": null})");
    CompanyInfoDialog d;
    m_pick = q(m_tmp / "branding.json");
    auto seen = answer_next_box("OK");
    d.import_info();
    EXPECT_EQ(seen->title, "Import");
    EXPECT_EQ(d.field_text("company_name"), "Solo");
    // The first three keys are missing from the file and creator_cert is null. All four have text
    // in the store, so an empty field shows that import replaces the whole form instead of merging
    // into it.
    for (const char* key : {"company_address", "company_email", "creator_name", "creator_cert"})
        EXPECT_EQ(d.field_text(key), "") << key;
    EXPECT_EQ(d.job_type(), "Routine Inspection");
}

TEST_F(CompanyInfoTest, BadImportFilesWarnAndLeaveFormAndLogoUntouched)
{
    write_png(m_tmp / "logo.png", 30, 30, Qt::green);
    ASSERT_TRUE(kvr::report::save_logo(m_tmp / "logo.png"));
    store(acme());
    const std::string logo_before = kvr::test::read_file(kvr::report::branding_logo());
    const QString not_ours = "That file doesn't look like exported company info.";
    struct Case {
        const char* name;
        std::string content;
        // Compared as a prefix, so any detail that follows the fixed wording can vary.
        std::string expected;  // start of the warning
    };
    // Two kinds of refusal: content that does not parse or has a field of the wrong type is
    // reported as unreadable, while valid JSON without a usable known field is reported as not
    // being company info. In the number case company_name is valid, yet the form must keep "Acme
    // Thermografie", so one bad field rejects the whole file.
    const Case cases[] = {
        {"not json", "company_name = X", "Could not read that file:\n"},
        {"truncated", R"({"company_info": {"company_name": "X")", "Could not read that file:\n"},
        {"array", R"([{"company_name": "X"}])", not_ours.toStdString()},
        {"no known key", R"({"company_info": {"name": "X"}})", not_ours.toStdString()},
        {"info not object", R"({"company_info": "X"})", not_ours.toStdString()},
        {"number field", R"({"company_name": "X", "company_phone": 5551234})",
         "Could not read that file:\n\"company_phone\" is a number, not text."},
        {"list field", R"({"company_info": {"company_name": ["X"]}})",
         "Could not read that file:\n\"company_name\" is a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvr::test::write_file(m_tmp / "in.json", c.content);
        // A new dialog for each case starts again from the stored details, so one case cannot hide
        // the effect of another.
        CompanyInfoDialog d;
        m_pick = q(m_tmp / "in.json");
        auto seen = answer_next_box("OK");
        d.import_info();
        EXPECT_EQ(seen->title, "Import");
        EXPECT_THAT(seen->text.toStdString(), ::testing::StartsWith(c.expected));
        EXPECT_EQ(d.field_text("company_name"), "Acme Thermografie");
        EXPECT_EQ(d.field_text("creator_cert"), "L2-4411");
        EXPECT_EQ(kvr::test::read_file(kvr::report::branding_logo()), logo_before);
    }
}

// A logo that cannot be read costs the logo only, in the dialog as in a
// build: the fields arrive and the user is told the logo was left out.
TEST_F(CompanyInfoTest, UnreadableLogoImportsTheFieldsAndKeepsTheEarlierLogo)
{
    write_png(m_tmp / "logo.png", 30, 30, Qt::green);
    ASSERT_TRUE(kvr::report::save_logo(m_tmp / "logo.png"));
    const std::string logo_before = kvr::test::read_file(kvr::report::branding_logo());
    // The logo text is pasted into the JSON as it stands. String cases therefore carry their own
    // quotes, and the wrong type case is a bare number.
    const struct {
        const char* name;
        const char* logo;
    } cases[] = {
        {"not base64", R"("%%%not base64%%%")"},
        {"not an image", R"("aGVsbG8gd29ybGQ=")"},
        {"empty", R"("")"},
        {"wrong type", "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the wrong type case this ends in "logo_png_b64": 12} after a valid company_info
        // object, so the logo is the only thing at fault in the document.
        const std::string content =
            std::string(R"({"_type": "KVR company info", "company_info": {"company_name": "New Co"}, )") +
            R"("logo_png_b64": )" + c.logo + "}";
        kvr::test::write_file(m_tmp / "in.json", content);
        CompanyInfoDialog d;
        m_pick = q(m_tmp / "in.json");
        auto seen = answer_next_box("OK");
        d.import_info();
        EXPECT_EQ(seen->title, "Import");
        EXPECT_EQ(seen->text,
                  "Company info loaded into the form, but its logo was not imported; your earlier "
                  "logo is kept.\n\nThe logo in it is not an image that can be read.\n\nReview the "
                  "form, then click Save to keep it.");
        EXPECT_EQ(d.field_text("company_name"), "New Co");
        EXPECT_EQ(kvr::test::read_file(kvr::report::branding_logo()), logo_before);

        // The same content goes through the parser directly, to hold it to the same rule as the
        // dialog: the name arrives, the logo stays unset, and the reason is given in logo_problem
        // instead of the parse failing.
        const auto built = kvr::report::parse_company_info(content, "in.json", m_tmp.path());
        EXPECT_EQ(built.branding.company_name, "New Co");
        EXPECT_FALSE(built.logo);
        EXPECT_EQ(built.logo_problem, "its logo is not a readable picture");
    }
}

TEST_F(CompanyInfoTest, EnterPressesSaveOnly)
{
    CompanyInfoDialog d;
    int defaults = 0;
    // findChildren searches nested widgets too, so a default button inside a group would also be
    // found. The count then rules out both a second default and none at all.
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->isDefault()) {
            ++defaults;
            EXPECT_EQ(b->text(), "Save");
        }
    EXPECT_EQ(defaults, 1);
}

}  // namespace
