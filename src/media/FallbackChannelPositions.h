#pragma once

// An element, "fallbackchannelpositions", that gives multichannel sound whose channels have no
// positions (channel-mask 0: AAC whose layout is in a program config element, any decoder that
// cannot name its channels) the positions GStreamer assumes for that many channels, so that
// audioconvert can mix it down. audioconvert mixes only positioned channels: unpositioned ones it
// can keep, never down-mix ("not-negotiated"). The samples pass through untouched; sound that has
// positions, or one or two channels, passes with its caps as they are.
namespace marquelle {

inline constexpr const char* kFallbackChannelPositionsElement = "fallbackchannelpositions";

// Registers the element with this process's GStreamer (once; after gst_init). False when it cannot.
bool registerFallbackChannelPositions();

}  // namespace marquelle
