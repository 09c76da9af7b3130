#pragma once
// The causes that go with the update engine's errors (CKyrUpdClientEngine::SetErrorIsDetected): what
// failed in words a player can act on, the same in the log and in the terminal. Free functions; any
// thread (each reads only the calling thread's last error).

#include <string>
#include <vector>

// A failed file operation: the file layer's last failure on this thread (the operation, the file and
// the system error) when there is one, else the path, when given, with the thread's last system error.
std::string KyrUpdFileErrorCause(const std::wstring& path = std::wstring());

// A connection to the update server that did not come up within the seconds: its address and what
// stopped it. connected: a TCP connection stood, but the server never answered on it; else
// connectError is the socket error of the last attempt (0: none was reported; a reset is named as the
// server closing the connection).
std::string KyrUpdConnectErrorCause(const std::string& host, int port, bool connected, int connectError, double seconds);

// A connection to the update server that the server or the path ended (reason: the transport's
// disconnect reason, KYR_DR_*): its address and how it ended, e.g. "the update server at H:P closed
// the connection".
std::string KyrUpdLostConnectionCause(const std::string& host, int port, int reason);

// A build whose applications are not those the launcher updates: empty when the build holds every
// wanted id, else one line naming both lists.
std::string KyrUpdMissingAppsCause(const std::vector<int>& buildIds, const std::vector<int>& wantedIds);
