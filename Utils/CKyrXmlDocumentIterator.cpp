/*
 * Walks and edits a TinyXML tree through a cursor holding one node and one attribute position.
 * GetChildren and AddChild give new iterators, while Next moves this one along its siblings. The
 * lookups accept a null node or one that is not an element and answer null, so a reader can pass
 * over text and comments without testing node types.
 */
#include "Utils/CKyrXmlDocumentIterator.h"

#include <tinyxml.h>

CKyrSmartPtr<IKyrXmlDocumentIterator> CKyrXmlDocumentIterator::GetChildren()
{
    // A node without children gives an empty iterator, not a null pointer: its GetName is null and
    // its Next is false.
    return new CKyrXmlDocumentIterator(m_node != nullptr ? m_node->FirstChild() : nullptr);
}

bool CKyrXmlDocumentIterator::Next()
{
    // Dropped even when there is no next sibling; the node then stays the last one, but
    // GetNextAttribute gives null until the cursor is set again.
    m_attribute = nullptr;
    if (m_node == nullptr)
        return false;
    TiXmlNode* next = m_node->NextSibling();
    if (next == nullptr)
        return false;
    m_node = next;
    return true;
}

const char* CKyrXmlDocumentIterator::GetName() { return m_node != nullptr ? m_node->Value() : nullptr; }

const char* CKyrXmlDocumentIterator::GetAttribute(const std::string& name)
{
    TiXmlElement* element = m_node != nullptr ? m_node->ToElement() : nullptr;
    if (element == nullptr)
        return nullptr;
    // A lookup also restarts the attribute walk at the first attribute, whether or not the name is
    // found.
    m_attribute = element->FirstAttribute();
    return element->Attribute(name.c_str());
}

const char* CKyrXmlDocumentIterator::GetFirstAttribute()
{
    TiXmlElement* element = m_node != nullptr ? m_node->ToElement() : nullptr;
    if (element == nullptr)
        return nullptr;
    m_attribute = element->FirstAttribute();
    return m_attribute != nullptr ? m_attribute->Value() : nullptr;
}

const char* CKyrXmlDocumentIterator::GetNextAttribute()
{
    TiXmlElement* element = m_node != nullptr ? m_node->ToElement() : nullptr;
    if (element == nullptr || m_attribute == nullptr)
        return nullptr;
    m_attribute = m_attribute->Next();
    return m_attribute != nullptr ? m_attribute->Value() : nullptr;
}

bool CKyrXmlDocumentIterator::IsLeaf() { return m_node != nullptr && m_node->FirstChild() == nullptr; }

void CKyrXmlDocumentIterator::SetAttribute(const std::string& name, const char* value)
{
    TiXmlElement* element = m_node != nullptr ? m_node->ToElement() : nullptr;
    if (element != nullptr)
        element->SetAttribute(name.c_str(), value != nullptr ? value : "");
}

CKyrSmartPtr<IKyrXmlDocumentIterator> CKyrXmlDocumentIterator::AddChild(const std::string& tag)
{
    if (m_node == nullptr)
        return new CKyrXmlDocumentIterator(nullptr);
    // LinkEndChild takes ownership of the new element, so the tree frees it and the iterator must
    // not.
    TiXmlNode* child = m_node->LinkEndChild(new TiXmlElement(tag.c_str()));
    return new CKyrXmlDocumentIterator(child);
}
