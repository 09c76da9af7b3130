/*
 * Prepares the wait for the game servers and sends the request for them. The two functions share
 * no state: one makes the time and the words for a missing answer, the other finds the node to ask
 * and reports why it could not.
 */
#include "KyrUc/Update/KyrUcGameServers.h"

#include <cmath>
#include <cstdio>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "KyrUc/Client/SKyrUpdClientEngineParams.h"
#include "KyrUc/Update/KyrUcStartParams.h"
#include "Utils/IKyrLog.h"

SKyrUcServersWait KyrUcServersWait(const SKyrUpdClientEngineParams& params)
{
    SKyrUcServersWait wait;
    // isfinite is needed below because a NaN would pass both range comparisons.
    wait.m_seconds = params.m_connectionTimeout;
    // The engine reads a time-out of 0 as none; this wait ends regardless.
    if (!std::isfinite(wait.m_seconds) || wait.m_seconds <= 0 || wait.m_seconds > KYR_UC_CONNECTION_TIMEOUT_MAX)
        wait.m_seconds = KYR_UC_CONNECTION_TIMEOUT_DEFAULT;
    char text[96];
    snprintf(text, sizeof(text), "No answer with the game servers within %g s.", wait.m_seconds);
    wait.m_noAnswer = text;
    return wait;
}

bool KyrUcAskForServers(CKyrUpdClientEngine& engine, std::string& failure)
{
    failure.clear();
    const char* cause = nullptr;
    CKyrSmartPtr<IKyrUpdNodeUs> link = engine.GetNodeUs();
    auto* usLink = dynamic_cast<CKyrUpdNodeUs::CLink*>(link.Get());
    // A failed cast and a node that is already gone both end as a null node, so they share one
    // cause.
    CKyrSmartPtr<CKyrUpdNodeUs> node = usLink != nullptr ? usLink->Lock() : nullptr;
    if (!node) {
        cause = "the connection to the update server is gone";
    } else {
        CKyrSmartPtr<CKyrRouterNode> parent = node->GetParent();
        auto* nodeGm = dynamic_cast<CKyrUpdNodeGm*>(parent.Get());
        if (nodeGm == nullptr) {
            KyrAssert(nodeGm != NULL);
            cause = "no game-master server stands above the update server";
        } else if (!nodeGm->SendGetServers()) {
            cause = "the request was not sent";
        } else {
            // This is the one way to success; the other branches set cause and meet at the common
            // message below.
            return true;
        }
    }
    failure = std::string("The game servers cannot be asked for: ") + cause + ".";
    KYR_LOG(KYR_LOG_ERROR, "%s", failure.c_str());
    return false;
}
