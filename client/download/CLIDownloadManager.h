// The download engine: the thread "CLIDownloadManager" that runs every download of the client,
// its Files, their sources and the connections of other clients.
//
// This header stays short: it names the engine's nested classes, and each is defined in a
// header of its own in the folder of its subsystem (CLIPeer.h, CLISource.h, CLITCPSource.h,
// CLIHTTPSource.h, CLIHttpUpdateResult.h).
// What the sources ask of the engine and of their File goes through ICLISourceEngine and
// ICLISourceFile, which the engine and its File implement.
//
// Owned by the online manager; its objects live on the download-manager thread only.
#pragma once

class CLIDownloadManager {
public:
    class Peer;
    class Source;
    class TCPSource;
    class HTTPSource;
    class HttpUpdateResult;
};
