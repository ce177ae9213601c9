#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include "app/app_gui.h"
#include "app/app_settings.h"
#include "app/feedback_sender.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

// The feedback form: a suggestion, request or crash report to the maker,
// with up to five files. When the site cannot be reached the message stays
// in the window and can be copied as an e-mail text. GUI thread only.
namespace kvr::app {

class FeedbackDialog : public GuardedDialog {
    Q_OBJECT
public:
    // The file chooser behind "Attach files…"; tests replace it. Empty on
    // cancel.
    using FilesChooser = std::function<QStringList(QWidget*, const QString& title,
                                                   const QString& filter)>;
    static FilesChooser& files_chooser();

    explicit FeedbackDialog(QWidget* parent = nullptr);

    void set_subject(const QString& text);
    void set_message(const QString& text);
    void set_reply(const QString& text);
    QString subject() const;
    QString message() const;
    QString reply() const;

    // Adds one file by the attaching rules (five at most, no duplicates, at
    // most MAX_BYTES each); false when it was refused (the user was told).
    bool add_attachment(const QString& path);
    void attach_files();
    void remove_selected();
    QStringList attachments() const { return m_paths; }
    QListWidget* attachment_list() const { return m_list; }

    // Starts sending; the window stays responsive but its controls are
    // disabled and it cannot be closed until the outcome is known.
    void send();
    bool sending() const { return m_sending; }

    // The e-mail text "Copy message" puts on the clipboard.
    QString copy_text() const;

public slots:
    void reject() override;

signals:
    // After the outcome was shown: sent (the dialog then closes as
    // accepted) or kept in the window.
    void send_finished(bool sent);

private:
    struct Outgoing;
    void post_plain();
    void finish(bool sent, bool with_files);
    void set_busy(bool busy);
    FeedbackMessage current() const;
    QVariant snapshot() const;

    AppSettings m_settings;
    QLineEdit* m_subject = nullptr;
    QLineEdit* m_reply = nullptr;
    QPlainTextEdit* m_message = nullptr;
    QListWidget* m_list = nullptr;
    QPushButton* m_send = nullptr;
    QStringList m_paths;
    bool m_sending = false;
    std::shared_ptr<Outgoing> m_out;
};

// Opens the dialog, themed and modal.
void open_feedback(QWidget* parent);
// The crash handler's form: crash subject and message, with the log attached
// when it is within the attachment limit.
void open_crash_feedback(QWidget* parent, const QString& log_path);

}  // namespace kvr::app
