/*
 * Checks how feedback is put together, sent, and kept when sending fails. The functions that build
 * the fields and request bodies are called directly; the other tests run FeedbackDialog, most of
 * them against FormServer, a small HTTP server on this machine that follows a script of answers.
 * Endpoint, contact and timeout come from the shared feedback_config(), so a test sets the
 * endpoint before it sends. A post needs the event loop, so tests wait for send_finished and
 * arrange the answers to message boxes before they start.
 */
#include "app/feedback_dialog.h"

#include <deque>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "base/version.h"
#include "gui_test_support.h"

namespace kvr::app {
namespace {

using kvr::test::answer_next_box;
using kvr::test::wait_until;
using ::testing::HasSubstr;

// A form endpoint on 127.0.0.1 that records each request and answers it as
// told, one way per request.
class FormServer : public QObject {
public:
    // Silent records the request but never replies, so the sender has to give up by itself. Close
    // drops the connection once the head has arrived, and such a request is not recorded.
    enum class Answer { Ok, ServerError, Silent, Close };
    struct Request {
        QByteArray head;
        QByteArray body;
        // Returns the value of the first header with this name, ignoring case, or nothing when
        // there is none. Splitting at the line feed leaves a carriage return on the line, which
        // trimmed() removes.
        QByteArray header(const QByteArray& name) const
        {
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith(name.toLower() + ':'))
                    return line.mid(name.size() + 1).trimmed();
            return {};
        }
    };

    explicit FormServer(std::deque<Answer> answers) : m_answers(std::move(answers))
    {
        // Port 0 lets the system pick a free port, which url() then reads back, so tests cannot
        // collide on a fixed number.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                // The last answer stands for every later request (Qt
                // resends once over a connection closed before any reply).
                const Answer a = m_answers.empty() ? Answer::Ok : m_answers.front();
                // With {ServerError, Ok} the first connection gets a 500, and the second and any
                // later one a 200. The answer is settled when the connection is accepted, not when
                // its request is complete.
                if (m_answers.size() > 1)
                    m_answers.pop_front();
                // A request can arrive in several pieces, so the bytes read so far must outlive
                // one call of the handler. The lambda shares ownership of the buffer, which goes
                // away together with the connection.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, s, [this, s, a, buffer] {
                    *buffer += s->readAll();
                    // A blank line ends the head. Until it has arrived the handler returns and
                    // waits for more data.
                    const int end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    if (a == Answer::Close) {
                        s->abort();
                        return;
                    }
                    Request r{buffer->left(end), buffer->mid(end + 4)};
                    // The body may still be on its way, so nothing is recorded until it has the
                    // announced length. A missing Content-Length reads as 0, which lets a request
                    // without a body through.
                    if (r.body.size() < r.header("Content-Length").toLongLong())
                        return;
                    requests.push_back(r);
                    if (a == Answer::Silent)
                        return;
                    s->write(a == Answer::Ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 500 Oops\r\n");
                    // Closing after each reply makes the sender open a new connection for its next
                    // post. That is what lets one scripted answer per connection stand for one
                    // answer per request.
                    s->write("Content-Length: 0\r\nConnection: close\r\n\r\n");
                    // disconnectFromHost() sends what is still waiting to be written before it
                    // closes, whereas the abort() used for Close discards it.
                    s->disconnectFromHost();
                });
            }
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()));
    }

    // Complete requests only, in the order in which they were completed. A test can therefore take
    // an entry here as proof that the whole body arrived.
    std::vector<Request> requests;

private:
    QTcpServer m_server;
    std::deque<Answer> m_answers;
};

struct Part {
    // Keys are lower case, so look them up as "content-type".
    std::map<QByteArray, QByteArray> headers;
    QByteArray body;
};

// An independent reading of a multipart/form-data body.
std::vector<Part> parse_multipart(const QByteArray& body, const QByteArray& boundary)
{
    std::vector<Part> parts;
    const QByteArray delim = "--" + boundary;
    // The EXPECT checks do not stop the reading, so a body with wrong framing still yields the
    // parts that can be found.
    EXPECT_TRUE(body.startsWith(delim + "\r\n"));
    EXPECT_TRUE(body.endsWith("\r\n" + delim + "--\r\n"));
    // Skips the opening delimiter and its line break, so pos stands on the first header of the
    // first part.
    qsizetype pos = delim.size() + 2;
    while (true) {
        // The line break before a delimiter belongs to the delimiter. Searching for both together
        // keeps it out of the part, while a line break that is the content's own stays in.
        const qsizetype next = body.indexOf("\r\n" + delim, pos);
        if (next < 0)
            break;
        const QByteArray chunk = body.mid(pos, next - pos);
        const qsizetype split = chunk.indexOf("\r\n\r\n");
        Part p;
        for (const QByteArray& line : chunk.left(split).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            // Only the first colon splits the line, so a header name that turns up inside a value
            // stays part of that value.
            p.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
        }
        p.body = chunk.mid(split + 4);
        parts.push_back(p);
        // Moves past the line break and the delimiter. Two dashes there mark the end of the body;
        // otherwise the two characters are the line break before the next part.
        pos = next + 2 + delim.size();
        if (body.mid(pos, 2) == "--")
            break;
        pos += 2;
    }
    return parts;
}

// Fills the file with one repeated character. Opening it for writing empties an existing file, so
// a second call with the same name changes the size of a file that is already attached.
QString write_file(const QTemporaryDir& dir, const QString& name, qint64 size, char fill = 'x')
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, fill));
    return path;
}

class FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvr::test::reset_profile();
        // Copied before anything is changed, because feedback_config() hands out the one shared
        // object and TearDown restores it from this copy.
        m_saved = feedback_config();
        feedback_config().contact = QStringLiteral("reports@maker.test");
        // Kept short so that a server that never answers fails the send within a fraction of a
        // second.
        feedback_config().inactivity_ms = 400;
    }
    void TearDown() override { feedback_config() = m_saved; }

    // Sends and waits for the outcome; the boxes are answered by the caller.
    bool send_and_wait(FeedbackDialog& d)
    {
        // Stays empty until the signal arrives, which tells a send that is still running from one
        // that failed. The signal is connected before send() so that an early result is not
        // missed.
        std::optional<bool> outcome;
        auto c = QObject::connect(&d, &FeedbackDialog::send_finished,
                                  [&](bool sent) { outcome = sent; });
        d.send();
        wait_until([&] { return outcome.has_value(); }, 10000);
        // The lambda refers to the local outcome, and the dialog outlives this call. A second send
        // on the same dialog would otherwise write to a variable that no longer exists.
        QObject::disconnect(c);
        // A send that reports nothing within ten seconds counts as failed.
        return outcome.value_or(false);
    }

    FeedbackConfig m_saved;
    QTemporaryDir m_tmp;
};

TEST(FeedbackForm, FieldsAndFullText)
{
    struct Case {
        const char* reply;
        const char* email;
        const char* from;
    };
    // Without a reply address the email field falls back to the contact address, while the text
    // still says that none was provided.
    const Case cases[] = {{"me@site.test", "me@site.test", "From: me@site.test"},
                          {"", "reports@maker.test", "From: not provided"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const FeedbackMessage m{QStringLiteral("Idea"), QStringLiteral("Add a knob"),
                                QString::fromLatin1(c.reply)};
        const auto fields =
            feedback_fields(m, QStringLiteral("reports@maker.test"), QStringLiteral("Debian 12"));
        QStringList names;
        for (const auto& f : fields)
            names << f.first;
        // The order is checked along with the names, because the checks below pick the fields by
        // position.
        EXPECT_EQ(names, (QStringList{"form-name", "bot-field", "name", "email", "message"}));
        EXPECT_EQ(fields[0].second, QStringLiteral("contact"));
        EXPECT_EQ(fields[1].second, QString());
        EXPECT_EQ(fields[2].second, QStringLiteral("KVR Suite (in-app feedback)"));
        EXPECT_EQ(fields[3].second, QString::fromLatin1(c.email));
        EXPECT_EQ(fields[4].second, QStringLiteral("[Idea]\n\nAdd a knob\n\n---\n") +
                                        QString::fromLatin1(c.from) +
                                        QStringLiteral("\nApp version: v") +
                                        QString::fromLatin1(VERSION) +
                                        QStringLiteral("\nSystem: Debian 12"));
    }
    EXPECT_EQ(feedback_user_agent(), QByteArray("KVRSuite/") + VERSION);
}

TEST(FeedbackForm, BodiesReadBackByAnIndependentReader)
{
    const std::vector<std::pair<QString, QString>> fields{
        {QStringLiteral("name"), QStringLiteral("Ünïcode & more=1+1")},
        {QStringLiteral("message"), QStringLiteral("line 1\nline 2")}};

    const QByteArray form = urlencoded_body(fields);
    // QUrlQuery does not turn a plus sign into a space, so that is done by hand before decoding.
    // The real plus in "1+1" survives only because the body carries it percent-encoded.
    const QUrlQuery query(QString::fromLatin1(form).replace(QLatin1Char('+'), QLatin1Char(' ')));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded),
              QStringLiteral("Ünïcode & more=1+1"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded),
              QStringLiteral("line 1\nline 2"));

    const QByteArray boundary = new_boundary();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^----KVRFormBoundary[0-9a-f]{32}$"))
                    .match(QString::fromLatin1(boundary))
                    .hasMatch());
    // Two calls must give different boundaries, so a constant that happens to fit the pattern
    // would fail here.
    EXPECT_NE(boundary, new_boundary());
    // Bytes that look like structure, and a name that tries to end its header.
    const QByteArray binary("\r\n--not-it\r\n\0\xff", 14);
    const std::vector<FeedbackFile> files{
        {QStringLiteral("crash.log"), QByteArray("boom")},
        {QStringLiteral("a\"b\r\nContent-Type: text/html.PNG"), binary},
        {QStringLiteral("data.xyz"), QByteArray()}};
    const auto parts = parse_multipart(multipart_body(fields, files, boundary), boundary);
    // Two fields and three files make five parts. This is an ASSERT because the lines below index
    // into the list.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].headers.at("content-disposition"), "form-data; name=\"name\"");
    EXPECT_EQ(parts[0].body, QStringLiteral("Ünïcode & more=1+1").toUtf8());
    EXPECT_EQ(parts[1].body, "line 1\nline 2");
    EXPECT_EQ(parts[2].headers.at("content-disposition"),
              "form-data; name=\"attachment1\"; filename=\"crash.log\"");
    EXPECT_EQ(parts[2].headers.at("content-type"), "text/plain");
    EXPECT_EQ(parts[2].body, "boom");
    // Exactly two headers show that the line break in the file name did not start a header of its
    // own. The quote is sent as %22 and the line break as %0D%0A, so the name stays inside its
    // quotes.
    EXPECT_EQ(parts[3].headers.size(), 2u);
    EXPECT_EQ(parts[3].headers.at("content-disposition"),
              "form-data; name=\"attachment2\"; "
              "filename=\"a%22b%0D%0AContent-Type: text/html.PNG\"");
    // The type follows the extension whatever its case, so .PNG gives image/png. An unknown one
    // such as .xyz becomes application/octet-stream, even for an empty file.
    EXPECT_EQ(parts[3].headers.at("content-type"), "image/png");
    EXPECT_EQ(parts[3].body, binary);
    EXPECT_EQ(parts[4].headers.at("content-type"), "application/octet-stream");
    EXPECT_TRUE(parts[4].body.isEmpty());
}

TEST(FeedbackForm, MessagesGoOnlyOverTlsOrToThisMachine)
{
    // Plain http passes only for this machine itself; an address in a private network is refused
    // like any other. Another scheme is refused even for this machine, and so is https without a
    // host.
    const std::pair<const char*, bool> cases[] = {
        {"https://forms.example.com/", true}, {"http://127.0.0.1:8080/", true},
        {"http://example.com/", false},       {"http://10.0.0.1/", false},
        {"ftp://127.0.0.1/", false},          {"", false},
        {"https:///", false},
    };
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(endpoint_allowed(QUrl(QString::fromLatin1(url))), allowed);
    }
}

TEST_F(FeedbackTest, AttachingKeepsToTheLimits)
{
    FeedbackDialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Send Feedback / User Request"));
    EXPECT_EQ(d.subject(), QStringLiteral("KVR Suite — User Request"));
    // This is 9.5 MB, and the warning says 9 MB: sizes are shown rounded down. For the same reason
    // the 3000-byte files below are listed with 2 KB.
    const QString big = write_file(m_tmp, QStringLiteral("big.bin"), 9 * 1048576 + 524288);
    auto warn = answer_next_box(QStringLiteral("OK"));
    EXPECT_FALSE(d.add_attachment(big));
    EXPECT_EQ(warn->title, QStringLiteral("Attachment too large"));
    EXPECT_EQ(warn->text, QStringLiteral("“big.bin” is 9 MB. Each attachment must be under 8 MB."));

    QStringList six;
    for (int i = 1; i <= 6; ++i)
        six << write_file(m_tmp, QStringLiteral("f%1.txt").arg(i), 3000);
    // The chooser returns f1, f1, f2 and so on up to f6. The repeat uses up no place, so f1 to f5
    // fill the five places and f6 brings up the limit message.
    six.insert(1, six[0]);  // the same file twice is taken once
    FeedbackDialog::FilesChooser saved = FeedbackDialog::files_chooser();
    FeedbackDialog::files_chooser() = [&](QWidget*, const QString& title, const QString& filter) {
        EXPECT_EQ(title, QStringLiteral("Attach files to your message"));
        EXPECT_EQ(filter, QStringLiteral("All files (*.*)"));
        return six;
    };
    auto limit = answer_next_box(QStringLiteral("OK"));
    d.attach_files();
    // Put back at once, because the chooser is shared by all dialogs and the lambda refers to the
    // local list.
    FeedbackDialog::files_chooser() = saved;
    EXPECT_EQ(limit->title, QStringLiteral("Attachments"));
    EXPECT_EQ(limit->text, QStringLiteral("You can attach up to 5 files per message."));
    ASSERT_EQ(d.attachments().size(), 5);
    EXPECT_EQ(d.attachment_list()->item(0)->text(), QStringLiteral("f1.txt  (2 KB)"));

    d.remove_selected();  // nothing selected: nothing happens
    EXPECT_EQ(d.attachments().size(), 5);
    d.attachment_list()->setCurrentRow(1);
    d.remove_selected();
    EXPECT_EQ(d.attachments().size(), 4);
    // Row 1 in the list is f2, which is six[2] because the repeated f1 sits at index 1.
    EXPECT_FALSE(d.attachments().contains(six[2]));
}

TEST_F(FeedbackTest, AnEmptyMessageIsRefusedBeforeAnythingIsSent)
{
    FormServer server({});
    feedback_config().endpoint = server.url();
    FeedbackDialog d;
    // Blanks and line breaks alone count as no message.
    d.set_message(QStringLiteral("   \n "));
    auto warn = answer_next_box(QStringLiteral("OK"));
    d.send();
    EXPECT_EQ(warn->title, QStringLiteral("Send Feedback"));
    EXPECT_EQ(warn->text, QStringLiteral("Please enter a message first."));
    EXPECT_FALSE(d.sending());
    // Lets the event loop run once, so a connection opened by mistake has a chance to reach the
    // server before the check that nothing came.
    QCoreApplication::processEvents();
    EXPECT_TRUE(server.requests.empty());
}

TEST_F(FeedbackTest, TwoAttachmentsReachTheServerAsAMultipartForm)
{
    FormServer server({FormServer::Answer::Ok});
    feedback_config().endpoint = server.url();
    FeedbackDialog d;
    d.show();
    // The blanks around the reply and the message are there to be trimmed: both are expected
    // without them in the request.
    d.set_reply(QStringLiteral("  me@site.test "));
    d.set_message(QStringLiteral("  The scale bar is cut off.  "));
    // The two files differ in size and in fill character, so swapped or mixed contents would show
    // up below.
    const QString a = write_file(m_tmp, QStringLiteral("shot.png"), 2048, 'p');
    const QString b = write_file(m_tmp, QStringLiteral("notes.txt"), 10, 'n');
    ASSERT_TRUE(d.add_attachment(a));
    ASSERT_TRUE(d.add_attachment(b));
    auto thanks = answer_next_box(QStringLiteral("OK"));
    EXPECT_TRUE(send_and_wait(d));
    EXPECT_EQ(thanks->title, QStringLiteral("Message sent"));
    EXPECT_EQ(thanks->text, QStringLiteral("Thanks — your message was sent to Quillfen Infrared."
                                           "\n\n(2 attachments included.)"));
    EXPECT_EQ(d.result(), QDialog::Accepted);

    ASSERT_EQ(server.requests.size(), 1u);
    const auto& r = server.requests[0];
    EXPECT_TRUE(r.head.startsWith("POST / HTTP/1.1"));
    EXPECT_EQ(r.header("User-Agent"), QByteArray("KVRSuite/") + VERSION);
    const QByteArray type = r.header("Content-Type");
    ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=")) << type.toStdString();
    // The boundary is taken from the header, so the reading works only if header and body agree on
    // it.
    const auto parts = parse_multipart(r.body, type.mid(type.indexOf('=') + 1));
    // Five form fields come first and then the two files, so part 3 is the email, part 4 the
    // message and part 5 the first attachment.
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[3].body, "me@site.test");
    EXPECT_TRUE(parts[4].body.startsWith("[KVR Suite — User Request]\n\nThe scale bar is cut "
                                         "off.\n\n---\nFrom: me@site.test\n"));
    EXPECT_EQ(parts[5].headers.at("content-disposition"),
              "form-data; name=\"attachment1\"; filename=\"shot.png\"");
    EXPECT_EQ(parts[5].body, QByteArray(2048, 'p'));
    EXPECT_EQ(parts[6].body, QByteArray(10, 'n'));

    // Remembered for next time.
    FeedbackDialog next;
    EXPECT_EQ(next.reply(), QStringLiteral("me@site.test"));
}

TEST_F(FeedbackTest, WhenTheAttachmentsFailThePlainMessageGoesAlone)
{
    FormServer server({FormServer::Answer::ServerError, FormServer::Answer::Ok});
    feedback_config().endpoint = server.url();
    FeedbackDialog d;
    d.show();
    d.set_message(QStringLiteral("hello"));
    ASSERT_TRUE(d.add_attachment(write_file(m_tmp, QStringLiteral("a.txt"), 5)));
    // Declared out here so that it outlives the callback that sets it. It stays null if the
    // question never appears, which the ASSERT below catches before it is used.
    std::shared_ptr<kvr::test::BoxSeen> thanks;
    // The second answer is arranged only once the question is on screen. Arranged together, both
    // could go for the same first box.
    auto ask = answer_next_box(QStringLiteral("&Yes"), [&](QMessageBox*) {
        thanks = answer_next_box(QStringLiteral("OK"));
    });
    EXPECT_TRUE(send_and_wait(d));
    EXPECT_EQ(ask->title, QStringLiteral("Couldn't send attachments"));
    EXPECT_EQ(ask->default_button, QStringLiteral("&Yes"));
    ASSERT_TRUE(thanks);
    EXPECT_EQ(thanks->text, QStringLiteral("Thanks — your message was sent to Quillfen Infrared."));
    // The first post carried the attachment and got the 500. Answering Yes made a second one,
    // which uses the simple form encoding because no files are left to send.
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
    const QUrlQuery q(QString::fromUtf8(server.requests[1].body).replace(QLatin1Char('+'), QLatin1Char(' ')));
    EXPECT_EQ(q.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded),
              QStringLiteral("reports@maker.test"));
    EXPECT_THAT(q.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded).toStdString(),
                HasSubstr("From: not provided"));
    // No reply address typed: none remembered.
    EXPECT_TRUE(AppSettings().get_string(QStringLiteral("feedback/reply_email")).isEmpty());
}

// Every way a post can fail leaves the message in the window.
TEST_F(FeedbackTest, FailedPostsKeepTheMessage)
{
    struct Case {
        const char* name;
        std::optional<FormServer::Answer> answer;  // none: nothing listens
    };
    // All four are expected to end in the same message and the same buttons, even when the server
    // did reply with an error.
    const Case cases[] = {
        {"server error", FormServer::Answer::ServerError},
        {"no answer", FormServer::Answer::Silent},
        {"connection closed", FormServer::Answer::Close},
        {"offline", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that the offline case can destroy the server after its address has
        // been noted.
        auto server = std::make_unique<FormServer>(
            std::deque<FormServer::Answer>{c.answer.value_or(FormServer::Answer::Ok)});
        feedback_config().endpoint = server->url();
        if (!c.answer)
            server.reset();  // a port nobody listens on any more
        FeedbackDialog d;
        d.show();
        d.set_message(QStringLiteral("keep me"));
        auto box = answer_next_box(QStringLiteral("OK"), {}, 10000);
        EXPECT_FALSE(send_and_wait(d));
        EXPECT_EQ(box->title, QStringLiteral("Send Feedback"));
        EXPECT_EQ(box->text, QStringLiteral("Your message couldn't be sent right now (no "
                                            "connection to the server)."));
        QStringList buttons = box->buttons;
        // Sorted because Qt arranges the buttons of a message box differently from one platform to
        // another.
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList{"Copy message", "OK"}));
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.message(), QStringLiteral("keep me"));
        EXPECT_TRUE(d.findChild<QPushButton*>()->isEnabled());
    }
}

TEST_F(FeedbackTest, OfflineWithAttachmentsOffersTheCopyText)
{
    {
        // The server lives only inside this block. Its address stays in the configuration, so the
        // dialog posts to a port that has been closed.
        FormServer gone({});
        feedback_config().endpoint = gone.url();
    }
    FeedbackDialog d;
    d.show();
    d.set_subject(QStringLiteral("Crash on save"));
    d.set_reply(QStringLiteral("me@site.test"));
    d.set_message(QStringLiteral("It crashed."));
    ASSERT_TRUE(d.add_attachment(write_file(m_tmp, QStringLiteral("a.txt"), 5)));
    ASSERT_TRUE(d.add_attachment(write_file(m_tmp, QStringLiteral("b.txt"), 5)));
    // Emptied first, so that text left by something else cannot pass for the copied message.
    QGuiApplication::clipboard()->clear();
    std::shared_ptr<kvr::test::BoxSeen> failed;
    // Two boxes follow each other: the offer to send without the attachments, and the failure
    // report once that attempt fails too. The button Copy message belongs to the second.
    auto ask = answer_next_box(QStringLiteral("&Yes"), [&](QMessageBox*) {
        failed = answer_next_box(QStringLiteral("Copy message"));
    });
    EXPECT_FALSE(send_and_wait(d));
    EXPECT_TRUE(ask->shown);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->shown);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("To: reports@maker.test\nSubject: Crash on save\n\nIt crashed.\n\n---\n"
                             "From: me@site.test\nApp version: v") +
                  QString::fromLatin1(VERSION) + QStringLiteral("\nSystem: ") +
                  feedback_system_line());
    // A failed send keeps the attachments, so the next attempt brings up the same question again.
    EXPECT_EQ(d.attachments().size(), 2);

    // "No" to sending without them ends there, with nothing changed.
    auto no = answer_next_box(QStringLiteral("&No"));
    EXPECT_FALSE(send_and_wait(d));
    EXPECT_TRUE(no->shown);
    EXPECT_TRUE(d.isVisible());
}

TEST_F(FeedbackTest, TheWindowCannotBeClosedMidSend)
{
    FormServer server({FormServer::Answer::Silent});
    feedback_config().endpoint = server.url();
    // Longer than the usual 400 ms, so that the attempts to close the window happen while the post
    // is still waiting and not after it has given up.
    feedback_config().inactivity_ms = 1500;
    FeedbackDialog d;
    d.show();
    d.set_message(QStringLiteral("slow"));
    auto box = answer_next_box(QStringLiteral("OK"), {}, 10000);
    std::optional<bool> outcome;
    // Connected by hand, since send_and_wait returns only after the outcome and this test has to
    // act in between.
    QObject::connect(&d, &FeedbackDialog::send_finished, [&](bool sent) { outcome = sent; });
    d.send();
    // The server lists a request only when it has all of it, so from here on the dialog is
    // certainly waiting for the answer.
    ASSERT_TRUE(wait_until([&] { return !server.requests.empty(); }));
    EXPECT_TRUE(d.sending());
    EXPECT_FALSE(d.findChild<QPlainTextEdit*>()->isEnabled());
    // Both ways out are tried, the dialog's own cancel and closing the window, and neither may
    // take effect during a send.
    d.reject();
    d.close();
    EXPECT_TRUE(d.isVisible());
    ASSERT_TRUE(wait_until([&] { return outcome.has_value(); }, 10000));
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(d.findChild<QPlainTextEdit*>()->isEnabled());
    // Afterwards the unsent message is guarded as usual.
    auto discard = answer_next_box(QStringLiteral("Discard"));
    d.reject();
    EXPECT_EQ(discard->text, QStringLiteral("Discard your unsent message?"));
    EXPECT_FALSE(d.isVisible());
}

// Files are looked at again when sending: one that grew or cannot be read
// any more is left out and named.
TEST_F(FeedbackTest, FilesThatChangedSinceAttachingAreLeftOutWithANote)
{
    FormServer server({FormServer::Answer::Ok});
    feedback_config().endpoint = server.url();
    FeedbackDialog d;
    d.show();
    d.set_message(QStringLiteral("see files"));
    const QString keep = write_file(m_tmp, QStringLiteral("keep.txt"), 4);
    const QString grows = write_file(m_tmp, QStringLiteral("grows.bin"), 4);
    const QString turns = write_file(m_tmp, QStringLiteral("turns.txt"), 4);
    const QString gone = write_file(m_tmp, QStringLiteral("gone.txt"), 4);
    // All four are small and within the limit of five when they are attached, so whatever is left
    // out later is due to the changes made below.
    for (const QString& p : {keep, grows, turns, gone})
        ASSERT_TRUE(d.add_attachment(p));
    // One byte over the limit, written over the file that is already attached.
    write_file(m_tmp, QStringLiteral("grows.bin"), MAX_BYTES + 1);
    QFile::remove(turns);
    QDir().mkdir(turns);  // a folder now stands where the file was
    // A file that has vanished altogether is dropped without being named in the note, unlike the
    // folder above, which exists but cannot be read as a file.
    QFile::remove(gone);
    auto thanks = answer_next_box(QStringLiteral("OK"));
    EXPECT_TRUE(send_and_wait(d));
    EXPECT_THAT(thanks->text.toStdString(), HasSubstr("(1 attachment included.)"));
    EXPECT_THAT(thanks->text.toStdString(),
                HasSubstr("Not attached: grows.bin (now larger than 8 MB), turns.txt (could not "
                          "be read)"));
    EXPECT_THAT(thanks->text.toStdString(), ::testing::Not(HasSubstr("gone.txt")));
    ASSERT_EQ(server.requests.size(), 1u);
    const QByteArray type = server.requests[0].header("Content-Type");
    const auto parts = parse_multipart(server.requests[0].body, type.mid(type.indexOf('=') + 1));
    // Five form fields and one file: keep.txt is the only attachment that was sent, and it takes
    // the first place after the fields.
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_THAT(parts[5].headers.at("content-disposition").toStdString(),
                HasSubstr("filename=\"keep.txt\""));
}

}  // namespace
}  // namespace kvr::app
