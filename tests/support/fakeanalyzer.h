// A scripted stand-in for the analyzer: a control server and a stream server
// on loopback, driven by the test. The test reads the commands the connector
// wrote and answers them.

#ifndef FAKEANALYZER_H
#define FAKEANALYZER_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

class FakeAnalyzer : public QObject {
    Q_OBJECT

public:
    explicit FakeAnalyzer(QObject *parent = nullptr);

    // Listens on a control port whose successor is free for the stream.
    bool listen(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    quint16 controlPort() const { return controlServer.serverPort(); }
    quint16 streamPort() const { return streamServer.serverPort(); }
    QHostAddress address() const { return controlServer.serverAddress(); }

    // Waits for the connector to connect (control or stream).
    bool waitForControl(int timeoutMs = 5000);
    bool waitForStream(int timeoutMs = 5000);
    QTcpSocket *control() const { return controlSocket; }
    QTcpSocket *stream() const { return streamSocket; }

    // The next command line the connector wrote, line feed included; empty
    // when none arrived in time.
    QByteArray nextCommand(int timeoutMs = 5000);
    // True when no further command arrives within the time.
    bool noCommandWithin(int timeoutMs);

    void reply(const QByteArray &bytes);
    void sendStream(const QByteArray &bytes);

    // Answers the whole start-up sequence with success and well-formed
    // replies, checking each command, then the given number of tuning
    // commands that streaming starts with (kept in initialTuning).
    bool runStartup(const QByteArray &deviceInfoLine = defaultDeviceInfo(), int tuningCommands = 1);
    QList<QByteArray> initialTuning;
    static QByteArray defaultDeviceInfo();
    static QByteArray defaultRbwList();
    static QByteArray defaultReferenceLevelList();
    // The start-up commands in order for a given stream port.
    static QList<QByteArray> startupCommands(quint16 streamPort);

    // Stream packet pieces with the given fields (the reserved bytes are zero).
    static QByteArray packetHeader(quint16 packetType, quint32 contextSize, quint32 sampleCount,
        quint32 sampleSize, quint16 byteOrder = 0x55AA, quint16 headerVersion = 1);
    static QByteArray contextBlock(quint16 sampleFormat, float sampleRate);
    // A whole stream packet with the given fields.
    static QByteArray packet(quint32 sampleCount, float sampleRate, const QByteArray &samples = {},
        quint16 packetType = 1, quint32 contextSize = 52, quint32 sampleSize = 4,
        quint16 sampleFormat = 2, quint16 byteOrder = 0x55AA, quint16 headerVersion = 1);
    static QByteArray nonIQPacket(
        quint16 packetType, quint32 contextSize, quint32 sampleCount, quint32 sampleSize);

private:
    QTcpServer controlServer;
    QTcpServer streamServer;
    QTcpSocket *controlSocket = nullptr;
    QTcpSocket *streamSocket = nullptr;
    QByteArray controlInput;
};

#endif // FAKEANALYZER_H
