/*
 * Answers HTTP requests with the replies a test has registered by path, and with a 404 for other
 * paths. The constructor starts the listening thread and blocks until that thread reports its
 * port, so url() works as soon as the object exists. The test's calls and answer() meet in one
 * shared State, whose lock guards the routes and the recorded User-Agent.
 */
#include "test_server.h"

#include <future>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace kvr::updates::testing {

struct TestServer::State {
    std::mutex lock;
    std::map<std::string, Reply> routes;
    std::string user_agent;
    // Written once by the constructor and read by url(); the server thread does not touch it, so
    // it stays outside the lock.
    quint16 port = 0;
};

class TestServer::Thread : public QThread {
public:
    explicit Thread(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::promise<quint16> ready;

protected:
    void run() override
    {
        // Created inside run() so that the server and its sockets belong to this thread and their
        // handlers run in its event loop.
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    // The head may arrive in several pieces, so bytes collect until the blank line
                    // that ends it.
                    const int end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    answer(socket, buffer->left(end));
                    buffer->clear();
                });
            }
        });
        ready.set_value(server.serverPort());
        exec();
    }

private:
    void answer(QTcpSocket* socket, const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        // "GET /a.zip HTTP/1.1" yields "/a.zip"; value() gives an empty path for a malformed line
        // instead of failing.
        const QByteArray path = lines.value(0).split(' ').value(1);
        Reply reply{404, "not found", Reply::Mode::Normal};
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            for (const QByteArray& line : lines)
                if (line.toLower().startsWith("user-agent:"))
                    m_state->user_agent = line.mid(11).trimmed().toStdString();
            const auto it = m_state->routes.find(path.toStdString());
            if (it != m_state->routes.end())
                reply = it->second;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nConnection: close\r\n";
        if (reply.mode != Reply::Mode::NoLength)
            out += "Content-Length: " + QByteArray::number(qsizetype(reply.body.size())) + "\r\n";
        out += "\r\n";
        // Content-Length still states the full size: a 9-byte body announces 9 but sends 4.
        const bool half = reply.mode == Reply::Mode::Stall || reply.mode == Reply::Mode::Truncate;
        out += QByteArray::fromStdString(half ? reply.body.substr(0, reply.body.size() / 2) : reply.body);
        socket->write(out);
        if (reply.mode != Reply::Mode::Stall) {
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
                // Closes only once the write buffer has drained, so the client gets all of the
                // intended bytes first.
                if (socket->bytesToWrite() == 0)
                    socket->disconnectFromHost();
            });
        }
    }

    std::shared_ptr<State> m_state;
};

TestServer::TestServer() : m_state(std::make_shared<State>()), m_thread(std::make_unique<Thread>(m_state))
{
    auto port = m_thread->ready.get_future();
    m_thread->start();
    m_state->port = port.get();
}

TestServer::~TestServer()
{
    m_thread->quit();
    // A QThread must not be destroyed while it is still running.
    m_thread->wait();
}

std::string TestServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_state->port) + path;
}

void TestServer::route(const std::string& path, Reply reply)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->routes[path] = std::move(reply);
}

std::string TestServer::last_user_agent() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->user_agent;
}

}  // namespace kvr::updates::testing
