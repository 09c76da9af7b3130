#pragma once
// The update engine's start parameters of the launcher, decided in one place for both shells (the
// window's dialog logic and the terminal's dialog), so that a server that serves one serves the
// other: the application ids, the signature check with the update server's key, the connection
// time-out and the server's idle limit, the update-server connection, the reconnect, the restore
// settings, the crash-dump upload, the system information and the peer-to-peer part with both of
// its connection configurations. A setting that does not read as its type or lies outside its range
// logs a warning that names the record and its value, and its default is used.
//
// Each shell then adds only what is its own: its handlers in the table and the receiver of the
// game-master server's answers. Free functions; the GUI thread (they read the launcher's settings,
// options and system information through its environment).

#include <string>

class CKyrRpcOwner;
class CKyrUcEnv;
struct SKyrUcSessionInfo;
struct SKyrUpdClientEngineParams;

// The application ids the launcher updates: its own files, then the game's files. A published build
// must hold both.
constexpr int KYR_UC_UPDATER_APP_ID = 4;
constexpr int KYR_UC_GAME_APP_ID = 3;

// "Connection timeout (s)": how long the launcher tries to reach the update server. Used when the
// record is empty or not a number of seconds above 0 and at most the maximum.
constexpr double KYR_UC_CONNECTION_TIMEOUT_DEFAULT = 30.0;
constexpr double KYR_UC_CONNECTION_TIMEOUT_MAX = 3600.0;
// How long the update server may stay silent while the launcher waits for its answer before the
// connection counts as lost; at least three of the connection's keep-alive pauses
// ("Us keep alive pause (s)").
constexpr double KYR_UC_SERVER_IDLE_LIMIT = 60.0;

// For test runs of several launchers on one machine: the launcher's own IP, which it connects to
// the update server and to peers from and its peer server listens on.
constexpr const char* KYR_UC_LOCAL_ADDRESS_VARIABLE = "KYR_UC_LOCAL_ADDRESS";

// Fills params (as constructed, with the engine's default handlers) for the full update, or for the
// low-level update when lowLevel (login kind 2; every handler the low-level run does not use is
// CKyrUpdClientHandlerUnexpected). gmReceiver: the shell's receiver of the game-master server's
// answers (full update only; borrowed for the run). Logs the decided values (one line, as
// KyrUcDescribeStartParams gives them).
void KyrUcMakeStartParams(SKyrUpdClientEngineParams& params, const SKyrUcSessionInfo& session, bool lowLevel,
                          CKyrUcEnv* env, CKyrRpcOwner* gmReceiver);

// The values both shells must agree on, as "name=value" pairs separated by blanks.
std::string KyrUcDescribeStartParams(const SKyrUpdClientEngineParams& params);
