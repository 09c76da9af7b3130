#pragma once
// The frame cutter: the receive loop of one socket. It cuts every complete frame out of the socket's
// receive reader and hands it to a handler; a frame still arriving stays buffered for the next call,
// a frame that a server sent with a bad size is dropped and the loop goes on. A frame that fails to
// parse, that the handler refuses or that the handler does not read to its end marks the reader
// failed and the socket's protocol corrupted.
//
// Called on the I/O worker thread that handles the socket's receive buffer, one call at a time per
// socket. Keeps no state of its own between calls: everything pending lives in the reader.

#include "KyrNetProtocol/IKyrFrameHandler.h"

// cfg: the container's wire settings. True while the stream is sound.
bool KyrCutFrames(IKyrSocketContextForPackets& socket, const SKyrWireCfg& cfg, CKyrSerMemReaderDynamic& reader,
                  IKyrFrameHandler& handler);
