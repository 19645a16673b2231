// Capture from a sound device through ALSA: the device listing for "--list",
// the selection of a device by name and the format negotiation (both on the
// main thread, before the server connection), and the capture thread that
// moves what the device delivers, as floats, into g_ring.
//
// The PCM handle is opened on the main thread, used only by the capture
// thread while it runs, and closed by the main thread after the audio thread
// (which joins the capture thread) has been joined, so it is never shared.
#include "capture_alsa.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "audio.h"

// Captured samples are read straight into fixed stack buffers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

// The longest codec frame the sender knows (60 ms at 48 kHz): no piece put
// into the ring is longer than one frame.
constexpr int32_t ALSA_PIECE_MAX = 2880;
// Period of 5 ms: the thread wakes about every 5 ms. The buffer holds many
// periods so that a capture thread delayed on a loaded machine finds the
// device's data still there; it adds no latency, since every wake-up reads
// all that is available.
constexpr unsigned ALSA_PERIOD_US = 5000;
constexpr unsigned ALSA_BUFFER_US = 100000;
// A stop request is noticed within this long when the device is silent.
constexpr int ALSA_WAIT_MS = 200;

// Sample formats the device may deliver in its own format, best first. The
// reader converts each of them to floats.
static const snd_pcm_format_t ALSA_NATIVE_FORMATS[] = {
    SND_PCM_FORMAT_FLOAT_LE,
    SND_PCM_FORMAT_S32_LE,
    SND_PCM_FORMAT_S24_LE,
    SND_PCM_FORMAT_S16_LE,
};

// ---- Sample conversion ---------------------------------------------------------

void alsa_samples_to_float(const void* src, int32_t samples, int32_t bits, bool is_float,
                           float* dst) {
    if (is_float) {
        memcpy(dst, src, sizeof(float) * (size_t)samples);
        return;
    }
    if (bits == 16) {
        const int16_t* s = (const int16_t*)src;
        for (int32_t i = 0; i < samples; i++) {
            dst[i] = (float)s[i] / 32768.0f;
        }
        return;
    }
    const uint32_t* s = (const uint32_t*)src;
    if (bits == 24) {
        // 24 significant bits in the low three bytes of each 32-bit word; the
        // top byte is not reliably a sign extension, so it is rebuilt here.
        for (int32_t i = 0; i < samples; i++) {
            int32_t v = (int32_t)(s[i] << 8) >> 8;
            dst[i] = (float)v / 8388608.0f;
        }
        return;
    }
    for (int32_t i = 0; i < samples; i++) {
        dst[i] = (float)(double)(int32_t)s[i] / 2147483648.0f;
    }
}

// ---- Device names ------------------------------------------------------------

// A hint describes a capture PCM when it names no direction or names input.
static bool alsa_hint_is_capture(void* hint) {
    char* ioid = snd_device_name_get_hint(hint, "IOID");
    bool capture = ioid == nullptr || strcmp(ioid, "Input") == 0;
    free(ioid);
    return capture;
}

// Copies a hint's field into out (empty when absent); with first_line only
// the text before the first line break. Descriptions often run over two lines
// (card, then device), and only the first one names the device.
static void alsa_hint_text(void* hint, const char* id, bool first_line, char* out,
                           size_t cap) {
    out[0] = '\0';
    char* text = snd_device_name_get_hint(hint, id);
    if (text == nullptr) {
        return;
    }
    size_t n = first_line ? strcspn(text, "\n") : strlen(text);
    if (n >= cap) {
        n = cap - 1;
    }
    memcpy(out, text, n);
    out[n] = '\0';
    free(text);
}

static int alsa_hints_open(void*** hints) {
    int rc = snd_device_name_hint(-1, "pcm", hints);
    if (rc < 0) {
        fprintf(stderr, "snd_device_name_hint failed: %s\n", snd_strerror(rc));
        return -1;
    }
    return 0;
}

// One capture device as the list shows it.
struct alsa_device_row {
    char name[256];
    char desc[256];  // first line of the description
};

// Steps *cursor to the next capture hint and fills row from it. Returns
// false at the end of the list.
static bool alsa_hints_next(void*** cursor, alsa_device_row* row) {
    while (**cursor != nullptr) {
        void* hint = **cursor;
        (*cursor)++;
        if (alsa_hint_is_capture(hint)) {
            alsa_hint_text(hint, "NAME", false, row->name, sizeof(row->name));
            alsa_hint_text(hint, "DESC", true, row->desc, sizeof(row->desc));
            return true;
        }
    }
    return false;
}

int alsa_list_devices() {
    void** hints = nullptr;
    if (alsa_hints_open(&hints) < 0) {
        return -1;
    }
    alsa_device_row row;
    unsigned count = 0;
    for (void** h = hints; alsa_hints_next(&h, &row);) {
        count++;
    }
    fprintf(stderr, "Audio capture devices (%u):\n", count);
    unsigned index = 0;
    for (void** h = hints; alsa_hints_next(&h, &row); index++) {
        // A device without a name cannot be selected; its index stays taken
        // so that the numbers of the others do not depend on it.
        if (row.name[0] != '\0') {
            fprintf(stderr, "  [%u] %s\n", index, row.name);
            if (row.desc[0] != '\0') {
                fprintf(stderr, "      %s\n", row.desc);
            }
        }
    }
    snd_device_name_free_hint(hints);
    return 0;
}

// Finds the first listed capture device whose name or first description line
// equals `wanted` ignoring ASCII case and copies its name into out. Returns 1
// when found, 0 when none matches, -1 when the list cannot be had (printed).
static int alsa_find_device(const char* wanted, char* out, size_t cap) {
    void** hints = nullptr;
    if (alsa_hints_open(&hints) < 0) {
        return -1;
    }
    int found = 0;
    alsa_device_row row;
    for (void** h = hints; found == 0 && alsa_hints_next(&h, &row);) {
        if (row.name[0] != '\0' &&
            (strcasecmp(row.name, wanted) == 0 || strcasecmp(row.desc, wanted) == 0)) {
            snprintf(out, cap, "%s", row.name);
            found = 1;
        }
    }
    snd_device_name_free_hint(hints);
    return found;
}

// ---- Format negotiation --------------------------------------------------------

// The device's own sample layout: the best sample format it offers (UNKNOWN
// when it offers none the reader converts), the stream's channel count when
// the device takes it, else its smallest count, and 48000 Hz when it takes
// that, else the rate nearest to it.
struct alsa_layout {
    snd_pcm_format_t format;
    unsigned channels;
    unsigned rate;
};

static int alsa_native_layout(snd_pcm_t* pcm, unsigned want_channels, alsa_layout* out) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc < 0) {
        return rc;
    }
    out->format = SND_PCM_FORMAT_UNKNOWN;
    for (snd_pcm_format_t f : ALSA_NATIVE_FORMATS) {
        if (snd_pcm_hw_params_test_format(pcm, hw, f) == 0) {
            out->format = f;
            break;
        }
    }
    if (snd_pcm_hw_params_test_channels(pcm, hw, want_channels) == 0) {
        out->channels = want_channels;
    } else if ((rc = snd_pcm_hw_params_get_channels_min(hw, &out->channels)) < 0) {
        return rc;
    }
    out->rate = KL_SAMPLE_RATE;
    if (snd_pcm_hw_params_test_rate(pcm, hw, out->rate, 0) != 0) {
        int dir = 0;
        if ((rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &out->rate, &dir)) < 0) {
            return rc;
        }
    }
    return 0;
}

// Configures the device for interleaved reads of one layout. Returns 0, or
// ALSA's negative code of the first refusal (the device is then still open
// and unconfigured, ready for the next attempt).
static int alsa_try_layout(snd_pcm_t* pcm, const alsa_layout* l) {
    if (l->format == SND_PCM_FORMAT_UNKNOWN) {
        return -EINVAL;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_format(pcm, hw, l->format);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_channels(pcm, hw, l->channels);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_rate(pcm, hw, l->rate, 0);
    }
    if (rc < 0) {
        return rc;
    }
    // Period and buffer are wishes: a device that cannot meet them keeps
    // its own sizes, which work as well, only with other wake-up times.
    unsigned period = ALSA_PERIOD_US;
    unsigned buffer = ALSA_BUFFER_US;
    int dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, &dir);
    dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir);
    return snd_pcm_hw_params(pcm, hw);
}

// Wakes the reader once a period has arrived.
static int alsa_set_software(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_sw_params_t* sw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t period = 0;
    int rc = snd_pcm_hw_params_current(pcm, hw);
    if (rc >= 0) {
        rc = snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    }
    if (rc >= 0) {
        rc = snd_pcm_sw_params_current(pcm, sw);
    }
    if (rc >= 0) {
        rc = snd_pcm_sw_params_set_avail_min(pcm, sw, period > 0 ? period : 1);
    }
    if (rc >= 0) {
        rc = snd_pcm_sw_params(pcm, sw);
    }
    return rc;
}

// Runs the three attempts and leaves the device configured. Returns 0 with
// the accepted layout in *got, or -1 (printed).
static int alsa_negotiate(snd_pcm_t* pcm, const client_state* state, alsa_layout* got) {
    alsa_layout native;
    int rc = alsa_native_layout(pcm, (unsigned)state->channels, &native);
    if (rc < 0) {
        fprintf(stderr, "snd_pcm_hw_params_any failed: %s\n", snd_strerror(rc));
        return -1;
    }
    int native_bits =
        native.format == SND_PCM_FORMAT_UNKNOWN ? 0 : snd_pcm_format_width(native.format);
    fprintf(stderr, "ALSA mix format: %u Hz %u ch %d bit\n", native.rate, native.channels,
            native_bits);

    alsa_layout attempt = {SND_PCM_FORMAT_FLOAT_LE, (unsigned)state->channels,
                           KL_SAMPLE_RATE};
    if (alsa_try_layout(pcm, &attempt) == 0) {
        fprintf(stderr, "ALSA: negotiated %d Hz %d ch IEEE_FLOAT\n", KL_SAMPLE_RATE,
                state->channels);
        *got = attempt;
        return 0;
    }
    attempt = native;
    attempt.rate = KL_SAMPLE_RATE;
    if (alsa_try_layout(pcm, &attempt) == 0) {
        fprintf(stderr, "ALSA: negotiated %d Hz %u ch (mix format tag)\n", KL_SAMPLE_RATE,
                native.channels);
        *got = attempt;
        return 0;
    }
    rc = alsa_try_layout(pcm, &native);
    if (rc < 0) {
        fprintf(stderr, "snd_pcm_hw_params failed: %s\n", snd_strerror(rc));
        return -1;
    }
    if (native.rate != (unsigned)KL_SAMPLE_RATE) {
        fprintf(stderr,
                "ALSA: WARNING device at %u Hz, expected %d Hz - audio will be mis-timed\n",
                native.rate, KL_SAMPLE_RATE);
    }
    fprintf(stderr, "ALSA: using device native format %u Hz %u ch\n", native.rate,
            native.channels);
    *got = native;
    return 0;
}

int alsa_init_capture(client_state* state) {
    char pcm_name[256];
    // Only a device picked from the list is known to exist: any other name,
    // the default included, that cannot be opened names no device.
    bool listed = false;
    if (state->device_name[0] == '\0' || strcmp(state->device_name, "default") == 0) {
        snprintf(pcm_name, sizeof(pcm_name), "default");
    } else {
        int found = alsa_find_device(state->device_name, pcm_name, sizeof(pcm_name));
        if (found < 0) {
            return -1;
        }
        if (found == 0) {
            // Not listed: ALSA may still know it ("hw:1,0", "plughw:1,0").
            snprintf(pcm_name, sizeof(pcm_name), "%s", state->device_name);
        }
        listed = found == 1;
    }

    // Non-blocking: a busy hardware device is refused at once instead of
    // holding up the start, and the reader only asks for what is there.
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, pcm_name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc < 0) {
        if (listed) {
            fprintf(stderr, "snd_pcm_open failed: %s\n", snd_strerror(rc));
        } else {
            fprintf(stderr, "No audio capture device found\n");
        }
        return -1;
    }

    alsa_layout got;
    if (alsa_negotiate(pcm, state, &got) < 0) {
        snd_pcm_close(pcm);
        return -1;
    }
    if (got.channels > 2) {
        fprintf(stderr, "ALSA: device has %u channels, max supported is 2\n", got.channels);
        snd_pcm_close(pcm);
        return -1;
    }
    rc = alsa_set_software(pcm);
    if (rc < 0) {
        fprintf(stderr, "snd_pcm_sw_params failed: %s\n", snd_strerror(rc));
        snd_pcm_close(pcm);
        return -1;
    }

    state->capture_client = pcm;
    state->capture_channels = (int32_t)got.channels;
    state->capture_is_float = got.format == SND_PCM_FORMAT_FLOAT_LE;
    state->capture_bits = snd_pcm_format_width(got.format);
    state->device_capture = true;
    return 0;
}

void alsa_close_capture(client_state* state) {
    if (state->capture_client != nullptr) {
        snd_pcm_close((snd_pcm_t*)state->capture_client);
        state->capture_client = nullptr;
    }
}

// ---- Capture thread --------------------------------------------------------------

// Brings the device back after an overrun, a suspend or an interrupted call
// and restarts it. Returns 0, or ALSA's negative code when the device is gone
// for good.
static int alsa_recover(snd_pcm_t* pcm, int err) {
    int rc = snd_pcm_recover(pcm, err, 1);
    if (rc < 0) {
        return rc;
    }
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
        rc = snd_pcm_start(pcm);
    }
    return rc;
}

static bool alsa_capture_running() {
    return g_running.load(std::memory_order_acquire) != 0 &&
           g_ring.done.load(std::memory_order_acquire) == 0;
}

// Reads up to `avail` frames in pieces of at most `piece` frames and puts
// them into the ring. Returns 0, or ALSA's negative code once the device
// cannot be read any more.
static int alsa_read_available(snd_pcm_t* pcm, const client_state* state,
                               snd_pcm_sframes_t avail, int32_t piece, uint32_t* raw,
                               float* samples) {
    int32_t channels = state->capture_channels;
    while (avail > 0 && alsa_capture_running()) {
        snd_pcm_uframes_t want = (snd_pcm_uframes_t)(avail < piece ? avail : piece);
        snd_pcm_sframes_t got = snd_pcm_readi(pcm, raw, want);
        if (got == -EAGAIN || got == 0) {
            return 0;
        }
        if (got < 0) {
            return alsa_recover(pcm, (int)got);
        }
        int32_t n = (int32_t)got * channels;
        alsa_samples_to_float(raw, n, state->capture_bits, state->capture_is_float,
                              samples);
        ring_put_float(&g_ring, samples, n);
        avail -= got;
    }
    return 0;
}

void* alsa_reader_thread(void* arg) {
    client_state* state = (client_state*)arg;
    snd_pcm_t* pcm = (snd_pcm_t*)state->capture_client;
    int32_t piece = state->frame_size < ALSA_PIECE_MAX ? state->frame_size : ALSA_PIECE_MAX;
    int32_t channels = state->capture_channels;
    if (pcm == nullptr || piece <= 0 || channels < 1 || channels > 2) {
        ring_signal_done(&g_ring);
        return nullptr;
    }
    // Room for one piece of two channels, whatever the sample width.
    uint32_t raw[ALSA_PIECE_MAX * 2];
    float samples[ALSA_PIECE_MAX * 2];

    int rc = snd_pcm_start(pcm);
    if (rc < 0) {
        rc = alsa_recover(pcm, rc);
    }
    while (rc >= 0 && alsa_capture_running()) {
        int ready = snd_pcm_wait(pcm, ALSA_WAIT_MS);
        if (ready == 0) {
            continue;
        }
        if (ready < 0) {
            rc = alsa_recover(pcm, ready);
            continue;
        }
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0) {
            rc = alsa_recover(pcm, (int)avail);
            continue;
        }
        rc = alsa_read_available(pcm, state, avail, piece, raw, samples);
    }
    if (rc < 0) {
        fprintf(stderr, "ALSA: capture ended: %s\n", snd_strerror(rc));
    }
    snd_pcm_drop(pcm);
    ring_signal_done(&g_ring);
    return nullptr;
}
