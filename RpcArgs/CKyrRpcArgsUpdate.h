#pragma once
// Argument records of the update protocol between the launcher and the update server (and between
// peers): the applications whose build is asked for, crash dumps and log files for upload, the user's
// system information, the updater's statistics, a block hash, a request for a block or one of its
// transfer units, a transfer unit, a build-information file in transit, and a peer's address. Under
// the RPC serializer a byte vector holds at most 1,048,576 bytes and a list of records at most 102,400.
// Records are copied by value into lists (vectors or lists of records); a copy is a new, unshared
// record. Pattern and threading: RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

// One application whose build GetBuildInfo asks for.
#define KYR_RPC_ARGS_MEMBERS_CUpdatableApplication(MEMBER) MEMBER("int", m_updAppId)
KYR_RPC_ARGS_CLASS(CUpdatableApplication)

// A crash dump and a log file for upload: the file's name and its gzip-compressed content. Same
// layout, distinct classes.
#define KYR_RPC_ARGS_MEMBERS_CUsCrashDump(MEMBER)                                                                      \
    MEMBER("std::string", m_fileName)                                                                                  \
    MEMBER("TCharVec", m_zip)
KYR_RPC_ARGS_CLASS(CUsCrashDump)

#define KYR_RPC_ARGS_MEMBERS_CUsLogFile(MEMBER)                                                                        \
    MEMBER("std::string", m_fileName)                                                                                  \
    MEMBER("TCharVec", m_zip)
KYR_RPC_ARGS_CLASS(CUsLogFile)

// The user's system information. The launcher's collector derives from it without adding members,
// so it serializes exactly as this record; CreateInstance always makes this base record.
#define KYR_RPC_ARGS_MEMBERS_CUsUserSysInfo(MEMBER)                                                                    \
    MEMBER("std::wstring", m_os)                                                                                       \
    MEMBER("std::wstring", m_processor)                                                                                \
    MEMBER("std::wstring", m_video)                                                                                    \
    MEMBER("std::wstring", m_videoChipset)                                                                             \
    MEMBER("std::wstring", m_avDetected)                                                                               \
    MEMBER("std::wstring", m_lastResolution)                                                                           \
    MEMBER("std::wstring", m_disconnectReason)                                                                         \
    MEMBER("__int64", m_processorCores)                                                                                \
    MEMBER("__int64", m_processorLogicalProcs)                                                                         \
    MEMBER("__int64", m_processorClockSpeed)                                                                           \
    MEMBER("__int64", m_videoMemory)                                                                                   \
    MEMBER("__int64", m_freeMemory)                                                                                    \
    MEMBER("__int64", m_totalMemory)                                                                                   \
    MEMBER("__int64", m_qualitySpec)                                                                                   \
    MEMBER("__int64", m_ProblemType)                                                                                   \
    MEMBER("__int64", m_transportDisconnectId)                                                                         \
    MEMBER("__int64", m_logicDisconnectId)                                                                             \
    MEMBER("__int64", m_ghGameId)                                                                                      \
    MEMBER("int", m_objectGUID)
KYR_RPC_ARGS_CLASS(CUsUserSysInfo)

// The updater's network and transfer statistics, sent with crash-dump uploads.
#define KYR_RPC_ARGS_MEMBERS_CUsUpdaterInfo(MEMBER)                                                                    \
    MEMBER("std::wstring", m_adapterDescription)                                                                       \
    MEMBER("std::wstring", m_adapterFriendlyName)                                                                      \
    MEMBER("int", m_adapterIfType)                                                                                     \
    MEMBER("std::string", m_localIp)                                                                                   \
    MEMBER("int", m_p2pAcceptLimitAtStart)                                                                             \
    MEMBER("int", m_p2pAcceptStableAtEnd)                                                                              \
    MEMBER("int", m_blocksRecvFromUs)                                                                                  \
    MEMBER("int", m_blocksRecvFromPeers)                                                                               \
    MEMBER("int", m_blocksSentToPeers)                                                                                 \
    MEMBER("bool", m_upnpIsUsed)                                                                                       \
    MEMBER("bool", m_upnpDeviceIsFound)                                                                                \
    MEMBER("std::wstring", m_upnpDeviceDescription)                                                                    \
    MEMBER("std::wstring", m_upnpDeviceFriendlyName)                                                                   \
    MEMBER("std::wstring", m_upnpDeviceManufacturer)                                                                   \
    MEMBER("std::wstring", m_upnpDeviceModel)                                                                          \
    MEMBER("std::string", m_upnpService)
KYR_RPC_ARGS_CLASS(CUsUpdaterInfo)

// A hash: the 20-byte SHA-1 of one block, or of the packed build information the launcher holds.
#define KYR_RPC_ARGS_MEMBERS_CUsHash(MEMBER) MEMBER("TCharVec", m_hash)
KYR_RPC_ARGS_CLASS(CUsHash)

// A request for one block (unit index -1: all its units) or for one transfer unit of it.
#define KYR_RPC_ARGS_MEMBERS_CUsTransferUnitInfo(MEMBER)                                                               \
    MEMBER("TCharVec", m_hash)                                                                                         \
    MEMBER("int", m_transferUnitIndex)
KYR_RPC_ARGS_CLASS(CUsTransferUnitInfo)

// One transfer unit of a block: the block's hash, the unit's index in the block, the unit's bytes.
#define KYR_RPC_ARGS_MEMBERS_CUsTransferUnit(MEMBER)                                                                   \
    MEMBER("TCharVec", m_hash)                                                                                         \
    MEMBER("int", m_transferUnitIndex)                                                                                 \
    MEMBER("TCharVec", m_data)
KYR_RPC_ARGS_CLASS(CUsTransferUnit)

// The complete image of a build-information file.
#define KYR_RPC_ARGS_MEMBERS_CUsBuildInfo(MEMBER) MEMBER("TCharVec", m_data)
KYR_RPC_ARGS_CLASS(CUsBuildInfo)

// A peer's address: host as text, TCP port.
#define KYR_RPC_ARGS_MEMBERS_CNetAddress(MEMBER)                                                                       \
    MEMBER("std::string", m_host)                                                                                      \
    MEMBER("int", m_port)
KYR_RPC_ARGS_CLASS(CNetAddress)

} // namespace CKyrRpcArgs
