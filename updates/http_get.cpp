/*
 * Performs one blocking HTTP GET and hands the body to a sink piece by piece. Signals of the reply
 * run inside a local event loop: headers are checked against the size limits, arriving data is
 * pumped to the sink, and a timer polls for cancellation. The flags stopped and cancelled are
 * shared by these handlers; whichever is set first ends the transfer and settles the outcome. Once
 * the loop ends, leftover bytes are pumped, and only then are errors, status and sizes judged,
 * with ok set last.
 */
#include "updates/http_get.h"

#include <memory>

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace kvr::updates::internal {

namespace {
// Used both as the largest single read and as the reply's buffer limit, 256 KiB.
constexpr qint64 CHUNK = 262144;
}

HttpOutcome http_get(const std::string& url, const Sink& sink, const HttpOptions& options)
{
    HttpOutcome out;
    // Release names have spaces ("KVR Suite 1.32.0.zip"): parsed tolerantly,
    // sent percent-encoded.
    const QUrl qurl(QString::fromStdString(url), QUrl::TolerantMode);
    if (!qurl.isValid() || (qurl.scheme() != QLatin1String("https") && qurl.scheme() != QLatin1String("http"))) {
        out.error = "The address " + url + " is not a web address.";
        return out;
    }

    QNetworkAccessManager manager;
    QNetworkRequest request(qurl);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QByteArray("KVRSuite/") + QByteArray(VERSION));
    // Qt expects milliseconds, so the default of 30 seconds becomes 30000.
    request.setTransferTimeout(options.timeout_s * 1000);
    // Never follow a redirect from HTTPS down to plain HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // With a bounded buffer Qt stops taking data from the socket while the sink is busy, so a
    // large body does not pile up in memory.
    reply->setReadBufferSize(CHUNK);

    std::int64_t content_length = 0;
    bool stopped = false;
    bool cancelled = false;
    // The first reason wins. The flag is set before abort() because aborting emits further signals
    // at once, and their handlers must already see that the transfer is over.
    const auto stop = [&](std::string message) {
        if (stopped || cancelled)
            return;
        stopped = true;
        out.error = std::move(message);
        reply->abort();
    };
    const auto limit_text = [](std::int64_t bytes) { return std::to_string(bytes) + " bytes"; };

    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Zero stands for an unknown length; the comparisons with the expected size and with the
        // received total are then skipped.
        content_length = length.isValid() ? length.toLongLong() : 0;
        if (content_length > options.max_bytes)
            stop("The server offers " + limit_text(content_length) + ", more than the " +
                 limit_text(options.max_bytes) + " allowed; nothing was downloaded.");
        else if (options.expected_size && content_length > 0 && content_length != *options.expected_size)
            stop("The server offers " + limit_text(content_length) + " where the update lists " +
                 limit_text(*options.expected_size) + "; nothing was downloaded.");
    });
    const auto pump = [&] {
        while (!stopped && !cancelled && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(CHUNK);
            if (chunk.isEmpty())
                break;
            // Counted and checked before the sink sees the piece: with a limit of 1000 and 900
            // bytes stored, a piece of 200 makes 1100 and is refused, leaving the sink at 900.
            out.received += chunk.size();
            if (out.received > options.max_bytes) {
                stop("The download grew past the " + limit_text(options.max_bytes) +
                     " allowed and was stopped.");
                return;
            }
            if (options.expected_size && out.received > *options.expected_size) {
                stop("The download grew past the " + limit_text(*options.expected_size) +
                     " the update lists and was stopped.");
                return;
            }
            std::string error;
            if (!sink(chunk.constData(), static_cast<std::size_t>(chunk.size()), error)) {
                stop(error);
                return;
            }
            if (options.on_progress)
                options.on_progress(out.received, content_length);
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, pump);

    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    poll.setInterval(50);
    // Polling on a timer lets a cancellation take effect within about 50 ms even while no data
    // arrives.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (options.cancelled && !cancelled && !stopped && options.cancelled()) {
            cancelled = true;
            reply->abort();
        }
    });
    poll.start();
    // A reply that has already finished will not emit finished again, so entering the loop then
    // would wait forever.
    if (!reply->isFinished())
        loop.exec();
    poll.stop();
    // Bytes may still be buffered when finished arrives. This last pump can itself call stop(), so
    // it has to come before the flags are examined.
    pump();

    if (cancelled) {
        out.cancelled = true;
        out.error = "cancelled";
        return out;
    }
    // The message was already stored by stop(); the reply's own error would only describe the
    // abort.
    if (stopped)
        return out;
    // Stays 0 when the reply carries no HTTP status, for example after a failed connection.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        // Qt reports a transfer time-out with the same code and text as an
        // abort by the user; only our own flag tells the two apart.
        if (reply->error() == QNetworkReply::OperationCanceledError)
            out.error = "The connection timed out: no data arrived for " +
                        std::to_string(options.timeout_s) + " seconds.";
        else if (status >= 400)
            out.error = "The server answered HTTP " + std::to_string(status) + " (" +
                        reply->errorString().toStdString() + ").";
        else
            out.error = reply->errorString().toStdString();
        return out;
    }
    // Only 200 promises the complete body: a 206 would bring just a part and is refused, although
    // Qt reports no error for it.
    if (status >= 400 || (status != 0 && status != 200)) {
        out.error = "The server answered HTTP " + std::to_string(status) + ".";
        return out;
    }
    if (content_length > 0 && out.received != content_length) {
        out.error = "The transfer ended early: " + limit_text(out.received) + " of " +
                    limit_text(content_length) + " arrived.";
        return out;
    }
    // Catches a short body when the server sent no Content-Length and the check above had nothing
    // to compare.
    if (options.expected_size && out.received != *options.expected_size) {
        out.error = "The transfer ended after " + limit_text(out.received) + " where the update lists " +
                    limit_text(*options.expected_size) + ".";
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace kvr::updates::internal
