#pragma once
// CKyrXmlDocument: the program's XML document over TinyXML (see IKyrXmlDocument). Owned through
// CKyrSmartPtr; used by one thread at a time. Files are opened through the file layer, so paths may
// use '\' or '/'. Only regular files are read, and every text (file or string) must keep the bounds
// of Platform/KyrXmlBounds.h, else it is refused with a log line before the parser sees it.

#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "Utils/IKyrXmlDocument.h"

class CKyrXmlDocument : public IKyrXmlDocument
{
public:
    CKyrXmlDocument() = default;

    CKyrSmartPtr<IKyrXmlDocumentIterator> CreateIterator() override;
    void Clear() override;
    bool LoadFromString(const char* text) override;
    bool LoadFile(const std::wstring& path) override;
    bool SaveFile(const std::wstring& path) override;
    void SetRootName(const std::string& tag) override;
    void SetRootAttribute(const std::string& name, const char* value) override;

    // An iterator on the document's first node, whatever its type (a declaration, a processing
    // instruction, a comment or the root element), so that a reader can walk the top-level nodes.
    CKyrSmartPtr<IKyrXmlDocumentIterator> CreateTopLevelIterator();

private:
    // Parses the text once it keeps the bounds of Platform/KyrXmlBounds.h (path: for the log lines).
    bool Parse(std::string text, const std::wstring& path);
    // After a successful load: the root's tag, and its attributes not remembered yet.
    void RememberRoot();

    TiXmlDocument m_document;
    // The remembered root attributes in the order they were first met (name, value).
    std::vector<std::pair<std::string, std::string>> m_rootAttributes;
    std::string m_rootTag = "root";
};
