#include "connection/messagereader.h"
#include "connection/protocol.h"
#include "model/canvasformat.h"
#include "model/imagetocells.h"
#include "server/moderation.h"
#include "server/picturehistory.h"
#include "server/picturerenderer.h"
#include "server/pictureserver.h"
#include "tests/support/serverclient.h"
#include "tests/support/testsupport.h"
#include "web/httprequest.h"
#include "web/webfrontend.h"
#include "web/webhistory.h"
#include "web/webimport.h"
#include "web/webkeys.h"
#include "web/webviewer.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <memory>

#include <sys/stat.h>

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
    void everyPrefixIsIncomplete_data();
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

    void keysFile_data();
    void keysFile();
    void keysFileMustBeTheOwners_data();
    void keysFileMustBeTheOwners();
    void originOfTheUpgrade_data();
    void originOfTheUpgrade();
    void securityHeaders_data();
    void securityHeaders();
    void pageRoles_data();
    void pageRoles();
    void refusedEditOfAPageIsCorrected();
    void editingEndsWithTheRightToEdit_data();
    void editingEndsWithTheRightToEdit();
    void pageFloodIsHeldToTheEditRate_data();
    void pageFloodIsHeldToTheEditRate();
    void tabsOfOneNameShareTheAllowance_data();
    void tabsOfOneNameShareTheAllowance();
    void tabsOfOneNameShareTheCooldown_data();
    void tabsOfOneNameShareTheCooldown();
    void importGivesTheDesktopRows_data();
    void importGivesTheDesktopRows();
    void importBounds_data();
    void importBounds();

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

// The parser's tests take bodies on one route, of at most 16 bytes.
qint64 testBodyBound(const HttpRequest &head)
{
    return head.method == "POST" && head.path == "/import" ? 16 : -1;
}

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

QByteArray headerOf(const QByteArray &response, const QByteArray &name)
{
    const QByteArray head = response.left(response.indexOf("\r\n\r\n") + 2);
    const qsizetype at = head.indexOf("\r\n" + name + ": ");
    if (at < 0)
        return QByteArray();
    const qsizetype start = at + name.size() + 4;
    return head.mid(start, head.indexOf("\r\n", start) - start);
}

// Two editors of the tests, the second a moderator.
const QByteArray aliceKey = "alice-key-0123456789";
const QByteArray bobKey = "bob-key-9876543210ab";
const QByteArray testKeys = "# editors\n\nalice " + aliceKey + "\nbob " + bobKey + " moderator\n";

QByteArray setCell(int x, int y, int value)
{
    return Protocol::encodeCommand(Protocol::SetCellCommand, quint8(x), quint8(y), quint8(value));
}

// A web page as the browser's end of /live sees it: every binary frame's bytes, every text
// frame, and how it was closed.
class TestPage : public QObject
{
public:
    explicit TestPage(quint16 port)
    {
        connect(&socket, &QWebSocket::binaryMessageReceived, this,
                [this](const QByteArray &bytes) { received += bytes; });
        connect(&socket, &QWebSocket::textMessageReceived, this,
                [this](const QString &text) { texts.append(text); });
        connect(&socket, &QWebSocket::disconnected, this, [this] { closed = true; });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
    }
    bool waitConnected()
    {
        return TestSupport::waitUntil(
            [this] { return socket.state() == QAbstractSocket::ConnectedState || closed; });
    }
    // Sends the first frame and waits for its answer; the page's role.
    QString ask(const QByteArray &key)
    {
        socket.sendTextMessage(
            key.isNull() ? QStringLiteral("{}")
                         : QStringLiteral("{\"key\":\"%1\"}").arg(QString::fromLatin1(key)));
        TestSupport::waitUntil([this] { return !texts.isEmpty() || closed; });
        return texts.value(0);
    }
    // The picture as this page shows it: its Update, then its own edits drawn at once and every
    // message the server sent after the Update, in the order they came.
    std::optional<Picture> shown(const QByteArray &ownEdits) const
    {
        MessageReader reader;
        reader.append(received);
        MessageReader::Message message;
        if (!reader.next(&message))
            return std::nullopt;
        std::optional<Picture> picture = ServerClient::toPicture(message.bytes);
        if (!picture)
            return std::nullopt;
        MessageReader own;
        own.append(ownEdits);
        while (own.next(&message))
            picture->apply(message.kind, message.payload);
        while (reader.next(&message))
            picture->apply(message.kind, message.payload);
        return picture;
    }

    QWebSocket socket;
    QByteArray received;
    QStringList texts;
    bool closed = false;
};

// The status of a WebSocket upgrade sent by hand with these extra header lines.
int upgradeStatus(quint16 port, const QByteArray &headers)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write("GET /live HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                 headers + "\r\n");
    QByteArray answer;
    TestSupport::waitUntil([&] { return (answer += socket.readAll()).contains("\r\n\r\n"); });
    return statusOf(answer);
}

// A POST /import of body from source, as far as the server answers it.
QByteArray postImport(quint16 port, const QByteArray &query, const QByteArray &body,
                      const QHostAddress &source, const QByteArray &extraHeaders = {})
{
    QTcpSocket socket;
    socket.bind(source);
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write("POST /import" + query +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Length: " +
                 QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body);
    QByteArray received;
    TestSupport::waitUntil([&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    return received + socket.readAll();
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
    QTest::addColumn<QByteArray>("body");

    const int complete = HttpParseResult::Complete;
    const int refused = HttpParseResult::Refused;
    const int incomplete = HttpParseResult::Incomplete;
    QTest::newRow("plain") << simpleGet << complete << 0 << QByteArray("/metrics") << QByteArray()
                           << true << false << QByteArray();
    QTest::newRow("query") << QByteArray(
                                  "GET /picture.png?size=3x4&at=2h HTTP/1.1\r\nHost: a\r\n\r\n")
                           << complete << 0 << QByteArray("/picture.png")
                           << QByteArray("size=3x4&at=2h") << true << false << QByteArray();
    QTest::newRow("close") << QByteArray("HEAD / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n")
                           << complete << 0 << QByteArray("/") << QByteArray() << false << false
                           << QByteArray();
    QTest::newRow("1.0") << QByteArray("GET / HTTP/1.0\r\n\r\n") << complete << 0 << QByteArray("/")
                         << QByteArray() << false << false << QByteArray();
    QTest::newRow("1.0 keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n") << complete << 0
        << QByteArray("/") << QByteArray() << true << false << QByteArray();
    QTest::newRow("websocket")
        << QByteArray("GET /live HTTP/1.1\r\nHost: a\r\nUpgrade: WebSocket\r\nConnection: "
                      "keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n")
        << complete << 0 << QByteArray("/live") << QByteArray() << true << true << QByteArray();
    QTest::newRow("upgrade without connection")
        << QByteArray("GET /live HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n") << complete
        << 0 << QByteArray("/live") << QByteArray() << true << false << QByteArray();
    QTest::newRow("empty body") << QByteArray(
                                       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n")
                                << complete << 0 << QByteArray("/") << QByteArray() << true << false
                                << QByteArray();
    QTest::newRow("body") << QByteArray("POST /import?format=2 HTTP/1.1\r\nHost: a\r\n"
                                        "Content-Length: 5\r\n\r\nhelloGET")
                          << complete << 0 << QByteArray("/import") << QByteArray("format=2")
                          << true << false << QByteArray("hello");
    QTest::newRow("body so far") << QByteArray("POST /import HTTP/1.1\r\nHost: a\r\n"
                                               "Content-Length: 5\r\n\r\nhell")
                                 << incomplete << 0 << QByteArray() << QByteArray() << false
                                 << false << QByteArray();
    QTest::newRow("head so far") << QByteArray("GET / HTTP/1.1\r\nHost:") << incomplete << 0
                                 << QByteArray() << QByteArray() << false << false << QByteArray();

    const auto bad = [&](const char *name, const QByteArray &bytes, int status) {
        QTest::newRow(name) << bytes << refused << status << QByteArray() << QByteArray() << false
                            << false << QByteArray();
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
    bad("body on a get", "GET /import HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 413);
    bad("body beyond the bound", "POST /import HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n",
        413);
    bad("signed length", "POST /import HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", 400);
    bad("two lengths",
        "POST /import HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 400);
    bad("chunked on a body route",
        "POST /import HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 501);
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
    const HttpParseResult result =
        parseHttpRequest(bytes, WebFrontEnd::MaxRequestHead, &request, testBodyBound);
    QCOMPARE(int(result.state), state);
    QCOMPARE(result.status, status);
    if (state != HttpParseResult::Complete)
        return;
    QTEST(request.body, "body");
    QTEST(request.path, "path");
    QTEST(request.query, "query");
    QTEST(request.keepAlive, "keepAlive");
    QTEST(request.webSocketUpgrade, "upgrade");
    QCOMPARE(request.headLength, bytes.indexOf("\r\n\r\n") + 4);
}

void tst_WebFrontEnd::everyPrefixIsIncomplete_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("head") << QByteArray("GET /picture.png?size=10x10 HTTP/1.1\r\nHost: 127.0.0.1"
                                        "\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n")
                          << QByteArray();
    // A body that holds a blank line and a NUL, and the next request after it.
    const QByteArray body("\r\n\r\nbody\0of 16\r\n", 16);
    QTest::newRow("body") << QByteArray("POST /import?size=10x10 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Length: 16\r\n\r\n") +
                                 body + "GET / HTTP/1.1\r\n"
                          << body;
}

void tst_WebFrontEnd::everyPrefixIsIncomplete()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, body);
    const qsizetype head = bytes.indexOf("\r\n\r\n") + 4;
    const qsizetype whole = head + body.size();
    for (qsizetype length = 0; length <= bytes.size(); ++length) {
        HttpRequest request;
        const HttpParseResult result =
            parseHttpRequest(QByteArrayView(bytes).first(length), 8192, &request, testBodyBound);
        QCOMPARE(int(result.state),
                 int(length < whole ? HttpParseResult::Incomplete : HttpParseResult::Complete));
        // Once the head is there, the reader knows how much to wait for.
        QCOMPARE(result.awaitedBytes, length >= head && length < whole ? qint64(whole) : 0);
        if (length >= whole) {
            // The next request's first bytes are not part of this one.
            QCOMPARE(request.headLength, head);
            QCOMPARE(request.length(), qint64(whole));
            QCOMPARE(request.query, QByteArray("size=10x10"));
            QCOMPARE(request.body, body);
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

void tst_WebFrontEnd::keysFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("problem"); // empty: read
    QTest::addColumn<int>("editors");

    QTest::newRow("two editors") << testKeys << QString() << 2;
    QTest::newRow("empty") << QByteArray() << QString() << 0;
    QTest::newRow("crlf and tabs")
        << QByteArray("  alice\t" + aliceKey + "  \r\n\r\n") << QString() << 1;
    QTest::newRow("longest name") << QByteArray(QByteArray(32, 'n') + ' ' + aliceKey) << QString()
                                  << 1;
    const auto bad = [](const char *name, const QByteArray &text, const char *problem) {
        QTest::newRow(name) << text << QString::fromLatin1(problem) << 0;
    };
    bad("name alone", "alice\n", "line 1: needs NAME KEY");
    bad("short key", "# a comment\nalice short-key-15ch\n", "line 2: the KEY of alice needs");
    bad("name too long", QByteArray(33, 'n') + ' ' + aliceKey, "line 1: a NAME is 1 to 32");
    bad("name with a slash", "al/ice " + aliceKey, "line 1: a NAME");
    bad("key with a control", "alice " + aliceKey + "\x01", "line 1: the KEY of alice");
    bad("key not ASCII", "alice " + aliceKey + "\xc3\xa9", "line 1: the KEY of alice");
    bad("third word", "alice " + aliceKey + " admin", "line 1: the third word");
    bad("four words", "alice " + aliceKey + " moderator x", "line 1: needs NAME KEY");
    bad("name twice", "alice " + aliceKey + "\nalice " + bobKey, "line 2: alice is named twice");
    bad("key twice", "alice " + aliceKey + "\nbob " + aliceKey, "line 2: the KEY of bob is given");
}

void tst_WebFrontEnd::keysFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, problem);
    QFETCH(int, editors);
    QString why;
    const std::optional<WebKeys> keys = WebKeys::parse(text, &why);
    QCOMPARE(keys.has_value(), problem.isEmpty());
    if (!keys) {
        QVERIFY2(why.startsWith(problem), qPrintable(why));
        // Whatever went wrong, no key is repeated in the message that says so.
        QVERIFY(!why.contains(QString::fromLatin1(aliceKey)));
        QVERIFY(!why.contains(QString::fromLatin1(bobKey)));
        return;
    }
    QCOMPARE(keys->size(), editors);
    if (editors != 2)
        return;
    QCOMPARE(keys->find(aliceKey)->name, QStringLiteral("alice"));
    QVERIFY(!keys->find(aliceKey)->moderator);
    QCOMPARE(keys->find(bobKey)->name, QStringLiteral("bob"));
    QVERIFY(keys->find(bobKey)->moderator);
    // Near misses are no keys: a prefix, one more byte, one byte changed, another's case.
    for (const QByteArray &wrong :
         {aliceKey.chopped(1), aliceKey + 'x', QByteArray(aliceKey).replace('9', '8'),
          aliceKey.toUpper(), QByteArray(), QByteArray("alice")})
        QVERIFY2(!keys->find(wrong), wrong.constData());
}

void tst_WebFrontEnd::keysFileMustBeTheOwners_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("read");

    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0400") << 0400 << true;
    QTest::newRow("0700") << 0700 << true;
    QTest::newRow("group reads") << 0640 << false;
    QTest::newRow("group writes") << 0620 << false;
    QTest::newRow("others read") << 0604 << false;
    QTest::newRow("others write") << 0602 << false;
}

void tst_WebFrontEnd::keysFileMustBeTheOwners()
{
    QFETCH(int, mode);
    QFETCH(bool, read);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("keys"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(testKeys);
    file.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    QString problem;
    const std::optional<WebKeys> keys = WebKeys::load(path, &problem);
    QCOMPARE(keys.has_value(), read);
    if (read) {
        QCOMPARE(keys->size(), 2);
    } else {
        QVERIFY2(problem.startsWith(path) && problem.contains(QStringLiteral("read or written by "
                                                                             "others")),
                 qPrintable(problem));
    }
    QVERIFY(!WebKeys::load(folder.filePath(QStringLiteral("missing")), &problem));
    QVERIFY(problem.startsWith(QStringLiteral("cannot read")));
}

void tst_WebFrontEnd::originOfTheUpgrade_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");

    QTest::newRow("no origin") << QByteArray("Host: 127.0.0.1:80\r\n") << 101;
    QTest::newRow("own origin") << QByteArray(
                                       "Host: 127.0.0.1:80\r\nOrigin: http://127.0.0.1:80\r\n")
                                << 101;
    QTest::newRow("own origin, other case")
        << QByteArray("Host: LocalHost:80\r\nOrigin: http://localhost:80\r\n") << 101;
    QTest::newRow("named origin") << QByteArray(
                                         "Host: 127.0.0.1:80\r\nOrigin: https://Example.org\r\n")
                                  << 101;
    QTest::newRow("foreign origin")
        << QByteArray("Host: 127.0.0.1:80\r\nOrigin: http://evil.example\r\n") << 403;
    QTest::newRow("other port") << QByteArray(
                                       "Host: 127.0.0.1:80\r\nOrigin: http://127.0.0.1:81\r\n")
                                << 403;
    QTest::newRow("https of the own host")
        << QByteArray("Host: 127.0.0.1:80\r\nOrigin: https://127.0.0.1:80\r\n") << 403;
    QTest::newRow("opaque origin") << QByteArray("Host: 127.0.0.1:80\r\nOrigin: null\r\n") << 403;
    QTest::newRow("named origin with a path")
        << QByteArray("Host: 127.0.0.1:80\r\nOrigin: https://example.org/\r\n") << 403;
}

void tst_WebFrontEnd::originOfTheUpgrade()
{
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    m_web->setOrigins({QStringLiteral("https://example.org")});
    QCOMPARE(upgradeStatus(m_web->serverPort(), headers), status);
    QTRY_COMPARE(m_server->clientCount(), status == 101 ? 1 : 0);
}

void tst_WebFrontEnd::securityHeaders_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("connectSource"); // beside 'self'

    QTest::newRow("page") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n") << 200
                          << QByteArray(" ws://127.0.0.1:8080");
    QTest::newRow("ipv6 host") << QByteArray("GET /live.js HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n")
                               << 200 << QByteArray(" ws://[::1]:8080");
    QTest::newRow("not found") << QByteArray("GET /x HTTP/1.1\r\nHost: a\r\n\r\n") << 404
                               << QByteArray(" ws://a");
    QTest::newRow("host that is more than a host")
        << QByteArray("GET / HTTP/1.1\r\nHost: a; script-src *\r\n\r\n") << 200 << QByteArray();
    QTest::newRow("refused request")
        << QByteArray("GET / HTTP/2.0\r\nHost: a\r\n\r\n") << 505 << QByteArray();
    QTest::newRow("wrong method") << QByteArray("PUT / HTTP/1.1\r\nHost: a\r\n\r\n") << 405
                                  << QByteArray();
}

void tst_WebFrontEnd::securityHeaders()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, connectSource);
    const QByteArray response =
        exchange(request.replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n"));
    QCOMPARE(statusOf(response), status);
    QCOMPARE(headerOf(response, "X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(headerOf(response, "Referrer-Policy"), QByteArray("no-referrer"));
    const QList<QByteArray> policy = headerOf(response, "Content-Security-Policy").split(';');
    QList<QByteArray> directives;
    for (const QByteArray &directive : policy)
        directives.append(directive.trimmed());
    QVERIFY(directives.contains("default-src 'self'"));
    QVERIFY(directives.contains("script-src 'self'"));
    QVERIFY(directives.contains("style-src 'self'"));
    QVERIFY(directives.contains("frame-ancestors 'none'"));
    QVERIFY(directives.contains("connect-src 'self'" + connectSource));
    QVERIFY(!response.contains("unsafe-inline") && !response.contains("script-src *"));
}

void tst_WebFrontEnd::pageRoles_data()
{
    QTest::addColumn<bool>("editForAll");
    QTest::addColumn<QByteArray>("first"); // a text frame; empty: a binary Hello
    QTest::addColumn<QString>("answer");   // empty: none
    QTest::addColumn<int>("closeCode");    // after the first frame, or after an edit; 0: none
    QTest::addColumn<bool>("edits");

    const QString watcher = QStringLiteral("{\"edit\":false,\"moderator\":false,\"name\":null}");
    const QString anonymous = QStringLiteral("{\"edit\":true,\"moderator\":false,\"name\":null}");
    const int policy = QWebSocketProtocol::CloseCodePolicyViolated;
    const int key = WebViewer::KeyCloseCode;
    QTest::newRow("watcher") << false << QByteArray("{}") << watcher << policy << false;
    QTest::newRow("anyone edits") << true << QByteArray("{}") << anonymous << 0 << true;
    QTest::newRow("editor") << false << QByteArray("{\"key\":\"" + aliceKey + "\"}")
                            << QStringLiteral(
                                   "{\"edit\":true,\"moderator\":false,\"name\":\"alice\"}")
                            << 0 << true;
    QTest::newRow("moderator") << true << QByteArray("{\"key\":\"" + bobKey + "\"}")
                               << QStringLiteral(
                                      "{\"edit\":true,\"moderator\":true,\"name\":\"bob\"}")
                               << 0 << true;
    QTest::newRow("unknown key") << true << QByteArray("{\"key\":\"" + aliceKey + "x\"}")
                                 << QString() << key << false;
    QTest::newRow("key of another type")
        << false << QByteArray("{\"key\":17}") << QString() << policy << false;
    QTest::newRow("more than the key")
        << false << QByteArray("{\"key\":\"" + aliceKey + "\",\"edit\":true}") << QString()
        << policy << false;
    QTest::newRow("not json") << false << QByteArray("key=" + aliceKey) << QString() << policy
                              << false;
    QTest::newRow("json array") << true << QByteArray("[]") << QString() << policy << false;
    QTest::newRow("hello first, anyone edits") << true << QByteArray() << QString() << 0 << true;
    QTest::newRow("hello first, watcher") << false << QByteArray() << QString() << policy << false;
}

void tst_WebFrontEnd::pageRoles()
{
    QFETCH(bool, editForAll);
    QFETCH(QByteArray, first);
    QFETCH(QString, answer);
    QFETCH(int, closeCode);
    QFETCH(bool, edits);
    m_web->setKeys(*WebKeys::parse(testKeys, nullptr));
    m_web->setEditForAll(editForAll);
    ServerClient window;
    QVERIFY(window.connectTo(m_server->serverPort()));
    QVERIFY(window.fetchPicture());

    TestPage page(m_web->serverPort());
    QVERIFY(page.waitConnected());
    if (!first.isEmpty()) {
        page.socket.sendTextMessage(QString::fromLatin1(first));
        QTRY_VERIFY(!page.texts.isEmpty() || page.closed);
        QCOMPARE(page.texts.value(0), answer);
        if (answer.isEmpty()) {
            QCOMPARE(int(page.socket.closeCode()), closeCode);
            QTRY_COMPARE(m_server->clientCount(), 1);
            return;
        }
    }
    page.socket.sendBinaryMessage(Protocol::encodeHello());
    QTRY_VERIFY(!page.received.isEmpty());
    const QByteArray edit = setCell(1, 2, 3);
    page.socket.sendBinaryMessage(edit);
    if (!edits) {
        QTRY_VERIFY(page.closed);
        QCOMPARE(int(page.socket.closeCode()), closeCode);
        QCOMPARE(m_server->picture().cell(1, 2), quint8(EmptyCell));
        return;
    }
    // A window receives the page's edit as it would another window's, byte for byte, and so
    // does the page.
    const std::optional<QList<QByteArray>> relays = window.waitForRelays(1);
    QVERIFY(relays);
    QCOMPARE(relays->first(), edit);
    QTRY_VERIFY(page.received.endsWith(edit));
    // A text frame now is one too many.
    page.socket.sendTextMessage(QStringLiteral("{}"));
    QTRY_VERIFY(page.closed);
    QCOMPARE(int(page.socket.closeCode()), int(QWebSocketProtocol::CloseCodePolicyViolated));
}

void tst_WebFrontEnd::refusedEditOfAPageIsCorrected()
{
    m_web->setKeys(*WebKeys::parse(testKeys, nullptr));
    ClientSession::Limits limits = m_server->sessionLimits();
    limits.readOnly = true;
    m_server->setSessionLimits(limits);
    TestPage page(m_web->serverPort());
    QVERIFY(page.waitConnected());
    QVERIFY(page.ask(aliceKey).contains(QStringLiteral("\"edit\":true")));
    page.socket.sendBinaryMessage(Protocol::encodeHello());
    QTRY_VERIFY(!page.received.isEmpty());
    const qsizetype updated = page.received.size();
    // The page draws its edits at once; what the server sends back puts them right.
    const QByteArray edits =
        setCell(1, 2, 3) + Protocol::encodeCommand(Protocol::SetColorsCommand, 4, 5, 0);
    page.socket.sendBinaryMessage(edits);
    QTRY_VERIFY(page.received.size() > updated && page.shown(edits) == m_server->picture());
    QCOMPARE(m_server->counters().refused, 2u);
    QVERIFY(!page.closed);
}

void tst_WebFrontEnd::editingEndsWithTheRightToEdit_data()
{
    QTest::addColumn<QByteArray>("key"); // null: none
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("closed");

    QTest::newRow("author banned") << aliceKey << "ban alice" << true;
    QTest::newRow("another author banned") << aliceKey << "ban bob" << false;
    QTest::newRow("key gone") << aliceKey << "keys of bob" << true;
    QTest::newRow("key given to another name") << aliceKey << "alice's key to carol" << true;
    QTest::newRow("keys read again") << aliceKey << "same keys" << false;
    QTest::newRow("anyone may no longer edit") << QByteArray() << "no web-edit" << true;
    QTest::newRow("a key outlasts web-edit") << aliceKey << "no web-edit" << false;
}

void tst_WebFrontEnd::editingEndsWithTheRightToEdit()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, change);
    QFETCH(bool, closed);
    m_web->setKeys(*WebKeys::parse(testKeys, nullptr));
    m_web->setEditForAll(true);
    TestPage page(m_web->serverPort());
    QVERIFY(page.waitConnected());
    QVERIFY(page.ask(key).contains(QStringLiteral("\"edit\":true")));
    QCOMPARE(m_server->clientCount(), 1);

    const auto ban = [this](const QString &author) {
        Moderation::Change ban;
        ban.ban.author = author;
        QString error;
        QVERIFY2(m_server->store()->changeModeration(ban, &error), qPrintable(error));
    };
    if (change == QLatin1String("ban alice"))
        ban(QStringLiteral("alice"));
    else if (change == QLatin1String("ban bob"))
        ban(QStringLiteral("bob"));
    else if (change == QLatin1String("keys of bob"))
        m_web->setKeys(*WebKeys::parse("bob " + bobKey, nullptr));
    else if (change == QLatin1String("alice's key to carol"))
        m_web->setKeys(*WebKeys::parse("carol " + aliceKey, nullptr));
    else if (change == QLatin1String("same keys"))
        m_web->setKeys(*WebKeys::parse(testKeys, nullptr));
    else
        m_web->setEditForAll(false);

    if (!closed) {
        // Still drawing: its edit is applied.
        page.socket.sendBinaryMessage(Protocol::encodeHello() + setCell(3, 4, 5));
        QTRY_COMPARE(m_server->picture().cell(3, 4), quint8(5));
        QVERIFY(!page.closed);
        return;
    }
    QTRY_VERIFY(page.closed);
    QTRY_COMPARE(m_server->clientCount(), 0);
    if (!change.startsWith(QLatin1String("ban"))) {
        QCOMPARE(int(page.socket.closeCode()), WebViewer::KeyCloseCode);
        return;
    }
    // A banned author's key opens no page any more.
    TestPage again(m_web->serverPort());
    QVERIFY(again.waitConnected());
    QCOMPARE(again.ask(key), QString());
    QCOMPARE(int(again.socket.closeCode()), WebViewer::KeyCloseCode);
    QCOMPARE(again.socket.closeReason(), QStringLiteral("banned"));
}

void tst_WebFrontEnd::pageFloodIsHeldToTheEditRate_data()
{
    QTest::addColumn<bool>("page");

    QTest::newRow("window") << false;
    QTest::newRow("page") << true;
}

void tst_WebFrontEnd::pageFloodIsHeldToTheEditRate()
{
    QFETCH(bool, page);
    constexpr int rate = 50;
    constexpr int burst = rate * PictureServer::EditBurstSeconds;
    constexpr int sent = burst + rate / 2;
    m_server->setMaxEditsPerSecond(rate);
    m_web->setEditForAll(true);
    ServerClient observer;
    QVERIFY(observer.connectTo(m_server->serverPort()));
    QVERIFY(observer.fetchPicture());

    QByteArray edits;
    for (int i = 0; i < sent; ++i)
        edits += setCell(i % 22, i / 22, i % 8);
    ServerClient window;
    TestPage tab(m_web->serverPort());
    QVERIFY(tab.waitConnected());
    QElapsedTimer clock;
    if (page) {
        QCOMPARE(tab.ask({}), QStringLiteral("{\"edit\":true,\"moderator\":false,\"name\":null}"));
        clock.start();
        tab.socket.sendBinaryMessage(edits);
    } else {
        QVERIFY(window.connectTo(m_server->serverPort()));
        clock.start();
        window.send(edits);
    }
    // The burst goes through at once; the rest as the allowance returns, and never faster,
    // however long the machine took to get here.
    QTRY_VERIFY(observer.relaysReceived() >= burst);
    const qint64 allowed = burst + rate * clock.elapsed() / 1000 + 1;
    QVERIFY2(
        observer.relaysReceived() <= allowed,
        qPrintable(
            QStringLiteral("%1 relays, %2 allowed").arg(observer.relaysReceived()).arg(allowed)));
    QTRY_COMPARE(observer.relaysReceived(), sent);
    QCOMPARE(m_server->counters().applied, quint64(sent));
    if (!page)
        return;

    // The server holds what waits for the allowance, within a bound: beyond it, the page goes.
    QByteArray frame;
    while (frame.size() + 8 <= WebViewer::MaxEditorFrame)
        frame += setCell(1, 1, 1);
    for (int i = 0; i <= PictureServer::MaxHeldInput / frame.size(); ++i)
        tab.socket.sendBinaryMessage(frame);
    QTRY_VERIFY(tab.closed);
    QCOMPARE(m_server->counters().droppedBy.at(QStringLiteral("flooding")), 1u);
    QTRY_COMPARE(m_server->clientCount(), 1);
}

void tst_WebFrontEnd::tabsOfOneNameShareTheAllowance_data()
{
    QTest::addColumn<QByteArray>("secondKey");

    QTest::newRow("one name") << aliceKey;
    QTest::newRow("two names") << bobKey;
}

void tst_WebFrontEnd::tabsOfOneNameShareTheAllowance()
{
    QFETCH(QByteArray, secondKey);
    constexpr int rate = 100;
    constexpr int burst = rate * PictureServer::EditBurstSeconds;
    m_server->setMaxEditsPerSecond(rate);
    m_web->setKeys(*WebKeys::parse(testKeys, nullptr));
    ServerClient observer;
    QVERIFY(observer.connectTo(m_server->serverPort()));
    QVERIFY(observer.fetchPicture());
    TestPage first(m_web->serverPort());
    TestPage second(m_web->serverPort());
    QVERIFY(first.waitConnected() && second.waitConnected());
    QVERIFY(first.ask(aliceKey).contains(QStringLiteral("\"edit\":true")));
    QVERIFY(second.ask(secondKey).contains(QStringLiteral("\"edit\":true")));

    QByteArray edits;
    for (int i = 0; i < burst; ++i)
        edits += setCell(i % 22, i / 22 % 23, i % 8);
    QElapsedTimer clock;
    clock.start();
    first.socket.sendBinaryMessage(edits);
    second.socket.sendBinaryMessage(edits);
    if (secondKey != aliceKey) {
        // Each editor has a burst of their own.
        QTRY_COMPARE(observer.relaysReceived(), 2 * burst);
        return;
    }
    // Both tabs' edits have reached the server once some wait there: one allowance for both.
    QTRY_VERIFY(observer.relaysReceived() >= burst && m_server->largestBufferedInput() > 0);
    const qint64 allowed = burst + rate * clock.elapsed() / 1000 + 1;
    QVERIFY2(
        observer.relaysReceived() <= allowed,
        qPrintable(
            QStringLiteral("%1 relays, %2 allowed").arg(observer.relaysReceived()).arg(allowed)));
}

void tst_WebFrontEnd::tabsOfOneNameShareTheCooldown_data()
{
    QTest::addColumn<QByteArray>("secondKey");
    QTest::addColumn<bool>("secondApplied");

    QTest::newRow("one name") << aliceKey << false;
    QTest::newRow("two names") << bobKey << true;
}

void tst_WebFrontEnd::tabsOfOneNameShareTheCooldown()
{
    QFETCH(QByteArray, secondKey);
    QFETCH(bool, secondApplied);
    m_server->setCooldown(60 * 60 * 1000);
    m_web->setKeys(*WebKeys::parse(testKeys, nullptr));
    TestPage first(m_web->serverPort());
    TestPage second(m_web->serverPort());
    QVERIFY(first.waitConnected() && second.waitConnected());
    QVERIFY(first.ask(aliceKey).contains(QStringLiteral("\"edit\":true")));
    QVERIFY(second.ask(secondKey).contains(QStringLiteral("\"edit\":true")));
    first.socket.sendBinaryMessage(Protocol::encodeHello() + setCell(1, 1, 1));
    QTRY_COMPARE(m_server->picture().cell(1, 1), quint8(1));
    second.socket.sendBinaryMessage(Protocol::encodeHello() + setCell(2, 2, 2));
    QTRY_COMPARE(m_server->counters().messages, 4u);
    QCOMPARE(m_server->picture().cell(2, 2), quint8(secondApplied ? 2 : EmptyCell));
    QCOMPARE(m_server->counters().refused, secondApplied ? 0u : 1u);
}

void tst_WebFrontEnd::importGivesTheDesktopRows_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("format");

    for (int format = 0; format < canvasFormats().size(); ++format) {
        const CanvasFormat &shape = *canvasFormats().at(format);
        QImage image(shape.columns, shape.rows, QImage::Format_RGB32);
        const QByteArray cells = TestSupport::patternCells(format);
        for (int y = 0; y < shape.rows; ++y)
            for (int x = 0; x < shape.columns; ++x)
                image.setPixelColor(x, y,
                                    shape.palette.at(quint8(cells.at(y * shape.columns + x))));
        QTest::addRow("pattern of format %d", format) << image << "pattern.png" << format;
    }
    QImage halves(100, 60, QImage::Format_RGB32);
    for (int y = 0; y < halves.height(); ++y)
        for (int x = 0; x < halves.width(); ++x)
            halves.setPixelColor(x, y, x < 50 ? QColor(Qt::red) : QColor(Qt::blue));
    QTest::newRow("halves bmp") << halves << "halves.bmp" << 2;
    QTest::newRow("halves jpeg") << halves << "halves.jpg" << 3;
    QTest::newRow("indexed png") << halves.convertToFormat(QImage::Format_Indexed8) << "indexed.png"
                                 << 0;
    QTest::newRow("mono bmp") << halves.convertToFormat(QImage::Format_Mono) << "mono.bmp" << 1;
    // A suffix that lies: the desktop program reads it by its content too.
    QTest::newRow("png named bmp") << halves << "lies.bmp.png" << 3;
}

void tst_WebFrontEnd::importGivesTheDesktopRows()
{
    QFETCH(QImage, image);
    QFETCH(QString, fileName);
    QFETCH(int, format);
    QTemporaryDir folder;
    const QString path = folder.filePath(fileName);
    const QByteArray suffix = fileName.section(QLatin1Char('.'), 1, 1).toLatin1();
    QVERIFY(image.save(path, suffix.constData()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();

    // What Load Image sends for the file.
    const CanvasFormat &shape = *canvasFormats().at(format);
    const QImage cells = imageToCells(QImage(path), shape);
    QByteArray rows;
    for (int y = 0; y < shape.rows; ++y)
        rows += Protocol::encodeRowData(quint8(y), quint8(shape.columns), cells.constScanLine(y));

    m_web->setEditForAll(true);
    // An address of its own for each row: one import a second from any one.
    static int row = 0;
    const QHostAddress source(QStringLiteral("127.0.0.%1").arg(2 + row++));
    const QByteArray response =
        postImport(m_web->serverPort(), "?format=" + QByteArray::number(format), bytes, source);
    QCOMPARE(statusOf(response), 200);
    QCOMPARE(headerOf(response, "Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(bodyOf(response), rows);
}

void tst_WebFrontEnd::importBounds_data()
{
    QTest::addColumn<bool>("editForAll");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer"); // its start

    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "PNG");
    // A BMP head that claims 10000 x 10000 pixels and holds none of them.
    QByteArray huge("BM", 2);
    const auto le32 = [&huge](quint32 value) {
        for (int i = 0; i < 4; ++i)
            huge += char((value >> (8 * i)) & 0xff);
    };
    le32(54 + 16);
    le32(0);
    le32(54);
    le32(40);
    le32(10000);
    le32(10000);
    huge += QByteArray("\x01\x00\x18\x00", 4);
    for (int i = 0; i < 6; ++i)
        le32(0);
    huge += QByteArray(16, '\0');
    const QByteArray bearer = "Authorization: Bearer " + aliceKey + "\r\n";

    QTest::newRow("anyone") << true << QByteArray() << png << QByteArray() << 200 << QByteArray();
    QTest::newRow("editor's key") << false << QByteArray() << png << bearer << 200 << QByteArray();
    QTest::newRow("no right") << false << QByteArray() << png << QByteArray() << 403
                              << QByteArray("may not edit");
    QTest::newRow("unknown key") << true << QByteArray() << png
                                 << QByteArray("Authorization: Bearer " + aliceKey + "x\r\n") << 403
                                 << QByteArray("may not edit");
    QTest::newRow("not an image") << true << QByteArray() << QByteArray("GIF89a, or so it says")
                                  << QByteArray() << 400 << QByteArray("Unable to open image.");
    QTest::newRow("empty") << true << QByteArray() << QByteArray() << QByteArray() << 400
                           << QByteArray("Unable to open image.");
    QTest::newRow("huge picture") << true << QByteArray() << huge << QByteArray() << 413
                                  << QByteArray("The image has more than");
    QTest::newRow("no such format") << true << QByteArray("?format=4") << png << QByteArray() << 400
                                    << QByteArray("format must be 0 to 3");
    // Refused on its head: the 4 MiB and a byte are never sent.
    QTest::newRow("too large") << true << QByteArray() << QByteArray()
                               << QByteArray("Content-Length: 4194305\r\n") << 413
                               << QByteArray("request body too large");
}

void tst_WebFrontEnd::importBounds()
{
    QFETCH(bool, editForAll);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    m_web->setKeys(*WebKeys::parse(testKeys, nullptr));
    m_web->setEditForAll(editForAll);
    static int row = 0;
    const QHostAddress source(QStringLiteral("127.0.1.%1").arg(2 + row++));
    QByteArray response;
    if (headers.startsWith("Content-Length")) {
        // By hand: the header of its own is the only length.
        response = exchange("POST /import HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n", source);
    } else {
        response = postImport(m_web->serverPort(), query, body, source, headers);
    }
    QCOMPARE(statusOf(response), status);
    QVERIFY2(bodyOf(response).startsWith(answer), bodyOf(response).constData());
    if (status != 200)
        return;
    QCOMPARE(bodyOf(response).size(), qsizetype(m_server->picture().format().rows) *
                                          (Protocol::HeaderSize + Protocol::RowDataPrefixSize +
                                           m_server->picture().format().columns));
    // At most one a second from an address: the next at once is turned away.
    response = postImport(m_web->serverPort(), query, body, source, headers);
    QCOMPARE(statusOf(response), 429);
}

CELVANE_TEST_MAIN(tst_WebFrontEnd)
#include "tst_webfrontend.moc"
