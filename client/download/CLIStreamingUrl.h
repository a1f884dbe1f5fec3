// Recognises the paths of streaming media (Smooth Streaming under "/ms/", HTTP Dynamic Streaming
// under "/adobe/") that the local server turns into served downloads and that the engine treats
// as fragments. No state; any thread.
#pragma once

#include <string>

class CLIStreamingUrl {
public:
    CLIStreamingUrl() = delete;

    // The path (cut at its first "?") names a fragment, or, with allowManifest, a manifest.
    static bool isStreamingFragmentUrl(const std::string& path, bool allowManifest);
};
