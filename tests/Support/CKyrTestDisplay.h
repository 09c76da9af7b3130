#pragma once
// CKyrTestDisplay: an X server of its own for a test (Xvfb on a free display number, found through
// -displayfd), optionally with a compositing manager (picom, xrender backend). Both processes are
// started by the test and ended by their process ids when the object goes. Screenshots are taken
// with ImageMagick's "import -window root", which captures the composited picture.

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

class CKyrTestDisplay
{
public:
    CKyrTestDisplay() = default;
    ~CKyrTestDisplay();
    CKyrTestDisplay(const CKyrTestDisplay&) = delete;
    CKyrTestDisplay& operator=(const CKyrTestDisplay&) = delete;

    // Starts Xvfb (width x height x 24); false with a reason when it cannot.
    bool Start(int width, int height, std::string& reason);
    // Starts picom and waits until it owns the compositing selection; false with a reason when not.
    bool StartCompositor(std::string& reason);
    void StopCompositor();
    const std::string& Name() const { return m_name; } // ":N"

    // A screenshot of the root window as a PNG file; false when import fails.
    bool Screenshot(const std::string& path);
    // A screenshot's pixel as 0xAARRGGBB, read through cairo; keeps the last file loaded.
    bool LoadPng(const std::string& path);
    uint32_t Pixel(int x, int y) const;

private:
    // One start of Xvfb; tryAgain when it ended without a display number.
    bool StartOnce(int width, int height, std::string& reason, bool& tryAgain);

    pid_t m_xvfb = -1;
    pid_t m_picom = -1;
    std::string m_name;
    int m_pngWidth = 0;
    int m_pngHeight = 0;
    std::basic_string<uint32_t> m_png;
};

// Runs a program and waits for it; its exit code, -1 when it could not run. The environment gets
// DISPLAY set to the display's name when one is given.
int KyrTestRun(const std::string& program, const std::vector<std::string>& arguments, const std::string& display);
