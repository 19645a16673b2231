// kl-rec outputs: raw PCM, length-prefixed Opus, and the Ogg/Opus writer.
#include "output.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "options.h"

ogg_writer g_ogg;
int16_t g_s16[OPUS_MAX_FRAME * 2];
float g_pcm[OPUS_MAX_FRAME * 2];

// libogg completes a page once this much packet data has gathered on it.
static constexpr long OGG_PAGE_FILL_BYTES = 65024;

// Writes one page and flushes it, so that a consumer of a pipe hears audio
// as soon as a page is done. Returns 0 or -1.
static int ogg_write_page(ogg_writer* w, const ogg_page* page, FILE* out) {
    int64_t gp = ogg_page_granulepos(page);
    if (gp >= 0) {
        w->page_granule_pos = gp;
    }
    if (fwrite(page->header, 1, (size_t)page->header_len, out) !=
            (size_t)page->header_len ||
        fwrite(page->body, 1, (size_t)page->body_len, out) != (size_t)page->body_len ||
        fflush(out) != 0) {
        return -1;
    }
    return 0;
}

// Forces out every page, complete or not. Returns pages written or -1.
static int ogg_force_pages(ogg_writer* w, FILE* out) {
    ogg_page page;
    int pages = 0;
    while (ogg_stream_flush(&w->stream, &page) != 0) {
        if (ogg_write_page(w, &page, out) < 0) {
            return -1;
        }
        pages++;
    }
    return pages;
}

static void ogg_submit(ogg_writer* w, const uint8_t* data, int32_t len, int64_t granule,
                       int32_t packet_no, bool bos, bool eos) {
    ogg_packet op;
    memset(&op, 0, sizeof(op));
    op.packet = (unsigned char*)data;
    op.bytes = len;
    op.b_o_s = bos ? 1 : 0;
    op.e_o_s = eos ? 1 : 0;
    op.granulepos = granule;
    op.packetno = packet_no;
    ogg_stream_packetin(&w->stream, &op);
    w->submitted_granule_pos = granule;
}

// OpusHead (RFC 7845 section 5.1), little-endian:
//   0  "OpusHead"      8  version 1     9  channel count
//  10  pre-skip (2)   12  input rate (4) 16  output gain (2)
//  18  mapping family; for family 1 also: 19 streams, 20 coupled,
//  21  channel mapping (one byte per channel).
static int32_t ogg_build_opus_head(uint8_t* dst, int32_t channels, bool joint_stereo) {
    memcpy(dst, "OpusHead", 8);
    dst[8] = 1;
    dst[9] = (uint8_t)channels;
    dst[10] = (uint8_t)(OGG_PRESKIP & 0xff);
    dst[11] = (uint8_t)(OGG_PRESKIP >> 8);
    uint32_t rate = KL_SAMPLE_RATE;
    for (int i = 0; i < 4; i++) {
        dst[12 + i] = (uint8_t)(rate >> (8 * i));
    }
    dst[16] = 0;
    dst[17] = 0;
    if (channels == 1) {
        dst[18] = 0;
        return 19;
    }
    int32_t streams = 0;
    int32_t coupled = 0;
    uint8_t mapping[2] = {0, 1};
    compute_opus_mapping(channels, joint_stereo, &streams, &coupled, mapping);
    dst[18] = 1;
    dst[19] = (uint8_t)streams;
    dst[20] = (uint8_t)coupled;
    dst[21] = mapping[0];
    dst[22] = mapping[1];
    return 23;
}

// OpusTags (RFC 7845 section 5.2): "OpusTags", vendor length (LE32), vendor,
// user comment count 0 (LE32).
static int32_t ogg_build_opus_tags(uint8_t* dst, int32_t cap, const char* vendor) {
    uint32_t vlen = (uint32_t)strlen(vendor);
    if ((int64_t)vlen + 16 > cap) {
        vlen = (uint32_t)(cap - 16);
    }
    memcpy(dst, "OpusTags", 8);
    for (int i = 0; i < 4; i++) {
        dst[8 + i] = (uint8_t)(vlen >> (8 * i));
    }
    memcpy(dst + 12, vendor, vlen);
    memset(dst + 12 + vlen, 0, 4);
    return (int32_t)(16 + vlen);
}

int ogg_writer_init(ogg_writer* w, int32_t channels, bool joint_stereo, const char* vendor,
                    FILE* out) {
    memset(w, 0, sizeof(*w));
    w->channels = channels >= 2 ? 2 : 1;
    srand((unsigned)time_now_sec());
    if (ogg_stream_init(&w->stream, rand()) != 0) {
        return -1;
    }
    w->granule_pos = OGG_PRESKIP;
    w->page_granule_pos = OGG_PRESKIP;
    w->packet_no = 0;

    uint8_t header[256];
    int32_t n = ogg_build_opus_head(header, w->channels, joint_stereo);
    ogg_submit(w, header, n, 0, 0, true, false);
    int rc = ogg_force_pages(w, out);
    if (rc >= 0) {
        n = ogg_build_opus_tags(header, sizeof(header), vendor);
        ogg_submit(w, header, n, 0, 1, false, false);
        rc = ogg_force_pages(w, out);
    }
    if (rc < 0) {
        ogg_stream_clear(&w->stream);
        return -1;
    }
    w->page_granule_pos = OGG_PRESKIP;
    w->submitted_granule_pos = OGG_PRESKIP;
    w->packet_no = 2;
    w->initialized = 1;
    return 0;
}

int ogg_flush_pages(ogg_writer* w, FILE* out) {
    ogg_page page;
    int pages = 0;
    while (ogg_stream_pageout_fill(&w->stream, &page, OGG_PAGE_FILL_BYTES) != 0) {
        if (ogg_write_page(w, &page, out) < 0) {
            return -1;
        }
        pages++;
    }
    // Small packets would otherwise sit 255 to a page (about 5 s at 20 ms),
    // which a live listener hears as a long delay and a crash would lose.
    if (w->submitted_granule_pos - w->page_granule_pos >= OGG_PAGE_MAX_SAMPLES) {
        int forced = ogg_force_pages(w, out);
        if (forced < 0) {
            return -1;
        }
        pages += forced;
    }
    return pages;
}

int ogg_writer_packet(ogg_writer* w, const uint8_t* packet, int32_t len, FILE* out) {
    KL_ASSERT("kl-rec", w->initialized);
    if (len <= 0) {
        return 0;
    }
    int n = opus_packet_get_nb_samples(packet, len, KL_SAMPLE_RATE);
    if (n > 0) {
        w->granule_pos += n;
    }
    int rc = 0;
    if (w->has_pending) {
        ogg_submit(w, w->pending_data, w->pending_len, w->pending_granule_pos,
                   w->pending_packet_no, false, false);
        w->has_pending = 0;
        rc = ogg_flush_pages(w, out) < 0 ? -1 : 0;
    }
    if (len > OGG_PENDING_CAPACITY) {
        w->packet_no++;
        return rc;
    }
    memcpy(w->pending_data, packet, (size_t)len);
    w->pending_len = len;
    w->pending_granule_pos = w->granule_pos;
    w->pending_packet_no = w->packet_no;
    w->has_pending = 1;
    w->packet_no++;
    return rc;
}

int ogg_writer_finish(ogg_writer* w, FILE* out) {
    if (!w->initialized) {
        return 0;
    }
    int rc = 0;
    if (w->has_pending) {
        ogg_submit(w, w->pending_data, w->pending_len, w->pending_granule_pos,
                   w->pending_packet_no, false, true);
        w->has_pending = 0;
        rc = ogg_flush_pages(w, out) < 0 ? -1 : 0;
    }
    if (rc == 0 && ogg_force_pages(w, out) < 0) {
        rc = -1;
    }
    ogg_stream_clear(&w->stream);
    w->initialized = 0;
    return rc;
}

// A failed write means the consumer is gone: the run ends in order.
static int output_failed() {
    g_running.store(0);
    return -1;
}

int rec_output_packet(client_state* state, const uint8_t* packet, int32_t len) {
    if (raw_opus) {
        // Length-prefixed record: unsigned 32-bit little-endian length, then
        // the packet; a length of 0 stands alone.
        uint8_t prefix[4];
        for (int i = 0; i < 4; i++) {
            prefix[i] = (uint8_t)((uint32_t)len >> (8 * i));
        }
        if (write_all(1, prefix, 4) < 0 ||
            (len > 0 && write_all(1, packet, (size_t)len) < 0)) {
            return output_failed();
        }
        return 0;
    }
    if (ogg_output) {
        if (!g_ogg.initialized) {
            if (ogg_writer_init(&g_ogg, state->channels, dec_joint_stereo, KL_REC_VENDOR,
                                stdout) < 0) {
                return output_failed();
            }
            fprintf(stderr, "kl-rec: Ogg/Opus output initialized (%d ch)\n",
                    g_ogg.channels);
        }
        return ogg_writer_packet(&g_ogg, packet, len, stdout) < 0 ? output_failed() : 0;
    }
    if (state->decoder == nullptr) {
        return 0;  // no valid format yet
    }
    int n = opus_decode_to_s16(state->decoder, packet, len, g_s16, g_pcm, state->channels);
    if (n < 1) {
        fprintf(stderr, "kl-rec: opus decode failed (err=%d, len=%d)\n", n, len);
        return 0;
    }
    if (write_all(1, g_s16, (size_t)n * (size_t)state->channels * 2) < 0) {
        return output_failed();
    }
    return 0;
}
