/*
 * Tries to close a dialog that carries an unsaved-changes guard and checks what the guard asks,
 * what it does with the answer and whether the dialog stays open. Each test hands install_guard a
 * snapshot callback, then may change what that callback returns, and closes the dialog or calls
 * allow_reject directly. Where a box is expected, answer_next_box has to be armed before that
 * call, because the call returns only once the box is answered.
 */
#include "gui/guarded_dialog.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QTest>

#include "gui/widget_test_support.h"

namespace kvr::gui {
namespace {

using kvr::test::answer_next_box;

// One closing attempt and its outcome. expect_result is compared only when the dialog has closed,
// so the rows that stay open carry a 0 there that nothing reads.
struct GuardCase {
    const char* name;
    bool edit;            // change the text before closing
    bool can_save;
    const char* answer;   // button clicked in the guard's box, "" when none shows
    // 0 makes the commit report failure and leave the dialog open; 1 makes it accept the dialog
    // and return true.
    int commit_result;    // -1: no commit given (default: accept)
    bool close_button;    // the window's close button instead of Escape
    bool expect_open;
    int expect_result;    // QDialog::DialogCode after closing
    int expect_commits;
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, ClosingAskedOnlyWhenSomethingChanged)
{
    const GuardCase& c = GetParam();
    GuardedDialog dialog;
    auto* layout = new QHBoxLayout(&dialog);
    auto* edit = new QLineEdit(QStringLiteral("ACME"));
    layout->addWidget(edit);
    int commits = 0;
    _UnsavedGuard::Options options;
    // Trimmed, so blanks typed around the text do not count as a change.
    options.snapshot = [edit] { return QVariant(edit->text().trimmed()); };
    options.phrase = QStringLiteral("your company info");
    options.can_save = c.can_save;
    if (c.commit_result >= 0)
        options.commit = [&] {
            ++commits;
            if (c.commit_result)
                dialog.accept();
            return c.commit_result == 1;
        };
    // The state to compare with is taken here, so the field must already hold "ACME"; the later
    // change to "ACME Ltd" then counts as unsaved.
    dialog.install_guard(options);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    if (c.edit)
        edit->setText(QStringLiteral("ACME Ltd"));

    // Rows without an answer wait 300 ms instead of 5000. Should a box come up in one of them, no
    // button matches, so the answerer records a failure and rejects the box rather than leaving
    // the test hanging.
    auto seen = answer_next_box(QString::fromUtf8(c.answer), {}, *c.answer ? 5000 : 300);
    if (c.close_button)
        dialog.close();
    else
        QTest::keyClick(edit, Qt::Key_Escape);
    // When no box is expected the condition holds at once and the event loop is not run.
    kvr::test::wait_until([&] { return seen->shown || !*c.answer; }, 1000);

    EXPECT_EQ(seen->shown, *c.answer != '\0');
    EXPECT_EQ(dialog.isVisible(), c.expect_open);
    if (!c.expect_open) {
        EXPECT_EQ(dialog.result(), c.expect_result);
    }
    if (c.commit_result >= 0) {
        EXPECT_EQ(commits, c.expect_commits);
    }
    if (seen->shown) {
        EXPECT_EQ(seen->title, QStringLiteral("Unsaved changes"));
        if (c.can_save) {
            EXPECT_EQ(seen->text, QStringLiteral("You have unsaved changes to your company info."));
            EXPECT_EQ(seen->informative, QStringLiteral("Save them before closing?"));
            EXPECT_EQ(seen->default_button, QStringLiteral("Save"));
        } else {
            EXPECT_EQ(seen->text, QStringLiteral("Discard your company info?"));
            EXPECT_EQ(seen->default_button, QStringLiteral("Keep editing"));
        }
    }
    if (c.expect_open) {
        EXPECT_EQ(edit->text(), QStringLiteral("ACME Ltd"));  // edits kept
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardTest,
    ::testing::Values(
        GuardCase{"clean", false, true, "", 1, false, false, QDialog::Rejected, 0},
        GuardCase{"clean_close_button", false, true, "", 1, true, false, QDialog::Rejected, 0},
        GuardCase{"dont_save", true, true, "Don't save", 1, false, false, QDialog::Rejected, 0},
        GuardCase{"cancel_keeps_edits", true, true, "Cancel", 1, false, true, 0, 0},
        GuardCase{"save", true, true, "Save", 1, false, false, QDialog::Accepted, 1},
        GuardCase{"save_fails_stays_open", true, true, "Save", 0, false, true, 0, 1},
        GuardCase{"save_default_commit", true, true, "Save", -1, true, false, QDialog::Accepted, 0},
        GuardCase{"discard", true, false, "Discard", -1, false, false, QDialog::Rejected, 0},
        GuardCase{"keep_editing", true, false, "Keep editing", -1, true, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Guard, AsksAgainAfterAFailedSaveAndCountsThrowingSnapshotsAsClean)
{
    GuardedDialog dialog;
    bool throwing = false;
    int value = 1;
    _UnsavedGuard::Options options;
    // Captures by reference, so setting value or throwing below changes what the guard sees next.
    options.snapshot = [&] {
        if (throwing)
            throw std::runtime_error("widget gone");
        return QVariant(value);
    };
    options.commit = [] { return false; };
    _UnsavedGuard& guard = dialog.install_guard(options);
    value = 2;

    auto first = answer_next_box(QStringLiteral("Save"));
    EXPECT_FALSE(guard.allow_reject());
    EXPECT_TRUE(first->shown);
    EXPECT_FALSE(guard.bypass());  // cleared again: the next close asks once more
    EXPECT_TRUE(guard.is_dirty());

    // value is still 2, which counted as dirty a moment ago; the exception alone turns the answer
    // to clean, and closing is allowed without a box.
    throwing = true;
    EXPECT_FALSE(guard.is_dirty());
    EXPECT_TRUE(guard.allow_reject());
}

// A save that throws keeps the dialog open and says why, instead of the
// Save button seeming to do nothing.
TEST(Guard, ThrowingSaveIsShownAndKeepsTheEdits)
{
    GuardedDialog dialog;
    int value = 1;
    _UnsavedGuard::Options options;
    options.snapshot = [&] { return QVariant(value); };
    options.phrase = QStringLiteral("your company info");
    options.commit = []() -> bool { throw std::runtime_error("the disk is full"); };
    _UnsavedGuard& guard = dialog.install_guard(options);
    value = 2;

    std::shared_ptr<kvr::test::BoxSeen> error;
    // The answerer for the error box is armed while the question is up. Armed earlier, it would
    // find the question first and fail for want of an OK button.
    auto first = answer_next_box(QStringLiteral("Save"),
                                 [&](QMessageBox*) { error = answer_next_box(QStringLiteral("OK")); });
    EXPECT_FALSE(guard.allow_reject());
    ASSERT_TRUE(first->shown);
    // error stays null unless the question was shown, so the pointer is tested before its field.
    ASSERT_TRUE(error && error->shown);
    EXPECT_EQ(error->title, QStringLiteral("Could not save"));
    EXPECT_EQ(error->text, QStringLiteral("Your changes to your company info could not be saved: the disk is full\n\n"
                                          "They are still in the window; try saving again."));
    EXPECT_FALSE(guard.bypass());
    EXPECT_TRUE(guard.is_dirty());
}

}  // namespace
}  // namespace kvr::gui
