/*
 * Shows the feedback form and carries one message from the text fields to the web endpoint and
 * back to a result box. send() freezes the form into an Outgoing, checks the attachments again and
 * posts them as multipart; without files, or when the user agrees to drop them after a failure,
 * post_plain() sends the text alone. finish() shows the outcome of a plain post or of a successful
 * multipart one. Sending is asynchronous, so m_sending blocks a second send and closing until the
 * post reports back. The path list and the visible list are changed together, row for row.
 */
#include "app/feedback_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kvr::app {

// One send attempt, frozen when Send is pressed. The post callbacks and m_out share it, so a retry
// without files sends the same text as the first try. The post pointer does not own: the dialog is
// the parent of the post, and the callbacks clear the pointer.
struct FeedbackDialog::Outgoing {
    FeedbackMessage message;
    std::vector<FeedbackFile> files;
    QStringList notes;  // files left out at send time, and why
    FeedbackPost* post = nullptr;
};

// Hands out a reference to a static, so an assignment through it replaces the chooser for all
// later dialogs in the process.
FeedbackDialog::FilesChooser& FeedbackDialog::files_chooser()
{
    static FilesChooser chooser = [](QWidget* parent, const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileNames(parent, title, QString(), filter);
    };
    return chooser;
}

FeedbackDialog::FeedbackDialog(QWidget* parent) : GuardedDialog(parent)
{
    setWindowTitle(QStringLiteral("Send Feedback / User Request"));
    setMinimumWidth(490);
    auto* root = new QVBoxLayout(this);
    root->addWidget(new QLabel(QStringLiteral("Send a suggestion or request to Quillfen Infrared.\n"
                                              "This sends your message directly from the app.")));
    root->addWidget(new QLabel(QStringLiteral("Subject:")));
    m_subject = new QLineEdit(DEFAULT_SUBJECT);
    m_subject->setObjectName(QStringLiteral("subject"));
    root->addWidget(m_subject);
    root->addWidget(new QLabel(QStringLiteral("Your email (optional — so we can reply):")));
    // Prefilled with the address that finish() stored after the last successful send that had one.
    m_reply = new QLineEdit(m_settings.get_string(QStringLiteral("feedback/reply_email")));
    m_reply->setObjectName(QStringLiteral("reply"));
    m_reply->setPlaceholderText(QStringLiteral("you@example.com"));
    root->addWidget(m_reply);
    root->addWidget(new QLabel(QStringLiteral("Message:")));
    m_message = new QPlainTextEdit;
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setPlaceholderText(QStringLiteral("Describe your suggestion or the problem…"));
    root->addWidget(m_message, 1);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Attachments:")));
    row->addStretch(1);
    auto* attach = new QPushButton(QStringLiteral("Attach files…"));
    auto* remove = new QPushButton(QStringLiteral("Remove"));
    row->addWidget(attach);
    row->addWidget(remove);
    root->addLayout(row);
    m_list = new QListWidget;
    m_list->setMaximumHeight(84);
    root->addWidget(m_list);

    // People should know what leaves their computer before they press Send.
    auto* privacy = new QLabel(QStringLiteral(
        "Sent with your message: your email if you give one, the app version, your system's "
        "name and version, and the files you attach. Nothing else leaves this computer."));
    privacy->setWordWrap(true);
    privacy->setObjectName(QStringLiteral("privacy"));
    privacy->setProperty("hint", true);
    root->addWidget(privacy);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    m_send = new QPushButton(QStringLiteral("Send"));
    buttons->addWidget(cancel);
    buttons->addWidget(m_send);
    root->addLayout(buttons);

    connect(attach, &QPushButton::clicked, this, &FeedbackDialog::attach_files);
    connect(remove, &QPushButton::clicked, this, &FeedbackDialog::remove_selected);
    connect(cancel, &QPushButton::clicked, this, &FeedbackDialog::reject);
    connect(m_send, &QPushButton::clicked, this, &FeedbackDialog::send);
    _dlg_defaults(this, m_send);
    // The guard gets a function rather than a value, so it can take the state whenever it needs
    // it. snapshot() reads m_message, so this has to follow the creation of the widgets.
    install_guard({[this] { return snapshot(); }, QStringLiteral("your unsent message"), {}, false});
}

void FeedbackDialog::set_subject(const QString& text) { m_subject->setText(text); }
void FeedbackDialog::set_message(const QString& text) { m_message->setPlainText(text); }
void FeedbackDialog::set_reply(const QString& text) { m_reply->setText(text); }
QString FeedbackDialog::subject() const { return m_subject->text(); }
QString FeedbackDialog::message() const { return m_message->toPlainText(); }
QString FeedbackDialog::reply() const { return m_reply->text(); }

QVariant FeedbackDialog::snapshot() const
{
    // Subject and reply address are left out: a change to just those does not alter the snapshot.
    // Trimming means that typed spaces or blank lines alone do not count as a message either.
    return QVariantList{m_message->toPlainText().trimmed(), m_paths};
}

FeedbackMessage FeedbackDialog::current() const
{
    FeedbackMessage m{m_subject->text().trimmed(), m_message->toPlainText().trimmed(),
                      m_reply->text().trimmed()};
    // A subject of nothing but spaces is empty after trimming and also becomes the default.
    if (m.subject.isEmpty())
        m.subject = DEFAULT_SUBJECT;
    return m;
}

bool FeedbackDialog::add_attachment(const QString& path)
{
    // Tested before anything else, so with five files attached even a duplicate brings up this
    // message.
    if (m_paths.size() >= MAX_FILES) {
        QMessageBox::information(this, QStringLiteral("Attachments"),
                                 QStringLiteral("You can attach up to %1 files per message.")
                                     .arg(MAX_FILES));
        return false;
    }
    const QFileInfo info(path);
    // Duplicates are found by comparing path strings as given. A duplicate, a folder or a missing
    // file is refused without a box.
    if (m_paths.contains(path) || !info.isFile())
        return false;
    // A file of exactly MAX_BYTES passes. The limit is shown in units of 1048576 bytes: 8388608 /
    // 1048576 = 8 MB.
    if (info.size() > MAX_BYTES) {
        QMessageBox::warning(this, QStringLiteral("Attachment too large"),
                             QStringLiteral("“") + info.fileName() + QStringLiteral("” is ") +
                                 QString::number(info.size() / 1048576) +
                                 QStringLiteral(" MB. Each attachment must be under ") +
                                 QString::number(MAX_BYTES / 1048576) + QStringLiteral(" MB."));
        return false;
    }
    // Both lists grow here in step, so row i of the widget is m_paths[i]; remove_selected()
    // depends on that.
    m_paths << path;
    m_list->addItem(info.fileName() + QStringLiteral("  (") + QString::number(info.size() / 1024) +
                    QStringLiteral(" KB)"));
    return true;
}

void FeedbackDialog::attach_files()
{
    // With three files attached and four picked, the first two fill the list if they are accepted,
    // the third brings up the limit message and the fourth is not looked at.
    const QStringList picked = files_chooser()(this, QStringLiteral("Attach files to your message"),
                                               QStringLiteral("All files (*.*)"));
    for (const QString& path : picked) {
        if (m_paths.size() >= MAX_FILES) {
            add_attachment(path);  // says why, once; the rest are ignored
            break;
        }
        add_attachment(path);
    }
}

void FeedbackDialog::remove_selected()
{
    const int row = m_list->currentRow();
    // A list can have a current row that is not selected, so the selection is checked too;
    // otherwise Remove could take out a file that is not highlighted.
    if (row < 0 || !m_list->currentItem() || !m_list->currentItem()->isSelected())
        return;
    // takeItem gives up ownership of the item, so it has to be deleted here. The same index then
    // goes from m_paths to keep both lists aligned.
    delete m_list->takeItem(row);
    m_paths.removeAt(row);
}

QString FeedbackDialog::copy_text() const
{
    // Built from the form as it stands now, not from the last Outgoing, so it also works before
    // anything was sent.
    const FeedbackMessage m = current();
    return QStringLiteral("To: ") + feedback_config().contact + QStringLiteral("\nSubject: ") +
           m.subject + QStringLiteral("\n\n") + feedback_full_text(m, feedback_system_line());
}

void FeedbackDialog::set_busy(bool busy)
{
    // Override cursors are stacked by Qt. Ignoring a repeated state keeps one restore for each
    // set; a second set without its restore would leave the wait cursor on.
    if (busy == m_sending)
        return;
    m_sending = busy;
    // The search is recursive and takes in the controls by type, Cancel included; labels keep
    // their normal look.
    for (QWidget* w : findChildren<QWidget*>())
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
            qobject_cast<QPushButton*>(w) || qobject_cast<QListWidget*>(w))
            w->setEnabled(!busy);
    if (busy)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QGuiApplication::restoreOverrideCursor();
}

void FeedbackDialog::reject()
{
    // Closing mid-send would drop the outcome (and the message) unseen.
    if (m_sending)
        return;
    GuardedDialog::reject();
}

void FeedbackDialog::send()
{
    if (m_sending)
        return;
    auto out = std::make_shared<Outgoing>();
    out->message = current();
    if (out->message.message.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Send Feedback"),
                             QStringLiteral("Please enter a message first."));
        return;
    }
    // The files are looked at again now: they may have changed since they
    // were attached. One that vanished is left out silently.
    for (const QString& path : m_paths) {
        if (static_cast<int>(out->files.size()) >= MAX_FILES)
            break;
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        if (info.size() > MAX_BYTES) {
            out->notes << info.fileName() + QStringLiteral(" (now larger than ") +
                              QString::number(MAX_BYTES / 1048576) + QStringLiteral(" MB)");
            continue;
        }
        QFile file(path);
        if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
            out->notes << info.fileName() + QStringLiteral(" (could not be read)");
            continue;
        }
        // The bytes stay empty and the path is passed on, so the content is read when the body is
        // built. Opening the file above just tests that it can be read.
        out->files.push_back({info.fileName(), {}, path});
    }
    // post_plain() and finish() take the message from m_out, so it must be set before either can
    // run.
    m_out = out;
    set_busy(true);
    // Also taken when files were attached but none passed the checks; the reasons in `notes` are
    // still shown after a successful send.
    if (out->files.empty()) {
        post_plain();
        return;
    }
    const QByteArray boundary = new_boundary();
    auto fields = feedback_fields(out->message, feedback_config().contact, feedback_system_line());
    // A file that fails while it is read leaves the body empty; the post
    // then fails like any other and the message can still go without files.
    QByteArray body = multipart_body(fields, out->files, boundary);
    if (body.isEmpty())
        body = "-";
    out->post = new FeedbackPost(std::move(body), "multipart/form-data; boundary=" + boundary, this);
    connect(out->post, &FeedbackPost::finished, this, [this, out](bool sent) {
        // This runs inside a signal of the post, so the object may not be deleted on the spot;
        // deleteLater waits for the event loop.
        out->post->deleteLater();
        out->post = nullptr;
        if (sent) {
            finish(true, true);
            return;
        }
        // Gives back the normal cursor and the controls before the question appears;
        // set_busy(true) below takes them again if the plain post follows.
        set_busy(false);
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Couldn't send attachments"),
            QStringLiteral("Your message with attachments couldn't be sent (they may be too large "
                           "in total, or there's no connection).\n\nSend the message WITHOUT the "
                           "attachments?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer != QMessageBox::Yes) {
            // The user has already seen the failure in this question, so finish() and its box are
            // skipped. The form keeps its text and files.
            emit send_finished(false);
            return;
        }
        set_busy(true);
        post_plain();
    });
    out->post->start();
}

void FeedbackDialog::post_plain()
{
    auto out = m_out;
    // Uses the frozen message, so the first plain send and the retry after a failed multipart post
    // take the same path.
    auto fields = feedback_fields(out->message, feedback_config().contact, feedback_system_line());
    out->post = new FeedbackPost(urlencoded_body(fields), "application/x-www-form-urlencoded", this);
    connect(out->post, &FeedbackPost::finished, this, [this, out](bool sent) {
        out->post->deleteLater();
        out->post = nullptr;
        finish(sent, false);
    });
    out->post->start();
}

void FeedbackDialog::finish(bool sent, bool with_files)
{
    // Comes before the boxes, or they would appear under the wait cursor with the form still
    // disabled.
    set_busy(false);
    const auto out = m_out;
    if (sent) {
        // An empty address does not erase a remembered one, and a failed send stores nothing.
        if (!out->message.reply.isEmpty())
            m_settings.set(QStringLiteral("feedback/reply_email"), out->message.reply);
        QString text = QStringLiteral("Thanks — your message was sent to Quillfen Infrared.");
        if (with_files) {
            const int n = static_cast<int>(out->files.size());
            // One file gives "(1 attachment included.)", three give "(3 attachments included.)".
            text += QStringLiteral("\n\n(%1 attachment%2 included.)")
                        .arg(n)
                        .arg(n == 1 ? QString() : QStringLiteral("s"));
        }
        if (!out->notes.isEmpty())
            text += QStringLiteral("\n\nNot attached: ") + out->notes.join(QStringLiteral(", "));
        QMessageBox::information(this, QStringLiteral("Message sent"), text);
        // The text is still in the form, so without the bypass the guard could treat the message
        // just sent as unsent work.
        if (guard())
            guard()->set_bypass(true);
        // The dialog is accepted first, so a listener of send_finished(true) finds it already
        // closed.
        accept();
        emit send_finished(true);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Send Feedback"),
                    QStringLiteral("Your message couldn't be sent right now (no connection to the "
                                   "server)."),
                    QMessageBox::NoButton, this);
    box.setInformativeText(QStringLiteral("Your text is kept in the window — check your internet "
                                          "connection and press Send again, or copy the message."));
    QPushButton* copy = box.addButton(QStringLiteral("Copy message"), QMessageBox::ActionRole);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.exec();
    if (box.clickedButton() == copy)
        QGuiApplication::clipboard()->setText(copy_text());
    emit send_finished(false);
}

void open_feedback(QWidget* parent)
{
    FeedbackDialog dialog(parent);
    dialog.setStyleSheet(current_qss());
    dialog.exec();
}

void open_crash_feedback(QWidget* parent, const QString& log_path)
{
    FeedbackDialog dialog(parent);
    dialog.setStyleSheet(current_qss());
    dialog.set_subject(QStringLiteral("KVR Suite — crash report"));
    dialog.set_message(
        QStringLiteral("The app hit an unexpected error. What I was doing at the time:\n\n"));
    // Checked here first so that an oversized log is left out quietly; add_attachment would put up
    // a warning box before the form is even shown.
    const QFileInfo log(log_path);
    if (log.isFile() && log.size() <= MAX_BYTES)
        dialog.add_attachment(log_path);
    dialog.exec();
}

}  // namespace kvr::app
