#pragma once
// CKyrRpcArgs: the catalogue of RPC argument records, the reflected classes that carry the arguments
// and results of the game services' remote calls, and their registration by class name. The records
// themselves are declared in the family headers included below (RpcArgs/KyrRpcArgsPattern.h gives
// their shape).
//
// RegisterAll is called once by the application's start-up, before any other thread runs and before
// any record is made; afterwards the meta-infos and the class registry are only read, from any thread.

#include <span>

#include "RpcArgs/CKyrRpcArgsBuild.h"
#include "RpcArgs/CKyrRpcArgsChat.h"
#include "RpcArgs/CKyrRpcArgsClan.h"
#include "RpcArgs/CKyrRpcArgsCluster.h"
#include "RpcArgs/CKyrRpcArgsClusterApps.h"
#include "RpcArgs/CKyrRpcArgsCore.h"
#include "RpcArgs/CKyrRpcArgsPlayer.h"
#include "RpcArgs/CKyrRpcArgsRmi.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"

namespace CKyrRpcArgs {

typedef CKyrMetaInfo& (*TGetStaticMetaInfo)();

// Every class of the catalogue, as its GetStaticMetaInfo, in registration order.
std::span<const TGetStaticMetaInfo> GetClassTable();

// Builds the meta-info of every class in table order (each build makes one record of its class to
// list the members) and enters each into the class registry. Calling it again enters them again, as
// after CKyrMetaInfo::DestroyRegistry.
void RegisterAll();

} // namespace CKyrRpcArgs
