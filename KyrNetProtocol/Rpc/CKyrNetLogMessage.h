#pragma once
// CKyrNetLogMessage: a log record about a router node (an unknown RPC class, a refused transit call, a
// node's life). Beside the plain record it holds the node and adds the node's log name ("Us5") and
// account id to the line. The network log makes one for each of its node-aware writes.
//
// Built on the writer's stack like any record; it keeps its own strong reference to the node.

#include <string>

#include "Utils/CKyrSmartPtr.h"
#include "Utils/IKyrLogOutput.h"

class CKyrRouterNode;

class CKyrNetLogMessage : public IKyrLogOutput::CLogMessage
{
public:
    CKyrNetLogMessage(int level, const char* file, int line, CKyrSmartPtr<CKyrRouterNode> node);
    ~CKyrNetLogMessage() override;

    // The node's address; the base's 0 without a node.
    int GetExtraId() const override;
    // The base's extra text, then the node's log name.
    std::string GetExtraText() const override;
    // The base's ids text, then "accountId='<id>' " when the node has an account.
    std::string GetIdsText() const override;

    CKyrRouterNode* GetNode() const { return m_node; }

private:
    CKyrSmartPtr<CKyrRouterNode> m_node;
};

// Formats into a 256-byte buffer, cutting longer output.
std::string KyrFormatShort(const char* format, ...) __attribute__((format(printf, 1, 2)));
