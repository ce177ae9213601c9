#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Posting a feedback message, with up to five files, to the product web
// site's form endpoint. No widgets here; the dialog lives in
// feedback_dialog.h. GUI thread only (the post runs on the caller's event
// loop without blocking it).
namespace kvr::app {

inline constexpr int MAX_FILES = 5;
inline constexpr qint64 MAX_BYTES = 8388608;  // per attachment

// Where messages go. A release names them at configure time
// (KVR_FEEDBACK_URL, KVR_FEEDBACK_EMAIL); tests point `endpoint` at a local
// server. Nothing read at run time (environment, settings) changes it.
struct FeedbackConfig {
    QUrl endpoint;
    // The maker's address: the form's reply address when the user gives
    // none, and the recipient of the copied e-mail text.
    QString contact;
    // Abort after this long without any bytes moving either way.
    int inactivity_ms = 20000;
};
FeedbackConfig& feedback_config();

// https anywhere, plain http only to 127.0.0.1 (a local test server): a
// message is never sent in the clear over a network.
bool endpoint_allowed(const QUrl& url);

// "KVRSuite/<version>".
QByteArray feedback_user_agent();
// One line naming the operating system and its version.
QString feedback_system_line();

struct FeedbackMessage {
    QString subject;  // trimmed; empty gives the default subject
    QString message;  // trimmed
    QString reply;    // trimmed; may be empty
};
inline const QString DEFAULT_SUBJECT = QStringLiteral("KVR Suite — User Request");

// The message, a blank line, "---", then "From: …", "App version: v…" and
// "System: …".
QString feedback_full_text(const FeedbackMessage& m, const QString& system_line);
// The form fields in their fixed order: form-name, bot-field, name, email,
// message.
std::vector<std::pair<QString, QString>> feedback_fields(const FeedbackMessage& m,
                                                         const QString& contact,
                                                         const QString& system_line);

struct FeedbackFile {
    QString name;  // file name only
    QByteArray bytes;
    // When set, the bytes are read from this file straight into the body
    // (one copy of a large attachment instead of two).
    QString path;
};

// "----KVRFormBoundary" and 32 random lower-case hexadecimal digits.
QByteArray new_boundary();
// A file name as it may stand between the quotation marks of a
// Content-Disposition header: quotation marks and line breaks
// percent-encoded, so a name can never end the header or start a part.
QByteArray form_quoted_name(const QString& name);
// The multipart/form-data body: the fields, then each file as
// "attachment1"…, then the closing boundary and CR LF. Empty when a file
// given by path cannot be read (or holds more than MAX_BYTES) by now.
QByteArray multipart_body(const std::vector<std::pair<QString, QString>>& fields,
                          const std::vector<FeedbackFile>& files, const QByteArray& boundary);
// application/x-www-form-urlencoded.
QByteArray urlencoded_body(const std::vector<std::pair<QString, QString>>& fields);

// One POST. finished(sent) comes once: sent is true for a status of 200 to
// 399; an error status, a network failure, a refused endpoint or the
// inactivity limit give false. Deleting the object aborts the post.
class FeedbackPost : public QObject {
    Q_OBJECT
public:
    FeedbackPost(QByteArray body, QByteArray content_type, QObject* parent = nullptr);
    ~FeedbackPost() override;
    void start();
    // What went wrong, for logs and tests; empty when sent.
    QString error() const { return m_error; }

signals:
    void finished(bool sent);

private:
    void done(bool sent, const QString& error);

    QByteArray m_body;
    QByteArray m_content_type;
    QNetworkAccessManager* m_net = nullptr;
    QNetworkReply* m_reply = nullptr;
    QString m_error;
    bool m_done = false;
};

}  // namespace kvr::app
