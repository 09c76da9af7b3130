#pragma once
// IKyrRouterNodeDbLog: what the node table asks of the process log when it creates a node: to
// register the node's account and to record the node in the logging database. The process log
// implements it when it can write to that database (the network log); the node table finds it by a
// dynamic cast of the environment's log and calls it on the thread that creates the node, before
// the node's "Node is created" line. Both calls only queue work and return at once.

#include <cstdint>
#include <string>

class CKyrRouterNode;

class IKyrRouterNodeDbLog
{
public:
    // accountId is never -1; name is its decimal text.
    virtual void RegisterAccount(int64_t accountId, const std::string& name) = 0;
    // The node's database id is set once the record is written (-1 when it could not be).
    virtual void CreateRouterNode(CKyrRouterNode* node, const std::string& host) = 0;

protected:
    virtual ~IKyrRouterNodeDbLog() = default;
};
