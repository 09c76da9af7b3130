#pragma once
// CKyrXmlDocumentIterator: the node cursor of CKyrXmlDocument over TinyXML nodes. Made only by the
// document and by other iterators; it owns neither its node nor its attribute cursor.

#include "Utils/IKyrXmlDocument.h"

class TiXmlNode;
class TiXmlAttribute;

class CKyrXmlDocumentIterator : public IKyrXmlDocumentIterator
{
public:
    explicit CKyrXmlDocumentIterator(TiXmlNode* node) : m_node(node) {}

    CKyrSmartPtr<IKyrXmlDocumentIterator> GetChildren() override;
    bool Next() override;
    const char* GetName() override;
    const char* GetAttribute(const std::string& name) override;
    const char* GetFirstAttribute() override;
    const char* GetNextAttribute() override;
    bool IsLeaf() override;
    void SetAttribute(const std::string& name, const char* value) override;
    CKyrSmartPtr<IKyrXmlDocumentIterator> AddChild(const std::string& tag) override;

private:
    TiXmlNode* m_node;
    TiXmlAttribute* m_attribute = nullptr;
};
