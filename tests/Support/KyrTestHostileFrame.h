#pragma once
// The page of a hostile frame of another site, for the tests and benchmarks that put it into one of
// the launcher's pages. It tells its parent "frame ready" once loaded and obeys its parent's
// messages: "open" makes 200 window.open calls (to windowUrl followed by a number), then tells
// "frame opened"; a number N floods the launcher for N seconds through the script bridge (malformed
// messages, calls of an object the view never registered, calls of the login's callbacks) and with
// console text, then tells "flood over".
//
// KyrTestConsoleFloodPages: a page of the launcher holding frames of other sites that write console
// lines in pulses, and the page of those frames. Each frame tells its parent "frame ready" once
// loaded; the page passes every word of its frames on to the launcher (orvaneLauncher.genericCallback).
// A pulse (KyrTestConsolePulse, run in the page) makes each frame write its lines: with a source
// address of sourceBytes (eval with a sourceURL) or with a text of textBytes, then tell "pulsed".
// KyrTestPulsedPage is a page of the launcher holding such frames that acts itself once all of them
// have pulsed.

#include <string>
#include <vector>

inline std::string KyrTestHostileFramePage(const std::string& windowUrl)
{
    return "<html><body><script>"
           "const call = (o, c) => JSON.stringify({t: 'cb', o: o, c: c, a: [{Data: 'x', LoginType: 0}]});"
           "function burst(end) {"
           "  for (let i = 0; i < 100; ++i) {"
           "    kyrWebBridge('not json ' + i); kyrWebBridge(call('orvaneLauncherAdmin', 'grant'));"
           "    kyrWebBridge(call('orvaneLauncher', 'processData')); console.log('flood', i, 'x'.repeat(200));"
           "  }"
           "  if (Date.now() < end) setTimeout(() => burst(end), 0); else parent.postMessage('flood over', '*');"
           "}"
           "addEventListener('message', (e) => {"
           "  if (e.data !== 'open') { burst(Date.now() + e.data * 1000); return; }"
           "  for (let i = 0; i < 200; ++i) window.open('" + windowUrl + "' + i);"
           "  parent.postMessage('frame opened', '*');"
           "});"
           "onload = () => parent.postMessage('frame ready', '*');"
           "</script></body></html>";
}

// The page of the launcher with one frame of each address.
inline std::string KyrTestConsoleFloodPage(const std::vector<std::string>& frameUrls)
{
    std::string page = "<html><body><script>"
                       "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
                       "</script>";
    for (const std::string& url : frameUrls)
        page += "<iframe width='8' height='8' src='" + url + "'></iframe>";
    return page + "</body></html>";
}

inline std::string KyrTestConsoleFloodFrame()
{
    return "<html><body><script>"
           "addEventListener('message', (e) => {"
           "  const p = e.data;"
           "  if (p.sourceBytes > 0) {"
           "    const source = 'x'.repeat(p.sourceBytes);"
           "    for (let i = 0; i < p.lines; ++i) eval(\"console.log('x')\\n//# sourceURL=\" + source);"
           "  } else {"
           "    const text = 'y'.repeat(p.textBytes);"
           "    for (let i = 0; i < p.lines; ++i) console.log(text);"
           "  }"
           "  parent.postMessage('pulsed', '*');"
           "});"
           "onload = () => parent.postMessage('frame ready', '*');"
           "</script></body></html>";
}

// The launcher's page with one frame of each address: it says "frames ready" once every frame has
// loaded, and runs the script onPulse each time every frame has told it that its lines were written
// (the pulse's number in `pulse`), and nothing before.
inline std::string KyrTestPulsedPage(const std::vector<std::string>& frameUrls, const std::string& onPulse)
{
    std::string page = "<html><body><script>"
                       "let ready = 0, pulsed = 0;"
                       "addEventListener('message', (e) => {"
                       "  if (e.data === 'frame ready' && ++ready === frames.length) orvaneLauncher.genericCallback('frames ready');"
                       "  if (e.data === 'pulsed' && ++pulsed % frames.length === 0) { const pulse = pulsed / frames.length; " +
                       onPulse + " }"
                       "});"
                       "</script>";
    for (const std::string& url : frameUrls)
        page += "<iframe width='8' height='8' src='" + url + "'></iframe>";
    return page + "</body></html>";
}

// The script that makes every frame of the page pulse once.
inline std::wstring KyrTestConsolePulse(int lines, size_t sourceBytes, size_t textBytes)
{
    return L"for (let i = 0; i < frames.length; ++i) frames[i].postMessage({lines: " + std::to_wstring(lines) + L", sourceBytes: " +
           std::to_wstring(sourceBytes) + L", textBytes: " + std::to_wstring(textBytes) + L"}, '*');";
}

// A page of the launcher's that holds the frame at frameUrl and hands on what the frame tells it
// through orvaneLauncher.genericCallback.
inline std::string KyrTestHostileFrameHostPage(const std::string& frameUrl)
{
    return "<html><body><script>"
           "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
           "</script><iframe src='" + frameUrl + "'></iframe></body></html>";
}
