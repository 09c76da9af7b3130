#pragma once
// CKyrTestXInput: input for another process's windows on a test's X server, through the XTest
// extension: find a top-level window by its title or window class, click at client coordinates of
// it, type ASCII text. One connection per object; the test's thread only.

#include <initializer_list>
#include <string>
#include <vector>

struct _XDisplay;

class CKyrTestXInput
{
public:
    struct SGeometry
    {
        int x = 0; // client area's top left on the screen
        int y = 0;
        int width = 0;
        int height = 0;
    };

    CKyrTestXInput() = default;
    ~CKyrTestXInput();
    CKyrTestXInput(const CKyrTestXInput&) = delete;
    CKyrTestXInput& operator=(const CKyrTestXInput&) = delete;

    // False when the display does not open or has no XTest.
    bool Open(const std::string& display);
    // The first mapped top-level window (below the root or one level down) with exactly this title.
    bool FindWindow(const std::string& title, SGeometry& geometry);
    // The same for the window layer's class name (property "_KYR_WINDOW_CLASS").
    bool FindWindowOfClass(const std::string& className, SGeometry& geometry);
    // A text property (UTF8_STRING) of every mapped top-level window with the title, bottom first
    // (a window without it gives an empty text).
    std::vector<std::string> TextProperties(const std::string& title, const std::string& property);
    void MoveTo(int x, int y);
    void Button(bool down);
    // Moves to the client point of the window, presses and releases the left button.
    bool ClickAt(const std::string& title, int x, int y);
    // Letters, digits and a few punctuation characters; false for others.
    bool Type(const std::string& text);
    // Presses and releases the key of the X key name ("Return", "Escape"); false for an unknown name.
    bool PressKey(const std::string& keyName);
    // Holds the key (a keysym name) down, or lets it up; false for a name the server has no key for.
    bool HoldKey(const std::string& keyName, bool down);
    // Switches the server's key repeat on or off (the test servers start with it off: a key whose
    // release the server processes late, on a loaded machine, would repeat).
    void SetAutoRepeat(bool on);

private:
    // The key's presses (true) and releases, in order, sent in one go.
    bool FakeKey(const std::string& keyName, std::initializer_list<bool> downs);
    _XDisplay* m_display = nullptr;
};
