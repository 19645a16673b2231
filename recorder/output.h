// kl-rec outputs: every accepted packet goes to standard output as raw
// 16-bit PCM, as a length-prefixed Opus record, or into an Ogg/Opus stream
// (RFC 3533 pages, RFC 7845 Opus mapping) through the writer below.
#pragma once

#include <ogg/ogg.h>
#include <stdint.h>
#include <stdio.h>

#include "opus.h"
#include "state.h"

// Opus pre-skip written into OpusHead and added to every granule position.
constexpr int64_t OGG_PRESKIP = 312;
// Largest packet the writer holds back; longer ones are dropped.
constexpr int32_t OGG_PENDING_CAPACITY = 4096;
// A page is forced out once the audio gathered on it reaches one second.
constexpr int64_t OGG_PAGE_MAX_SAMPLES = 48000;

// One Ogg/Opus output. Each packet is held back until the next arrives, so
// that the last one can carry end-of-stream when the run ends.
struct ogg_writer {
    ogg_stream_state stream;
    int32_t channels;
    int64_t granule_pos;  // pre-skip + every sample given so far
    int32_t packet_no;
    uint8_t pending_data[OGG_PENDING_CAPACITY];
    int32_t pending_len;
    int64_t pending_granule_pos;
    int32_t pending_packet_no;
    int32_t has_pending;
    int32_t initialized;
    // Granule position at the end of the last page written: the audio
    // still waiting for a page spans from here to the last packet submitted.
    int64_t page_granule_pos;
    int64_t submitted_granule_pos;
};

// The recorder's writer (datagram thread; main after joining it).
extern ogg_writer g_ogg;
// Decoder output buffers: float work space and the converted samples.
extern int16_t g_s16[OPUS_MAX_FRAME * 2];
extern float g_pcm[OPUS_MAX_FRAME * 2];

// Clears the writer and writes the OpusHead (19 bytes for one channel, 23
// for two, with the stream layout of joint_stereo) and OpusTags packets,
// each on a page of its own, to out. Returns 0, or -1 when libogg failed or
// a write to out failed.
int ogg_writer_init(ogg_writer* w, int32_t channels, bool joint_stereo, const char* vendor,
                    FILE* out);

// Adds one packet (len >= 0; an empty packet is ignored); the packet before
// it goes into the stream now. The bytes are copied. Returns 0, or -1 when a
// write to out failed.
int ogg_writer_packet(ogg_writer* w, const uint8_t* packet, int32_t len, FILE* out);

// Writes every page libogg has completed, and forces out the page under
// construction once it spans a second of audio. Returns the number of pages
// written, or -1 when a write failed.
int ogg_flush_pages(ogg_writer* w, FILE* out);

// Ends the stream: the held-back packet with end-of-stream, every remaining
// page, then the libogg state is freed. Does nothing for a writer that was
// never initialised. Returns 0, or -1 when a write failed.
int ogg_writer_finish(ogg_writer* w, FILE* out);

// Writes one accepted packet of the target in the form chosen on the command
// line (raw_opus, ogg_output, else PCM through state->decoder). A failed
// write stores 0 in g_running and returns -1; otherwise 0 (also when the
// packet was dropped). Datagram thread only.
int rec_output_packet(client_state* state, const uint8_t* packet, int32_t len);
