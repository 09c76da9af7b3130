#pragma once
// CKyrUcFontSpec: the face, size and style of a skinned control's text, and the font made from them
// on demand. The font belongs to the font description that made it: a copy takes face, size and style but makes
// its own font, so no two descriptions ever delete the same one. GUI thread only.

#include <string>

#include "Platform/Gui/KyrGdi.h"

struct CKyrUcFontSpec
{
    enum : unsigned { STYLE_BOLD = 1, STYLE_ITALIC = 2, STYLE_UNDERLINE = 4, STYLE_STRIKEOUT = 8 };

    CKyrUcFontSpec() = default;
    CKyrUcFontSpec(const CKyrUcFontSpec& other) : m_face(other.m_face), m_size(other.m_size), m_style(other.m_style) {}
    CKyrUcFontSpec& operator=(const CKyrUcFontSpec& other);
    ~CKyrUcFontSpec() { DeleteFont(); }

    // The font, created from this description when there is none yet (null when that fails).
    HFONT GetFont();
    void DeleteFont();
    LOGFONTW MakeLogFont() const;

    HFONT m_font = nullptr;
    std::wstring m_face = L"Arial";
    int m_size = 12; // the font height is minus this
    unsigned m_style = 0;
};
