#include "connection/protocol.h"
#include "server/picturehistory.h"
#include "server/picturerenderer.h"
#include "server/pictureserver.h"
#include "tests/support/serverclient.h"
#include "tests/support/testsupport.h"
#include "web/httprequest.h"
#include "web/webfrontend.h"
#include "web/webhistory.h"
#include "web/webviewer.h"

#include <QApplication>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <memory>

// The server's web side from the outside: HTTP requests read within bounds, bad ones answered
// with a 4xx and closed, and the WebSocket viewers held to the picture server's rules.
class tst_WebFrontEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void parseRequest_data();
    void parseRequest();
    void everyPrefixIsIncomplete();

    void badRequests_data();
    void badRequests();
    void slowRequestIsTimedOut();
    void connectionsPerAddressAreBounded();
    void pipelinedRequestsAreAnsweredInOrder();
    void allowAppliesToEveryConnection();
    void pictureSizes_data();
    void pictureSizes();
    void newImagesAreBoundedPerAddress();
    void metricsAreInTheTextFormat();

    void historyIsReadThroughItsInterface();
    void timelapseIsKeptUntilTheHistoryGrows();
    void cellAndApiAnswersAreJson();

    void viewerGetsTheSameBytesAsAWindow();
    void viewerSendingOtherThanHelloIsClosed_data();
    void viewerSendingOtherThanHelloIsClosed();
    void viewerThatDoesNotReadIsDropped();
    void viewersCountAgainstTheClientLimits_data();
    void viewersCountAgainstTheClientLimits();

private:
    // Sends bytes on a fresh connection from source and collects everything until the server
    // closes it (or five seconds pass, when the result lacks the close).
    QByteArray exchange(const QByteArray &bytes,
                        const QHostAddress &source = QHostAddress::LocalHost,
                        bool *closed = nullptr);
    std::unique_ptr<QWebSocket> openViewer();

    std::unique_ptr<PictureServer> m_server;
    std::unique_ptr<WebFrontEnd> m_web;
};

namespace {

// A kept past of three pictures: before any edit at 1000 ms, after edit 1 at 2000 ms, after
// edit 2 at 3000 ms.
class ThreeMoments : public PictureHistory
{
public:
    ThreeMoments()
    {
        Picture picture(2);
        pictures.push_back(picture);
        picture.setCell(1, 2, 3);
        pictures.push_back(picture);
        picture.setFrameColors(4, 5);
        pictures.push_back(picture);
    }
    QString errorString() const override { return QStringLiteral("cannot read"); }
    quint64 oldestSeq() override { return 1; }
    qint64 oldestMs() override { return 1000; }
    quint64 lastSeq() override { return quint64(pictures.size()) - 1; }
    std::optional<quint64> seqAt(qint64 ms) override
    {
        if (ms < 1000)
            return std::nullopt;
        return quint64(qMin<qint64>(ms / 1000 - 1, qint64(pictures.size()) - 1));
    }
    std::optional<Picture> pictureAt(quint64 seq) override
    {
        return seq < quint64(pictures.size()) ? std::optional<Picture>(pictures.at(seq))
                                              : std::nullopt;
    }
    bool forEachEdit(quint64 first, quint64 last,
                     const std::function<bool(const Edit &)> &visit) override
    {
        for (quint64 seq = first; seq <= last; ++seq)
            if (!visit(Edit{seq, qint64(seq + 1) * 1000, 1, QByteArrayView()}))
                break;
        return true;
    }
    std::optional<Connection> connection(quint64) override { return std::nullopt; }

    std::vector<Picture> pictures;
};

// ISO 8601 alone, for the tests; the journal's reader takes more forms.
std::optional<qint64> isoTime(const QString &text, QString *error)
{
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        *error = QStringLiteral("unreadable time");
        return std::nullopt;
    }
    return time.toMSecsSinceEpoch();
}

QByteArray isoAt(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
}

const QByteArray simpleGet = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

int statusOf(const QByteArray &response)
{
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.1 (\\d{3}) "));
    const QRegularExpressionMatch match = statusLine.match(QString::fromLatin1(response));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QByteArray bodyOf(const QByteArray &response)
{
    const qsizetype end = response.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : response.mid(end + 4);
}

} // namespace

void tst_WebFrontEnd::init()
{
    m_server = std::make_unique<PictureServer>(Picture(2));
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    m_web = std::make_unique<WebFrontEnd>(m_server.get());
    QVERIFY(m_web->listen(QHostAddress::LocalHost, 0));
}

void tst_WebFrontEnd::cleanup()
{
    m_web.reset();
    m_server.reset();
}

QByteArray tst_WebFrontEnd::exchange(const QByteArray &bytes, const QHostAddress &source,
                                     bool *closed)
{
    QTcpSocket socket;
    socket.bind(source);
    socket.connectToHost(QHostAddress::LocalHost, m_web->serverPort());
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(bytes);
    QByteArray received;
    const bool ended = TestSupport::waitUntil(
        [&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    received += socket.readAll();
    if (closed)
        *closed = ended;
    return received;
}

void tst_WebFrontEnd::parseRequest_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<bool>("upgrade");

    const int complete = HttpParseResult::Complete;
    const int refused = HttpParseResult::Refused;
    const int incomplete = HttpParseResult::Incomplete;
    QTest::newRow("plain") << simpleGet << complete << 0 << QByteArray("/metrics") << QByteArray()
                           << true << false;
    QTest::newRow("query") << QByteArray(
                                  "GET /picture.png?size=3x4&at=2h HTTP/1.1\r\nHost: a\r\n\r\n")
                           << complete << 0 << QByteArray("/picture.png")
                           << QByteArray("size=3x4&at=2h") << true << false;
    QTest::newRow("close") << QByteArray("HEAD / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n")
                           << complete << 0 << QByteArray("/") << QByteArray() << false << false;
    QTest::newRow("1.0") << QByteArray("GET / HTTP/1.0\r\n\r\n") << complete << 0 << QByteArray("/")
                         << QByteArray() << false << false;
    QTest::newRow("1.0 keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n") << complete << 0
        << QByteArray("/") << QByteArray() << true << false;
    QTest::newRow("websocket")
        << QByteArray("GET /live HTTP/1.1\r\nHost: a\r\nUpgrade: WebSocket\r\nConnection: "
                      "keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n")
        << complete << 0 << QByteArray("/live") << QByteArray() << true << true;
    QTest::newRow("upgrade without connection")
        << QByteArray("GET /live HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n") << complete
        << 0 << QByteArray("/live") << QByteArray() << true << false;
    QTest::newRow("empty body") << QByteArray(
                                       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n")
                                << complete << 0 << QByteArray("/") << QByteArray() << true
                                << false;
    QTest::newRow("head so far") << QByteArray("GET / HTTP/1.1\r\nHost:") << incomplete << 0
                                 << QByteArray() << QByteArray() << false << false;

    const auto bad = [&](const char *name, const QByteArray &bytes, int status) {
        QTest::newRow(name) << bytes << refused << status << QByteArray() << QByteArray() << false
                            << false;
    };
    bad("tls hello", QByteArray::fromHex("160301020001"), 400);
    bad("binary", QByteArray("\x00\x01\x02", 3), 400);
    bad("long method", QByteArray(20, 'G') + " / HTTP/1.1\r\n", 400);
    bad("no host", "GET / HTTP/1.1\r\n\r\n", 400);
    bad("http 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505);
    bad("not http", "GET / SPDY/3\r\nHost: a\r\n\r\n", 400);
    bad("absolute form", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400);
    bad("two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400);
    bad("bare lf", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400);
    bad("no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400);
    bad("space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400);
    bad("folded", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400);
    bad("control in value", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", 400);
    bad("body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 413);
    bad("chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 501);
    bad("head too large", "GET / HTTP/1.1\r\nX: " + QByteArray(9000, 'a'), 431);
    QByteArray many = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 70; ++i)
        many += "X: y\r\n";
    bad("too many fields", many + "\r\n", 431);
}

void tst_WebFrontEnd::parseRequest()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, state);
    QFETCH(int, status);
    HttpRequest request;
    const HttpParseResult result = parseHttpRequest(bytes, WebFrontEnd::MaxRequestHead, &request);
    QCOMPARE(int(result.state), state);
    QCOMPARE(result.status, status);
    if (state != HttpParseResult::Complete)
        return;
    QTEST(request.path, "path");
    QTEST(request.query, "query");
    QTEST(request.keepAlive, "keepAlive");
    QTEST(request.webSocketUpgrade, "upgrade");
    QCOMPARE(request.headLength, bytes.indexOf("\r\n\r\n") + 4);
}

void tst_WebFrontEnd::everyPrefixIsIncomplete()
{
    const QByteArray bytes = "GET /picture.png?size=10x10 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n";
    const qsizetype head = bytes.indexOf("\r\n\r\n") + 4;
    for (qsizetype length = 0; length <= bytes.size(); ++length) {
        HttpRequest request;
        const HttpParseResult result =
            parseHttpRequest(QByteArrayView(bytes).first(length), 8192, &request);
        QCOMPARE(int(result.state),
                 int(length < head ? HttpParseResult::Incomplete : HttpParseResult::Complete));
        if (length >= head) {
            // The next request's first bytes are not part of this one.
            QCOMPARE(request.headLength, head);
            QCOMPARE(request.query, QByteArray("size=10x10"));
        }
    }
}

void tst_WebFrontEnd::badRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");

    QTest::newRow("garbage") << QByteArray("\x16\x03\x01 garbage\r\n\r\n") << 400;
    QTest::newRow("http 2") << QByteArray("GET / HTTP/2.0\r\nHost: a\r\n\r\n") << 505;
    QTest::newRow("body") << QByteArray("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx")
                          << 413;
    QTest::newRow("method") << QByteArray("DELETE / HTTP/1.1\r\nHost: a\r\n\r\n") << 405;
    QTest::newRow("too large") << "GET / HTTP/1.1\r\nHost: a\r\nX: " + QByteArray(20000, 'x')
                               << 431;
    QTest::newRow("live without upgrade")
        << QByteArray("GET /live HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") << 400;
    QTest::newRow("unknown path")
        << QByteArray("GET /etc/passwd HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") << 404;
    QTest::newRow("at without history")
        << QByteArray("GET /picture.png?at=2h HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        << 404;
    QTest::newRow("no time-lapse")
        << QByteArray("GET /timelapse.gif HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") << 404;
}

void tst_WebFrontEnd::badRequests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    bool closed = false;
    const QByteArray response = exchange(bytes, QHostAddress::LocalHost, &closed);
    QCOMPARE(statusOf(response), status);
    QVERIFY2(closed, "the server kept the connection open");
    // The server is none the worse: the next request is served.
    QCOMPARE(statusOf(exchange("GET / HTTP/1.0\r\n\r\n")), 200);
}

void tst_WebFrontEnd::slowRequestIsTimedOut()
{
    m_web->setRequestTimeout(300);
    bool closed = false;
    const QByteArray response = exchange("GET / HTTP/1.1\r\nHo", QHostAddress::LocalHost, &closed);
    QCOMPARE(statusOf(response), 408);
    QVERIFY(closed);
    QCOMPARE(m_web->connectionCount(), 0);
}

void tst_WebFrontEnd::connectionsPerAddressAreBounded()
{
    const QHostAddress crowded(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < WebFrontEnd::MaxConnectionsPerAddress; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->bind(crowded);
        idle.back()->connectToHost(QHostAddress::LocalHost, m_web->serverPort());
        QVERIFY(idle.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(m_web->connectionCount(), WebFrontEnd::MaxConnectionsPerAddress);
    QCOMPARE(statusOf(exchange(simpleGet, crowded)), 429);
    // HTTP/1.0, so that the answer ends the exchange rather than five seconds of keep-alive.
    QCOMPARE(
        statusOf(exchange("GET / HTTP/1.0\r\n\r\n", QHostAddress(QStringLiteral("127.0.0.3")))),
        200);
    idle.pop_back();
    QTRY_COMPARE(m_web->connectionCount(), WebFrontEnd::MaxConnectionsPerAddress - 1);
    QCOMPARE(statusOf(exchange("GET / HTTP/1.0\r\n\r\n", crowded)), 200);
}

void tst_WebFrontEnd::pipelinedRequestsAreAnsweredInOrder()
{
    const QByteArray response =
        exchange("GET /formats.json HTTP/1.1\r\nHost: a\r\n\r\n"
                 "HEAD /style.css HTTP/1.1\r\nHost: a\r\n\r\n"
                 "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const QList<QByteArray> statusLines = [&] {
        QList<QByteArray> lines;
        for (const QByteArray &line : response.split('\n'))
            if (line.startsWith("HTTP/1.1 "))
                lines.append(line.trimmed());
        return lines;
    }();
    QCOMPARE(statusLines,
             (QList<QByteArray>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}));
    // HEAD has the length of the body it does not send.
    QVERIFY(response.contains("Content-Type: text/css"));
    QVERIFY(response.endsWith("not found\n"));
}

void tst_WebFrontEnd::allowAppliesToEveryConnection()
{
    // A viewer served already is closed when the list no longer allows its address.
    std::unique_ptr<QWebSocket> viewer = openViewer();
    QVERIFY(viewer);
    QSignalSpy updates(viewer.get(), &QWebSocket::binaryMessageReceived);
    viewer->sendBinaryMessage(Protocol::encodeHello());
    QVERIFY(updates.wait(5000));
    QCOMPARE(m_server->clientCount(), 1);
    QSignalSpy disconnected(viewer.get(), &QWebSocket::disconnected);
    m_server->setAllowed({QHostAddress::parseSubnet(QStringLiteral("127.0.0.9/32"))});
    QCOMPARE(m_server->clientCount(), 0);
    QVERIFY(disconnected.wait(5000));
    QTRY_COMPARE(m_web->viewerCount(), 0);

    bool closed = false;
    QCOMPARE(statusOf(exchange(simpleGet, QHostAddress::LocalHost, &closed)), 403);
    QVERIFY(closed);
    QCOMPARE(
        statusOf(exchange("GET / HTTP/1.0\r\n\r\n", QHostAddress(QStringLiteral("127.0.0.9")))),
        200);
}

void tst_WebFrontEnd::pictureSizes_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QSize>("size");

    QTest::newRow("default") << QByteArray() << 200 << PictureRenderer::DefaultSize;
    QTest::newRow("small") << QByteArray("?size=17x9") << 200 << QSize(17, 9);
    QTest::newRow("largest") << QByteArray("?size=2048x1") << 200 << QSize(2048, 1);
    QTest::newRow("too wide") << QByteArray("?size=2049x10") << 400 << QSize();
    QTest::newRow("zero") << QByteArray("?size=0x10") << 400 << QSize();
    QTest::newRow("negative") << QByteArray("?size=-5x10") << 400 << QSize();
    QTest::newRow("one number") << QByteArray("?size=100") << 400 << QSize();
    QTest::newRow("words") << QByteArray("?size=axb") << 400 << QSize();
}

void tst_WebFrontEnd::pictureSizes()
{
    QFETCH(QByteArray, query);
    QFETCH(int, status);
    QFETCH(QSize, size);
    // A picture with something in it, so that a wrong renderer cannot pass.
    ServerClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    client.send(Protocol::encodeCommand(Protocol::SetColorsCommand, 3, 6, 0));
    client.send(Protocol::encodeCommand(Protocol::SetCellCommand, 4, 5, 2));
    QVERIFY(client.fetchPicture());

    const QByteArray response =
        exchange("GET /picture.png" + query + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    QCOMPARE(statusOf(response), status);
    if (status != 200)
        return;
    QVERIFY(response.contains("\r\nContent-Type: image/png\r\n"));
    const QImage image = QImage::fromData(bodyOf(response), "PNG");
    QCOMPARE(image.size(), size);
    QCOMPARE(image.convertToFormat(QImage::Format_RGB32),
             PictureRenderer::render(m_server->picture(), size));
}

void tst_WebFrontEnd::newImagesAreBoundedPerAddress()
{
    m_web->setImageRate(0, 3);
    const auto get = [this](int width, const char *source) {
        return statusOf(
            exchange("GET /picture.png?size=" + QByteArray::number(width) + "x10 HTTP/1.0\r\n\r\n",
                     QHostAddress(QString::fromLatin1(source))));
    };
    QCOMPARE(get(10, "127.0.0.4"), 200);
    QCOMPARE(get(11, "127.0.0.4"), 200);
    QCOMPARE(get(12, "127.0.0.4"), 200);
    QCOMPARE(get(13, "127.0.0.4"), 429);
    // The last image made costs nothing again; another address has a budget of its own.
    QCOMPARE(get(12, "127.0.0.4"), 200);
    QCOMPARE(get(13, "127.0.0.5"), 200);
}

void tst_WebFrontEnd::metricsAreInTheTextFormat()
{
    ServerClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    client.send(Protocol::encodeCommand(Protocol::SetCellCommand, 1, 1, 1));
    client.send(Protocol::encodeCommand(Protocol::SetCellCommand, 99, 1, 1)); // outside
    QVERIFY(client.fetchPicture());
    m_web->addMetricsSource([] { return QByteArray("journal_commits_total 7\n"); });

    const QByteArray body =
        bodyOf(exchange("GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    static const QRegularExpression sample(
        QStringLiteral("^([a-z_]+)(\\{[a-z_]+=\"[a-z_0-9]+\"\\})? (-?[0-9.e+]+)$"));
    static const QRegularExpression comment(
        QStringLiteral("^# (HELP [a-z_]+ .+|TYPE [a-z_]+ (counter|gauge))$"));
    QMap<QString, double> values;
    for (const QByteArray &line : body.split('\n')) {
        if (line.isEmpty())
            continue;
        const QString text = QString::fromUtf8(line);
        if (comment.match(text).hasMatch())
            continue;
        const QRegularExpressionMatch match = sample.match(text);
        QVERIFY2(match.hasMatch(), line.constData());
        values.insert(match.captured(1) + match.captured(2), match.captured(3).toDouble());
    }
    QCOMPARE(values.value(QStringLiteral("celvane_clients")), 1.0);
    QCOMPARE(values.value(QStringLiteral("celvane_edits_applied_total")), 1.0);
    QCOMPARE(values.value(QStringLiteral("celvane_messages_refused_total")), 1.0);
    QCOMPARE(values.value(QStringLiteral("celvane_messages_received_total")), 3.0);
    QCOMPARE(
        values.value(QStringLiteral("celvane_clients_dropped_total{reason=\"slow_reader\"}"), -1),
        0.0);
    QCOMPARE(values.value(QStringLiteral("journal_commits_total")), 7.0);
    QVERIFY(values.contains(QStringLiteral("process_start_time_seconds")));
}

void tst_WebFrontEnd::historyIsReadThroughItsInterface()
{
    ThreeMoments history;
    m_web->setHistory(webHistoryOf([&history] { return &history; }, isoTime));
    const auto get = [this](const QByteArray &target) {
        return exchange("GET " + target + " HTTP/1.0\r\n\r\n");
    };

    QCOMPARE(bodyOf(get("/history")), "{\"first\":\"" + isoAt(1000) + "\",\"last\":\"" +
                                          isoAt(3000) + "\",\"timelapse\":false}\n");
    // Each moment shows the picture after the last edit that had taken effect by then.
    const QList<QPair<qint64, int>> moments{{1000, 0}, {1999, 0}, {2000, 1}, {2500, 1}, {9000, 2}};
    for (const auto &[ms, seq] : moments) {
        const QByteArray response =
            get("/picture.png?size=30x20&at=" + isoAt(ms).toPercentEncoding());
        QCOMPARE(statusOf(response), 200);
        QCOMPARE(QImage::fromData(bodyOf(response), "PNG").convertToFormat(QImage::Format_RGB32),
                 PictureRenderer::render(history.pictures.at(size_t(seq)), QSize(30, 20)));
    }
    const QByteArray before = get("/picture.png?at=" + isoAt(999).toPercentEncoding());
    QCOMPARE(statusOf(before), 400);
    QVERIFY2(bodyOf(before).contains("before the oldest moment kept"), before.constData());
    QCOMPARE(statusOf(get("/picture.png?at=yesterday")), 400);
    QCOMPARE(statusOf(get("/timelapse.gif")), 404);
}

void tst_WebFrontEnd::timelapseIsKeptUntilTheHistoryGrows()
{
    ThreeMoments history;
    WebHistory web = webHistoryOf([&history] { return &history; }, isoTime);
    int made = 0;
    web.timelapse = [&made] {
        return "GIF89a" + QByteArray::number(++made);
    };
    m_web->setHistory(web);
    const auto gif = [this] {
        return bodyOf(exchange("GET /timelapse.gif HTTP/1.0\r\n\r\n"));
    };
    QCOMPARE(gif(), QByteArray("GIF89a1"));
    QCOMPARE(gif(), QByteArray("GIF89a1"));
    history.pictures.push_back(history.pictures.back());
    QCOMPARE(gif(), QByteArray("GIF89a2"));
    QCOMPARE(made, 2);
}

std::unique_ptr<QWebSocket> tst_WebFrontEnd::openViewer()
{
    auto socket = std::make_unique<QWebSocket>();
    QSignalSpy connected(socket.get(), &QWebSocket::connected);
    socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(m_web->serverPort())));
    if (!connected.wait(5000))
        return nullptr;
    return socket;
}

void tst_WebFrontEnd::cellAndApiAnswersAreJson()
{
    const QByteArray cellRequest =
        "GET /cell?x=1&y=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    QByteArray response = exchange(cellRequest);
    QCOMPARE(statusOf(response), 404);
    QCOMPARE(bodyOf(response), QByteArray("{\"error\":\"no history kept\"}\n"));

    WebModeration moderation;
    moderation.lastChange = [](int x, int y, WebModeration::Failure *) {
        return std::optional<WebModeration::CellChange>(
            {true, QStringLiteral("alice"), quint64(x * 100 + y), 0, QStringLiteral("127.0.0.2")});
    };
    m_web->setModeration(moderation);
    response = exchange(cellRequest);
    QCOMPARE(statusOf(response), 200);
    QVERIFY(response.contains("\r\nContent-Type: application/json\r\n"));
    QVERIFY(response.contains("\r\nCache-Control: no-store\r\n"));
    QCOMPARE(bodyOf(response),
             QByteArray("{\"x\":1,\"y\":2,\"changed\":true,\"name\":\"alice\","
                        "\"connection\":102,\"time\":\"1970-01-01T00:00:00.000Z\"}\n"));

    response = exchange("GET /api/moderation HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QCOMPARE(statusOf(response), 401);
    QVERIFY(response.contains("\r\nWWW-Authenticate: Bearer\r\n"));
    // An unknown key is refused without the key appearing anywhere in the answer.
    response =
        exchange("GET /api/authors HTTP/1.1\r\nHost: x\r\n"
                 "Authorization: Bearer secret-guess-0123456789\r\nConnection: close\r\n\r\n");
    QCOMPARE(statusOf(response), 401);
    QVERIFY(!response.contains("secret-guess"));
}

void tst_WebFrontEnd::viewerGetsTheSameBytesAsAWindow()
{
    ServerClient window;
    QVERIFY(window.connectTo(m_server->serverPort()));
    window.send(Protocol::encodeHello());
    const std::optional<QByteArray> windowUpdate = window.waitForUpdate();
    QVERIFY(windowUpdate);

    std::unique_ptr<QWebSocket> viewer = openViewer();
    QVERIFY(viewer);
    QByteArray received;
    connect(viewer.get(), &QWebSocket::binaryMessageReceived, this,
            [&received](const QByteArray &bytes) { received += bytes; });
    viewer->sendBinaryMessage(Protocol::encodeHello());
    QTRY_COMPARE(received, *windowUpdate);
    QCOMPARE(m_server->clientCount(), 2);
    QCOMPARE(m_web->viewerCount(), 1);

    // The relays, byte for byte, in the server's order; a short row goes out whole.
    received.clear();
    const QByteArray cell = Protocol::encodeCommand(Protocol::SetCellCommand, 2, 3, 4);
    const quint8 three[] = {1, 2, 3};
    window.send(cell + Protocol::encodeRowData(5, 3, three));
    const std::optional<QList<QByteArray>> relays = window.waitForRelays(2);
    QVERIFY(relays);
    QTRY_COMPARE(received, relays->join());
    QCOMPARE(relays->first(), cell);
    QCOMPARE(m_server->counters().relayed, 4u);

    viewer->close();
    QTRY_COMPARE(m_server->clientCount(), 1);
    QTRY_COMPARE(m_web->viewerCount(), 0);
}

void tst_WebFrontEnd::viewerSendingOtherThanHelloIsClosed_data()
{
    QTest::addColumn<QByteArray>("frame"); // empty: a text frame
    QTest::addColumn<int>("closeCode");

    const int policy = QWebSocketProtocol::CloseCodePolicyViolated;
    QTest::newRow("text") << QByteArray() << policy;
    QTest::newRow("edit") << Protocol::encodeCommand(Protocol::SetCellCommand, 1, 1, 1) << policy;
    QTest::newRow("hello then edit")
        << Protocol::encodeHello() + Protocol::encodeCommand(Protocol::ClearCommand, 0, 0, 0)
        << policy;
    QTest::newRow("half a hello") << Protocol::encodeHello().first(5) << policy;
    QTest::newRow("hello and a byte") << Protocol::encodeHello() + '\0' << policy;
    QTest::newRow("too large") << QByteArray(WebViewer::MaxFirstFrame + 1, '\1')
                               << int(QWebSocketProtocol::CloseCodeTooMuchData);
}

void tst_WebFrontEnd::viewerSendingOtherThanHelloIsClosed()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, closeCode);
    const Picture before = m_server->picture();
    std::unique_ptr<QWebSocket> viewer = openViewer();
    QVERIFY(viewer);
    QTRY_COMPARE(m_server->clientCount(), 1);
    QSignalSpy disconnected(viewer.get(), &QWebSocket::disconnected);
    if (frame.isEmpty())
        viewer->sendTextMessage(QStringLiteral("hello"));
    else
        viewer->sendBinaryMessage(frame);
    QVERIFY(disconnected.wait(5000));
    QCOMPARE(int(viewer->closeCode()), closeCode);
    QCOMPARE(m_server->picture(), before);
    QTRY_COMPARE(m_server->clientCount(), 0);
    if (closeCode == QWebSocketProtocol::CloseCodePolicyViolated)
        QCOMPARE(m_server->counters().droppedBy.count(QStringLiteral("viewer_sent_other")) == 1
                     ? m_server->counters().droppedBy.at(QStringLiteral("viewer_sent_other"))
                     : 0u,
                 1u);
}

void tst_WebFrontEnd::viewerThatDoesNotReadIsDropped()
{
    m_server->setMaxQueuedOutput(64 * 1024);
    ServerClient window;
    QVERIFY(window.connectTo(m_server->serverPort()));
    window.send(Protocol::encodeHello());
    QVERIFY(window.waitForUpdate());

    // A viewer written out by hand that says Hello and then reads nothing: neither Qt's buffer
    // nor the kernel's takes more than a little of what is sent to it.
    QTcpSocket viewer;
    viewer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    viewer.connectToHost(QHostAddress::LocalHost, m_web->serverPort());
    QVERIFY(viewer.waitForConnected(5000));
    viewer.write("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    QByteArray answer;
    QTRY_VERIFY((answer += viewer.readAll()).contains("\r\n\r\n"));
    QVERIFY2(answer.startsWith("HTTP/1.1 101"), answer.constData());
    viewer.setReadBufferSize(1);
    const QByteArray mask("\x11\x22\x33\x44", 4);
    QByteArray frame("\x82\x88", 2);
    frame += mask;
    const QByteArray hello = Protocol::encodeHello();
    for (int i = 0; i < hello.size(); ++i)
        frame += char(hello.at(i) ^ mask.at(i % 4));
    viewer.write(frame);
    QCOMPARE(m_server->clientCount(), 2);
    // Its Update is on its way: it now holds the picture and is sent the relays.
    QTRY_COMPARE(m_server->counters().messages, 2u);

    // Rows go to both; the window reads its relays, the viewer does not.
    const quint8 cells[22] = {};
    QByteArray rows;
    for (int i = 0; i < 400; ++i)
        rows += Protocol::encodeRowData(quint8(i % 23), 22, cells);
    // Each round is 12 KiB for the viewer; 64 KiB and what the kernels hold are passed well
    // within the rounds allowed.
    for (int round = 0; round < 200; ++round) {
        if (m_server->counters().droppedBy.count(QStringLiteral("slow_reader")))
            break;
        window.send(rows);
        QVERIFY(window.waitForRelays(400));
    }
    const auto dropped = m_server->counters().droppedBy.find(QStringLiteral("slow_reader"));
    QVERIFY2(dropped != m_server->counters().droppedBy.end(), "the viewer was never dropped");
    QCOMPARE(dropped->second, 1u);
    QTRY_COMPARE(m_server->clientCount(), 1);
    QTRY_COMPARE(m_web->viewerCount(), 0);
}

void tst_WebFrontEnd::viewersCountAgainstTheClientLimits_data()
{
    QTest::addColumn<int>("maxClients");
    QTest::addColumn<int>("maxPerAddress");

    QTest::newRow("max clients") << 1 << 8;
    QTest::newRow("max per address") << 8 << 1;
}

void tst_WebFrontEnd::viewersCountAgainstTheClientLimits()
{
    QFETCH(int, maxClients);
    QFETCH(int, maxPerAddress);
    m_server->setMaxClients(maxClients);
    m_server->setMaxPerAddress(maxPerAddress);
    ServerClient window;
    QVERIFY(window.connectTo(m_server->serverPort()));
    QTRY_COMPARE(m_server->clientCount(), 1);

    std::unique_ptr<QWebSocket> viewer = openViewer();
    QVERIFY(viewer);
    if (viewer->state() != QAbstractSocket::UnconnectedState) {
        QSignalSpy disconnected(viewer.get(), &QWebSocket::disconnected);
        QVERIFY(disconnected.wait(5000));
    }
    QCOMPARE(int(viewer->closeCode()), WebViewer::TurnedAwayCloseCode);
    QVERIFY2(
        viewer->closeReason().contains(maxClients == 1 ? "already serving" : "--max-per-address"),
        qPrintable(viewer->closeReason()));
    QCOMPARE(m_server->counters().clientsTurnedAway, 1u);
    QCOMPARE(m_server->clientCount(), 1);

    // Room again once the window has gone.
    window.disconnectNow();
    QTRY_COMPARE(m_server->clientCount(), 0);
    viewer = openViewer();
    QVERIFY(viewer);
    QByteArray received;
    connect(viewer.get(), &QWebSocket::binaryMessageReceived, this,
            [&received](const QByteArray &bytes) { received += bytes; });
    viewer->sendBinaryMessage(Protocol::encodeHello());
    QTRY_COMPARE(received, m_server->picture().update(Protocol::UpdateRelaysEdits));
}

CELVANE_TEST_MAIN(tst_WebFrontEnd)
#include "tst_webfrontend.moc"
