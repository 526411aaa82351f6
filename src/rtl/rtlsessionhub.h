// The RTL-TCP clients: one session by default, the newest connection taking
// over; several sharing the stream when allowed, the longest-connected one
// controlling the tuning. The hub applies the client limit, passes control
// on when the controlling client leaves, acts on the clients' commands, and
// fans each block of analyzer samples out through the output stage.

#ifndef RTLSESSIONHUB_H
#define RTLSESSIONHUB_H

#include "repeatedlinelog.h"
#include "rtlclientaccess.h"
#include "rtlclientinfo.h"
#include "rtloutputmode.h"
#include "rtloutputstage.h"
#include "rtlprotocol.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <vector>

class QIODevice;
class QTcpSocket;
class RtlSession;

class RtlSessionHub : public QObject {
    Q_OBJECT

public:
    static constexpr int MaxClients = 64;

    // A client's request the bridge does not follow, for the log.
    enum class Unfollowed {
        // A sample rate the resampled output cannot serve.
        RefusedRate,
        // A sample rate other than the zero-insertion output's.
        ZeroInsertionRate,
        // Tuning from a client that does not control.
        IgnoredTuning,
    };

    explicit RtlSessionHub(QObject *parent = nullptr);
    ~RtlSessionHub() override;

    // How many clients may connect at once. 1, the default, keeps one
    // session that the newest connection takes over; with more, a connection
    // beyond the limit is closed at once. Applies to the next connection.
    void setClientLimit(int limit);
    int clientLimit() const { return limit; }

    // Which addresses may connect and which of them may tune; empty rules
    // admit anyone. Applies to the connected clients as well: one no
    // longer allowed is closed, and control passes on when its holder may
    // no longer tune.
    void setAccess(const ClientAddressRule &allowed, const ClientAddressRule &controlling);
    const RtlClientAccess &access() const { return clientAccess; }
    // Connections closed because their address is not allowed.
    qint64 refusedAddresses() const { return clientAccess.refusedCount(); }

    // Zero insertion (the default) or resampling to each client's rate;
    // takes effect at the next block.
    void setOutputMode(RtlOutputMode mode);
    RtlOutputMode outputMode() const { return output.mode(); }

    // The stream's state as the clients see it: their output rate follows
    // the analyzer's rate while it streams and is 0 otherwise. False when
    // the resampled output cannot take this rate.
    bool setInputRate(int rate);
    int inputRate() const { return output.inputRate(); }
    void setStreaming(bool streaming);
    // The rate the controlling client last asked for, 0 when it has not.
    quint32 controllingRequestedRate() const;

    // Takes an accepted connection: sends the dongle header and starts a
    // session, or closes it at once when its address is not allowed or the
    // limit is reached.
    void addClient(QTcpSocket *socket);
    bool hasClients() const { return !sessions.empty(); }
    // The socket of the client whose set-frequency commands retune the
    // analyzer; null without clients, or when none of them may tune.
    QTcpSocket *controllingSocket() const;
    // Ends the controlling client's session, as its socket closing would,
    // or reads its pending commands.
    void endControllingSession();
    void readControllingSession();

    QList<RtlClientInfo> clients() const;
    // Blocks not written to a client because it had not taken the earlier
    // ones, summed over every client since construction.
    qint64 droppedBlocks() const { return output.totalDroppedBlocks(); }

    // Converts a block of analyzer samples for every client and hands it to
    // the system at once.
    void writeBlock(const uchar *samples, int sampleCount);

signals:
    void clientArrived(QString peer);
    void clientLeft(QString peer);
    // The one session was taken over by a new connection; clientLeft for
    // the replaced peer follows at once.
    void clientReplaced(QString peer, QString byPeer);
    // What the client asked for and did not get, in a sentence.
    void requestNotFollowed(RtlSessionHub::Unfollowed kind, QString peer, QString text);
    // A connection beyond the client limit, closed at once.
    void clientRefused(QString peer);
    // The client whose set-frequency commands now retune the analyzer.
    void controlTaken(QString peer);
    // A client asked for something or its output changed.
    void changed();
    // The controlling client asks for a centre frequency, also when control
    // passes to a client that has asked for one before.
    void frequencyRequested(quint32 frequency);
    // The controlling client asks for a sample rate.
    void rateRequested(quint32 rate);
    // The controlling client's socket, null when the last one left.
    void controlChanged(QTcpSocket *socket);
    void outputModeChanged(RtlOutputMode mode);

private:
    friend class VexaConnectorProbe;

    // Closes a connection from an address that is not allowed.
    void refuse(QTcpSocket *socket);
    void endSession(RtlSession *session);
    void handOverControl();
    // A command of the given session; null for commands fed without one,
    // which act as the controlling client's.
    void handleCommand(RtlSession *session, const RtlCommand &command);
    void readCommandsWithoutSession(QIODevice *device);
    // Tells when a zero-insertion client asks for a rate it does not get.
    void checkZeroInsertionRate(const RtlSession *session, quint32 rate);

    int limit = 1;
    bool streaming = false;
    // The stream rate a zero-insertion client was last told to set.
    int announcedRate = 0;
    RtlOutputStage output;
    // In the order they connected; the first one that may tune controls.
    std::vector<RtlSession *> sessions;
    RtlSession *controller = nullptr;
    RtlClientAccess clientAccess;
    // The clock of the refusal log.
    QElapsedTimer sinceStart;
    // The clients' logged commands, a flood of one summarised.
    RepeatedLineLog commandLog;
};

#endif // RTLSESSIONHUB_H
