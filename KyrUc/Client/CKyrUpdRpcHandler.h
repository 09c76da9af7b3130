#pragma once
// CKyrUpdRpcHandler: the RPC handler of the engine's net container. It owns the receiver of the
// update server's calls (class 1) and finds the receiver of any other class among the further
// implementations of the engine's start parameters (the launcher's game-master receiver, class 46).
//
// Created by the update net container at Init; holds the container and the engine as plain
// pointers (both outlive it). Called on the I/O worker that received the call.

#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "KyrUc/Client/CKyrRpcUsUcImpl.h"

class CKyrUpdClientEngine;

class CKyrUpdRpcHandler : public CKyrRpcHandler
{
public:
    CKyrUpdRpcHandler(CKyrNetContainer* container, CKyrUpdClientEngine* engine);

    // Class 1: the embedded receiver; any other: the first further implementation of that class,
    // in list order; none: null.
    CKyrRpcOwner* GetRpcImpl(int classId) override;

    CKyrRpcUsUcImpl& GetUsUcImpl() { return m_usUcImpl; }

private:
    // Set at construction.
    CKyrUpdClientEngine* const m_engine;
    CKyrRpcUsUcImpl m_usUcImpl;
};
