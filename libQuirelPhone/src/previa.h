// The preview channel: the server side of the socket the user-interface program listens on, and
// every message the module sends there. One per process (one socket path): the first reading
// session's synthesizer starts it, and the session hands it to the block reader.
// Thread-safe: the server thread stores the client once; messages go out from any thread, each
// in one write.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class CanalPrevia
{
public:
    // The process's channel; the first call starts its server thread, which accepts the one
    // rightful client and ends. A channel that cannot be set up stays without a client: every
    // message then fails with its line. Never destroyed: the server thread is never joined.
    static CanalPrevia &proceso();

    // Descriptor of the connected client; 0 until one has connected.
    int32_t cliente() const { return socket_.load(); }

    // A new page is being prepared; a failed write prints its line. True when written.
    bool inicio_de_pagina();
    // The file `nombre` of the WAV directory (and its word timings) is complete; `etiqueta` is
    // the reading's tag ("0", or the summary's). A failed write prints its line.
    bool archivo_listo(const std::string &nombre, const std::string &etiqueta);
    // A sentence that was not spoken is not announced (the client would play another's file):
    // only the line of a failed announcement is printed.
    static void archivo_perdido();
    // No more audio of this reading follows. `informar`: a failed write prints its line (the
    // block reader's end of page prints none).
    bool fin(bool informar);

private:
    CanalPrevia();
    void servir();
    // The one place that writes on the channel: once, without blocking and without SIGPIPE.
    // Negative, and nothing written, while no client is connected.
    long enviar(const std::string &mensaje);

    std::atomic<int32_t> socket_{0};
    std::thread server_;
};
