#pragma once

#include <gst/gst.h>

namespace marquelle {

// A demuxer or parser whose always-present source pad carries raw audio or video (aiffparse,
// y4mdec) races its decoding bin: decodebin takes such a pad for a final one before it has seen a
// buffer, brings the element to PAUSED, which starts the element's own reading thread, and only
// then blocks the pad until the decoded pad is exposed. A first buffer pushed in between, or after
// the exposed pad appeared but before whoever links it did (parse's delayed link, a discoverer, a
// loaded machine's late handler), finds no link: the element stops with "not-linked". An AIFF
// probe failed about one time in eight that way, an AIFF start two in six on a busy machine.
//
// holdRawPadsUntilLinked() makes such pads of every element `decodingBin` adds (now and later) hold
// their buffers (events pass, so the caps still complete the chain) until the decoding bin's
// matching pad is linked to what follows it; then the buffers go.
//
// Concurrency: the handlers run on the streaming threads that add elements and pads and link them;
// each pad's hold is a probe that only that pad's own handler removes.
void holdRawPadsUntilLinked(GstElement* decodingBin);

// The same for every decoding bin (decodebin, decodebin3, uridecodebin) in `pipeline` now.
void holdRawPadsInDecodingBins(GstElement* pipeline);

}  // namespace marquelle
