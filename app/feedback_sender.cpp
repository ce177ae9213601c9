/*
 * Turns a feedback message into an HTTP form post and reports the outcome once. feedback_fields()
 * produces the name and value pairs, which multipart_body() or urlencoded_body() encodes,
 * depending on whether files go along. A FeedbackPost takes the finished body with its matching
 * content type; the caller connects to finished and then calls start(). The address and timeout
 * come from the shared feedback_config(), read when the post starts.
 */
#include "app/feedback_sender.h"

#include <algorithm>

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>

#include "base/version.h"

#ifndef KVR_FEEDBACK_URL
#define KVR_FEEDBACK_URL ""
#endif
#ifndef KVR_FEEDBACK_EMAIL
#define KVR_FEEDBACK_EMAIL ""
#endif

namespace kvr::app {

// Built on first use and returned by reference, so a change made to it applies to posts started
// afterwards. The last value is the inactivity limit, 20 seconds.
FeedbackConfig& feedback_config()
{
    static FeedbackConfig config{QUrl(QString::fromUtf8(KVR_FEEDBACK_URL)),
                                 QString::fromUtf8(KVR_FEEDBACK_EMAIL), 20000};
    return config;
}

bool endpoint_allowed(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https"))
        return true;
    return scheme == QStringLiteral("http") && QHostAddress(url.host()) == QHostAddress::LocalHost;
}

QByteArray feedback_user_agent() { return QByteArray("KVRSuite/") + VERSION; }

QString feedback_system_line()
{
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() +
           QStringLiteral(" ") + QSysInfo::kernelVersion() + QStringLiteral(")");
}

QString feedback_full_text(const FeedbackMessage& m, const QString& system_line)
{
    return m.message + QStringLiteral("\n\n---\nFrom: ") +
           (m.reply.isEmpty() ? QStringLiteral("not provided") : m.reply) +
           QStringLiteral("\nApp version: v") + QString::fromLatin1(VERSION) +
           QStringLiteral("\nSystem: ") + system_line;
}

std::vector<std::pair<QString, QString>> feedback_fields(const FeedbackMessage& m,
                                                         const QString& contact,
                                                         const QString& system_line)
{
    // The form has no subject field, so the subject leads the message text in brackets: "Bug" with
    // "It hangs" starts as "[Bug]", a blank line, then "It hangs".
    const QString subject = m.subject.isEmpty() ? DEFAULT_SUBJECT : m.subject;
    return {
        {QStringLiteral("form-name"), QStringLiteral("contact")},
        {QStringLiteral("bot-field"), QString()},
        {QStringLiteral("name"), QStringLiteral("KVR Suite (in-app feedback)")},
        {QStringLiteral("email"), m.reply.isEmpty() ? contact : m.reply},
        {QStringLiteral("message"), QStringLiteral("[") + subject + QStringLiteral("]\n\n") +
                                        feedback_full_text(m, system_line)},
    };
}

// A boundary must not occur inside any part, and the contents are not searched for it. 32 digits
// of 4 bits give 128 random bits, which makes a clash negligible. The result is 51 characters
// long, within the 70 that multipart allows.
QByteArray new_boundary()
{
    static const char hex[] = "0123456789abcdef";
    QByteArray b("----KVRFormBoundary");
    auto* rng = QRandomGenerator::system();
    for (int i = 0; i < 32; ++i)
        b += hex[rng->bounded(16)];
    return b;
}

// Works on UTF-8 bytes. Bytes of multi-byte characters are all 0x80 or higher, so they cannot
// match the three cases and pass through unchanged. The name a"b.txt becomes a%22b.txt.
QByteArray form_quoted_name(const QString& name)
{
    QByteArray out;
    const QByteArray utf8 = name.toUtf8();
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
        case '"': out += "%22"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

QByteArray content_type_for(const QString& name)
{
    // A small fixed table: what the form's receiver needs is a plausible
    // type, and a fixed table keeps the body independent of the desktop's
    // MIME database.
    static const std::pair<const char*, const char*> table[] = {
        {"txt", "text/plain"},        {"log", "text/plain"},         {"csv", "text/csv"},
        {"json", "application/json"}, {"xml", "application/xml"},    {"pdf", "application/pdf"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"bmp", "image/bmp"},          {"tif", "image/tiff"},
        {"tiff", "image/tiff"},       {"zip", "application/zip"},    {"htm", "text/html"},
        {"html", "text/html"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    };
    // Only what follows the last dot counts, in lower case: "Report.PDF" is found as pdf, while
    // "data.tar.gz" looks up gz, which is not listed, and gets the general binary type.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        const QString ext = name.mid(dot + 1).toLower();
        for (const auto& [e, type] : table)
            if (ext == QLatin1String(e))
                return type;
    }
    return "application/octet-stream";
}

}  // namespace

QByteArray multipart_body(const std::vector<std::pair<QString, QString>>& fields,
                          const std::vector<FeedbackFile>& files, const QByteArray& boundary)
{
    // An estimate for reserve(), so that large attachments are not copied again as the body grows.
    // One UTF-16 unit needs at most 3 bytes in UTF-8, hence the factor; the constants leave room
    // for headers. A low estimate costs time, not correctness.
    qsizetype size = 256;
    for (const auto& f : files)
        size += (f.path.isEmpty() ? f.bytes.size() : QFileInfo(f.path).size()) +
                f.name.size() * 3 + 256;
    for (const auto& [k, v] : fields)
        size += k.size() + v.size() * 3 + 128;
    QByteArray body;
    body.reserve(size);
    const QByteArray dash = "--" + boundary + "\r\n";
    for (const auto& [key, value] : fields) {
        body += dash;
        body += "Content-Disposition: form-data; name=\"" + form_quoted_name(key) + "\"\r\n\r\n";
        body += value.toUtf8();
        body += "\r\n";
    }
    int n = 0;
    for (const auto& f : files) {
        body += dash;
        body += "Content-Disposition: form-data; name=\"attachment" + QByteArray::number(++n) +
                "\"; filename=\"" + form_quoted_name(f.name) + "\"\r\n";
        body += "Content-Type: " + content_type_for(f.name) + "\r\n\r\n";
        if (f.path.isEmpty()) {
            body += f.bytes;
        } else {
            QFile file(f.path);
            if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                return {};
            const qsizetype at = body.size();
            // One byte more than the limit is asked for at most, so a file that is too large shows
            // itself: got reaches 8388609 and the whole body is given up. For a smaller file, the
            // spare byte lets the loop meet the end of the file.
            const qint64 want = std::min<qint64>(file.size(), MAX_BYTES) + 1;
            body.resize(at + want);
            qint64 got = 0;
            // read() may deliver less than requested, so it is repeated until the end of the file
            // (0) or an error (negative), which discards the body.
            while (got < want) {
                const qint64 n = file.read(body.data() + at + got, want - got);
                if (n < 0)
                    return {};
                if (n == 0)
                    break;
                got += n;
            }
            if (got > MAX_BYTES)
                return {};
            // Cuts off the room that was not filled, so no stray bytes end up in the part.
            body.resize(at + got);
        }
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

QByteArray urlencoded_body(const std::vector<std::pair<QString, QString>>& fields)
{
    QByteArray body;
    const auto enc = [](const QString& s) {
        // Spaces are exempted from percent-encoding and then turned into plus signs. A plus sign
        // in the text has become %2B by then, so the two stay distinct: "a+b c" gives "a%2Bb+c".
        return s.toUtf8().toPercentEncoding(" ").replace(' ', '+');
    };
    for (const auto& [key, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += enc(key) + '=' + enc(value);
    }
    return body;
}

FeedbackPost::FeedbackPost(QByteArray body, QByteArray content_type, QObject* parent)
    : QObject(parent), m_body(std::move(body)), m_content_type(std::move(content_type))
{
}

FeedbackPost::~FeedbackPost()
{
    // Disconnected before abort(), because abort() emits finished and the handler would otherwise
    // run on an object that is being destroyed.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void FeedbackPost::start()
{
    const FeedbackConfig& config = feedback_config();
    if (!endpoint_allowed(config.endpoint)) {
        // Reported from the event loop like every other outcome.
        QTimer::singleShot(0, this, [this] {
            done(false, QStringLiteral("no usable feedback address is configured"));
        });
        return;
    }
    if (!m_net)
        m_net = new QNetworkAccessManager(this);
    QNetworkRequest request(config.endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, m_content_type);
    request.setHeader(QNetworkRequest::UserAgentHeader, feedback_user_agent());
    // Qt's transfer timeout restarts whenever bytes move: a slow upload of
    // large files goes on, a silent server is given up on.
    request.setTransferTimeout(config.inactivity_ms);
    // Redirects are followed, but not from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    m_reply = m_net->post(request, m_body);
    // m_reply is cleared first so that the destructor will not abort a reply that has already
    // ended. deleteLater() is needed because this runs inside the reply's own signal.
    connect(m_reply, &QNetworkReply::finished, this, [this] {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->deleteLater();
        // Without an HTTP response the attribute is missing and toInt() gives 0. A 404 is
        // therefore reported by its number, a failed connection by Qt's own error text.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() == QNetworkReply::NoError && status >= 200 && status <= 399)
            done(true, {});
        else if (status != 0)
            done(false, QStringLiteral("the server answered %1").arg(status));
        else
            done(false, reply->errorString());
    });
}

// The first outcome wins; later calls do nothing. The error is stored before the signal so that a
// listener can read error(), and the body is released first as it may hold several large files.
void FeedbackPost::done(bool sent, const QString& error)
{
    if (m_done)
        return;
    m_done = true;
    m_error = error;
    m_body.clear();
    emit finished(sent);
}

}  // namespace kvr::app
