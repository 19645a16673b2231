// kl-rec datagram side: validates the target's format and builds the
// decoder, hands the target's data to the output, answers the target's
// invitation and pings, and turns every other member away.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "state.h"

// Handles one datagram of len bytes from `from`. Datagram thread only (it
// owns the decoder, frame_size and the output); takes peers_lock itself and
// never holds it across a send, a decode or an output write.
void rec_handle_datagram(client_state* state, const uint8_t* msg, int32_t len,
                         const sockaddr_in* from);

// Thread body (pthread signature); arg is the client_state. Started by main
// after the server thread; joined first at shutdown.
void* udp_thread(void* arg);
