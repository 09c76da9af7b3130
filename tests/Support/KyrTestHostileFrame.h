#pragma once
// The page of a hostile frame of another site, for the tests and benchmarks that put it into one of
// the launcher's pages. It tells its parent "frame ready" once loaded and obeys its parent's
// messages: "open" makes 200 window.open calls (to windowUrl followed by a number), then tells
// "frame opened"; a number N floods the launcher for N seconds through the script bridge (malformed
// messages, calls of an object the view never registered, calls of the login's callbacks) and with
// console text, then tells "flood over".

#include <string>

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

// A page of the launcher's that holds the frame at frameUrl and hands on what the frame tells it
// through orvaneLauncher.genericCallback.
inline std::string KyrTestHostileFrameHostPage(const std::string& frameUrl)
{
    return "<html><body><script>"
           "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
           "</script><iframe src='" + frameUrl + "'></iframe></body></html>";
}
