// Arbitrary bytes through the connector's real stream reader, fed from a
// buffer instead of the analyzer's socket, with an RTL-TCP client connected
// over loopback so that full sample blocks are converted and sent.
//
// Input: the first byte is the segment size (0: the whole stream arrives at
// once, otherwise that many bytes per ready-read); the rest is the stream.

#include "fuzzharness.h"
#include "iqsamples.h"
#include "rtlprotocol.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstddef>
#include <cstdint>

namespace {

constexpr int SetupTimeoutMs = 5000;
constexpr int SetupPollMs = 10;
constexpr int DrainTimeoutMs = 2000;
constexpr int DrainPollMs = 10;
// Bytes 2 to 11 of every 12-byte output group are zero samples.
constexpr char RtlZeroSample = char(0x80);
constexpr int RtlConvertedBytes = 2;

// Built once: an application object for the sockets and the rate timer, a
// silent stand-in for the analyzer's control port, the connector and one
// RTL-TCP client that stays connected across inputs.
struct Harness {
    Harness();
    void drainClient();

    FuzzApplication application { "fuzz_stream_reader" };
    QTcpServer analyzerControl;
    FuzzConnector connector;
    QTcpSocket client;
    // Sample bytes the client has received, to check the 12-byte grouping.
    qint64 clientBytes = 0;
};

Harness::Harness()
{
    fuzzCheck(analyzerControl.listen(QHostAddress::LocalHost), "control stand-in listens");
    connector.start(QHostAddress(QHostAddress::LocalHost), analyzerControl.serverPort(),
        QHostAddress(QHostAddress::LocalHost), 0);
    fuzzCheck(connector.isListening(), "connector listens for clients");
    client.connectToHost(QHostAddress::LocalHost, connector.listeningPort());
    QElapsedTimer timer;
    timer.start();
    while ((!connector.controllingClient() || client.bytesAvailable() < RtlDongleHeaderSize)
        && timer.elapsed() < SetupTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, SetupPollMs);
    fuzzCheck(client.read(RtlDongleHeaderSize) == QByteArray(RtlDongleHeader, RtlDongleHeaderSize),
        "client receives the dongle header");
}

// Moves the session's output to the client and checks that every I/Q pair
// sits at the start of its 12-byte group, across block and input borders.
void Harness::drainClient()
{
    QTcpSocket *session = connector.controllingClient();
    fuzzCheck(session != nullptr, "client session survives the stream");
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        session->flush();
        client.waitForReadyRead(session->bytesToWrite() > 0 ? DrainPollMs : 0);
        const QByteArray output = client.readAll();
        for (int i = 0; i < output.size(); ++i) {
            if ((clientBytes + i) % RtlBytesPerSample >= RtlConvertedBytes)
                fuzzCheck(output.at(i) == RtlZeroSample, "output keeps its 12-byte groups");
        }
        clientBytes += output.size();
        if ((output.isEmpty() && session->bytesToWrite() == 0) || timer.elapsed() > DrainTimeoutMs)
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Lives as long as the process, like the application object it holds.
    static Harness *harness = new Harness;
    if (size == 0)
        return 0;
    const int segment = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), int(size - 1));

    QByteArray arrived;
    QBuffer device(&arrived);
    // Unbuffered, so that bytes appended to the array later are seen.
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // The reader stops only once its device is unreadable: on an error the
    // connector aborts its socket, so the harness closes the buffer.
    qint64 consumed = -1;
    QObject::connect(&harness->connector, &VexaConnector::onStateReport, &device,
        [&device, &consumed](VexaConnector::ConnectorState state, const QString &) {
            if (state != VexaConnector::StateError || !device.isOpen())
                return;
            consumed = device.pos();
            device.close();
        });

    harness->connector.attachStream(&device);
    const int step = segment == 0 ? stream.size() : segment;
    for (int at = 0; at < stream.size() && device.isOpen(); at += step) {
        arrived.append(stream.mid(at, step));
        harness->connector.streamReadyRead();
    }

    if (device.isOpen()) {
        consumed = device.pos();
        // The reader returns only when a state lacks data, and no state waits
        // for more than a context block.
        fuzzCheck(device.bytesAvailable() < StreamContextSize, "reader consumes what it can");
    }
    fuzzCheck(harness->connector.streamBytesCounted() == consumed, "every byte read is counted");
    harness->drainClient();
    return 0;
}
