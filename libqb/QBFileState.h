// The states of a download and the state that the local API shows for each.
//
// A record keeps its state as the state's name in its member "status"; code turns the name
// into the state object with QBFileState::getInstance and compares states by address with
// the static members. All values are created during static initialization and never change.
#pragma once

#include <string>

#include "QBControlPlaneProtocol.h"
#include "QBEnumeration.h"

class QBExternalFileState : public QBEnumeration {
public:
    static const QBExternalFileState S_NONE;  // the empty name
    static const QBExternalFileState S_WAITING;
    static const QBExternalFileState S_DOWNLOADING;
    static const QBExternalFileState S_PAUSED;
    static const QBExternalFileState S_COMPLETE;
    static const QBExternalFileState S_INSUFFICIENT_DISK_SPACE;
    static const QBExternalFileState S_DISCONNECTED;
    static const QBExternalFileState S_NOT_FOUND;
    static const QBExternalFileState S_MOVING;
    static const QBExternalFileState S_FORBIDDEN;

private:
    explicit QBExternalFileState(std::string name);
};

class QBFileState : public QBEnumeration {
public:
    using StatusValue = QBControlPlaneProtocol::CliCnDlStat::StatusValue;

    static const QBFileState S_UNKNOWN;
    static const QBFileState S_SEARCHING;
    static const QBFileState S_WAITING;
    static const QBFileState S_DOWNLOADING;
    static const QBFileState S_PAUSED;
    static const QBFileState S_COMPLETE;
    static const QBFileState S_INSUFFICIENT_DISK_SPACE;
    static const QBFileState S_DISCONNECTED;
    static const QBFileState S_NOT_FOUND;
    static const QBFileState S_MOVING;
    static const QBFileState S_FORBIDDEN;

    // The state registered under exactly that name; S_UNKNOWN (with a warning unless the name
    // is "UNKNOWN") when there is none.
    static const QBFileState& getInstance(const std::string& name);

    // The name of the state that the local API shows ("" for UNKNOWN and SEARCHING).
    const std::string& getExternalFileState() const;
    // The status of a file in this state in the download-statistics report; null for none.
    const StatusValue* getDownloadStatisticsStatus() const { return m_downloadStatisticsStatus; }

private:
    QBFileState(std::string name, const QBExternalFileState& external,
                const StatusValue* downloadStatisticsStatus);

    const QBExternalFileState& m_external;
    const StatusValue* const m_downloadStatisticsStatus;
};
