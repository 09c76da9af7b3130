#pragma once
// The settings readers of a net container's configuration: the net limits and socket time-outs, the
// keep-alive and connection pauses, and the session-restore switches, each key named globally or for
// a node type ("Us net packet max size"). A key that is missing or does not hold a number leaves the
// field at the value it had (its default), so a settings file that names only some keys cannot set
// the others to 0. Free functions; any thread (the settings object locks itself).

#include <string>

#include "KyrNetProtocol/SKyrNetContainerCfg.h"
#include "Utils/IKyrSettings.h"

// The whole text (blanks around it aside) as a number: an int when integer, else a finite double;
// false for anything else (empty, trailing text, out of range).
bool KyrParseWholeNumber(const std::string& text, bool integer, double& value);

// Index 0-6 of the net limits: the global key, or the node-type name followed by the per-type suffix.
std::string KyrGetNetCfgKeyName(int index, const std::string& nodeTypeName);
// Index 0-3: the node-type name followed by " address", " port", " connection pause (s)" or
// " keep alive pause (s)".
std::string KyrGetNodeCfgKeyName(int index, const std::string& nodeTypeName);
// Index 0-11: the node-type name followed by one of the session-restore suffixes (" restore ssn", ...).
std::string KyrGetRestoreSsnCfgKeyName(int index, const std::string& nodeTypeName);

// Reads "Net receive buffer size", "Net packet max size", "Net packet max size with node", "Net worker
// processing timeout (s)" and the three socket time-outs (global keys with an empty node-type name).
void KyrReadNetCfgLimits(SKyrNetContainerCfg& cfg, IKyrSettings& settings, const std::string& nodeTypeName);
// Reads the keep-alive pause, then the connection pause, of the node type.
void KyrReadNetCfgPauses(SKyrNetContainerCfg& cfg, IKyrSettings& settings, const std::string& nodeTypeName);
// The update server's ("Us") session-restore keys: with " restore ssn" present and not 0, restore is on
// and its limits are read; otherwise restore is off and nothing else is read.
void KyrReadNetCfgRestoreSsn(IKyrSettings& settings, SKyrNetContainerCfg& cfg);
