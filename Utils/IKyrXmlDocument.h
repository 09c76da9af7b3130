#pragma once
// IKyrXmlDocument: an XML document that loads from a file or text, saves to a file and remembers
// the tag and attributes of its root element, so that it can be emptied and rebuilt under the same
// root. IKyrXmlDocumentIterator: a cursor over its nodes that reads and builds the tree.
// Both are reference-counted. No locking: a document and its iterators are used by one thread at a
// time (the settings object serialises its use). An iterator does not keep its document alive and
// is valid only until the document is cleared or loaded again; text pointers it returns point into
// the document and stay valid until that node or attribute changes.

#include <string>

#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

struct IKyrXmlDocumentIterator : public CKyrRefTarget
{
    // A new iterator on the first child node of the current node (no node when there is none).
    virtual CKyrSmartPtr<IKyrXmlDocumentIterator> GetChildren() = 0;
    // Moves to the next sibling node of any type and resets the attribute cursor; false at the end.
    virtual bool Next() = 0;
    // The node's value: an element's tag, a text node's text; null without a node.
    virtual const char* GetName() = 0;
    // The value of the named attribute, or null (also on nodes that are not elements). Puts the
    // attribute cursor on the element's first attribute.
    virtual const char* GetAttribute(const std::string& name) = 0;
    // The first attribute's value, with the cursor on it; null when there is none.
    virtual const char* GetFirstAttribute() = 0;
    // Moves the cursor on and returns that attribute's value; null at the end.
    virtual const char* GetNextAttribute() = 0;
    // True when the current node has no child node of any type; false without a node.
    virtual bool IsLeaf() = 0;
    // Sets the attribute of an element (appended when the element lacks it).
    virtual void SetAttribute(const std::string& name, const char* value) = 0;
    // Appends an empty element as the last child of the current node; an iterator on it (on no
    // node, and nothing added, without a current node).
    virtual CKyrSmartPtr<IKyrXmlDocumentIterator> AddChild(const std::string& tag) = 0;
};

struct IKyrXmlDocument : public CKyrRefTarget
{
    // An iterator on the root element's first child, on the root itself when it has none, on no
    // node without a root. The root is the first element of the document (a declaration or comment
    // before it is passed over).
    virtual CKyrSmartPtr<IKyrXmlDocumentIterator> CreateIterator() = 0;
    // Leaves only a root element with the remembered tag and attributes.
    virtual void Clear() = 0;
    // Parses NUL-terminated text; false (logged) on a parse error, keeping what was parsed before.
    virtual bool LoadFromString(const char* text) = 0;
    virtual bool LoadFile(const std::wstring& path) = 0;
    // Writes the document as it stands, lines ended by CR LF; no declaration is added.
    virtual bool SaveFile(const std::wstring& path) = 0;
    virtual void SetRootName(const std::string& tag) = 0;
    virtual void SetRootAttribute(const std::string& name, const char* value) = 0;
};
