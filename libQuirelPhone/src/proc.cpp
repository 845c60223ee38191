#include "proc.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include <allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "Sintetizador.h"
#include "herramienta.h"
#include "motor.h"
#include "pool/thpool.h"
#include "previa.h"
#include "support/lept_ptr.h"
#include "support/paths.h"
#include "support/pthread_lock.h"
#include "support/trace.h"
#include "tamano_letra.h"
#include "tokenizer.h"

// Global, but initialised and destroyed by each procesarPool run: one run must end before another
// begins.
pthread_mutex_t mutexBuffer;

namespace {

// The pool takes jobs that return void, while hilo returns a pointer; this adapts one to the
// other.
void job_entry(void *arg)
{
    hilo(arg);
}

// The next piece's sentences: cut, clean each part, cut again.
SentenceList sentences_of(const std::string &text)
{
    SentenceList out;
    // The tags of this first cut are dropped: the ones that steer consume come from cutting each
    // cleaned part again.
    for (const auto &[part, tag] : tokenizer_regex(text)) {
        (void)tag;
        for (auto &pair : tokenizer_regex(tokenizer_split(part)))
            out.push_back(std::move(pair));
    }
    return out;
}

std::string file_name(int32_t paragraph, int32_t sentence)
{
    // Exactly fits two three-digit numbers, the underscore, the extension and the terminator:
    // paragraph 1, sentence 2 gives 001_002.wav.
    char nombre[12];
    std::snprintf(nombre, sizeof nombre, FIXED_TEXT("%03i_%03i.wav"), paragraph, sentence);
    return nombre;
}

// Speaks the gathered sentence into `nombre` and announces it (its word boxes are written
// first, so that they are there with it).
void speak(control &con, const std::string &nombre)
{
    trace_out(FIXED_TEXT(" >>>> A SINTETIZAR: %s\n%s\n"), nombre.c_str(), con.buffer.c_str());
    const std::string cajas = con.cajas ? cajas_de_frase(con.buffer, con.pendientes) : "";
    Sintetizador *sinte = Sintetizador::Instancia();
    const std::string res = sinte->sintetizar(con.buffer, nombre);
    // The boxes are filed under the requested name, so they are written only if the synthesizer
    // returns that same name. An empty result means nothing was spoken, and only the failure line
    // is printed.
    if (res == nombre && con.cajas)
        sinte->escribir_cajas(nombre, cajas);
    if (res.empty() || con.canal == nullptr)
        CanalPrevia::archivo_perdido();
    else
        con.canal->archivo_listo(res, "0");
}

// Records the piece and returns whether it is the next one to consume.
bool record(control &con, hilo_data &data)
{
    // The first result for an index stands. advance leaves the entry in paquetes, so a repeat is
    // refused even after the piece has been consumed.
    if (con.paquetes.count(data.indice))
        return false;
    con.paquetes[data.indice] = data.ocr_output;
    con.palabras[data.indice] = std::move(data.palabras);
    con.listos[data.indice] = true;
    return dame_match(con.listos, con.siguiente_paquete) != 0;
}

void advance(control &con)
{
    con.listos.erase(con.siguiente_paquete);
    con.siguiente_paquete++;
}

} // namespace

int32_t dame_match(std::map<int32_t, bool> listos, int32_t siguiente)
{
    auto it = listos.find(siguiente);
    return it != listos.end() && it->second ? 1 : 0;
}

namespace {

// Moves the gathered sentence into the page text; read aloud, it is also spoken and announced.
void deliver(control &con, bool aloud)
{
    con.final_ocr += con.buffer;
    if (aloud)
        speak(con, file_name(con.nmctra_1, con.nmctra_2));
    con.buffer.clear();
}

// Consumes the next piece: its sentences in order, then the carried rest after the last piece.
void consume(control &con, bool aloud)
{
    auto words = con.palabras.find(con.siguiente_paquete);
    if (words != con.palabras.end()) {
        // Added before the sentences are delivered, because speak looks up a sentence's boxes
        // among the pending words, and a sentence may have begun in an earlier piece.
        con.pendientes.insert(con.pendientes.end(), words->second.begin(), words->second.end());
        con.palabras.erase(words);
    }
    for (const auto &[text, tag] : sentences_of(con.paquetes[con.siguiente_paquete])) {
        con.buffer += text;
        // Tag -1 marks text whose sentence is still open: it stays in the buffer and the next
        // piece's text is appended to it.
        if (tag == -1)
            continue;
        deliver(con, aloud);
        if (!aloud)
            continue;
        // The numbers move on after delivery, so they name the next file: after 001_002.wav, tag 0
        // leads to 001_003.wav and any other closing tag to 002_000.wav.
        if (tag == 0) {
            con.nmctra_2++;
        } else {
            con.nmctra_1++;
            con.nmctra_2 = 0;
        }
    }
    advance(con);
    if (aloud)
        trace_out(FIXED_TEXT("#C++# Siguiente paquete: %d #C++#\n"), con.siguiente_paquete);

    if (con.siguiente_paquete >= con.n_bloques) {
        if (aloud)
            trace_out(FIXED_TEXT("#C++# Todos los bloques procesados. #C++#\n"));
        if (!con.buffer.empty())
            deliver(con, aloud);
    }
}

// The words recognised in a piece, with their boxes brought back from the piece as recognised
// (scaled by `resize`, with its border) to the page, where the piece lies at `caja`.
std::vector<PalabraCaja> palabras_en_pagina(tesseract::TessBaseAPI &api, const l_int32 caja[4],
                                            float resize)
{
    std::vector<PalabraCaja> out;
    std::unique_ptr<tesseract::ResultIterator> it{api.GetIterator()};
    if (!it || resize <= 0)
        return out;
    constexpr int kBorde = 15; // pieza_para_ocr's
    // Undoes the border and the scaling, rounds, and clamps to the piece's box. With resize 0.7
    // and the piece at x 100, an edge at 85 gives 100 + 70 / 0.7 = 200; an edge at 5 lies in the
    // border and is clamped to 100.
    auto pagina = [&](int v, int origen, int limite) {
        const int p = origen + static_cast<int>((v - kBorde) / resize + 0.5f);
        return p < origen ? origen : (p > origen + limite ? origen + limite : p);
    };
    do {
        std::unique_ptr<char[]> texto{it->GetUTF8Text(tesseract::RIL_WORD)};
        int l = 0, t = 0, r = 0, b = 0;
        // In a do-while, continue still evaluates the condition, so a skipped word moves the
        // iterator on.
        if (!texto || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b))
            continue;
        PalabraCaja p;
        p.texto = texto.get();
        p.x = pagina(l, caja[0], caja[2]);
        p.y = pagina(t, caja[1], caja[3]);
        p.w = pagina(r, caja[0], caja[2]) - p.x;
        p.h = pagina(b, caja[1], caja[3]) - p.y;
        // A word lying wholly in the border has both edges clamped to the same place and is
        // dropped here.
        if (p.w > 0 && p.h > 0)
            out.push_back(std::move(p));
    } while (it->Next(tesseract::RIL_WORD));
    return out;
}

} // namespace

// Must be called with mutexBuffer held, as hilo does: the maps, counters and sentence buffer in
// con have no other lock.
void buffer(hilo_data data)
{
    if (record(*data.con, data))
        consume(*data.con, true);
}

void buffer_apuntes(hilo_data data)
{
    if (record(*data.con, data))
        consume(*data.con, false);
}

void sizeFont(PIX *pixs, float &media, float &min)
{
    if (!tamano_letra(pixs, 10, media, min)) {
        trace_out(FIXED_TEXT("Error en pixConnComp/sizeFont. Debo salir\n"));
        // A usable size for a piece that could not be measured: a mean of 20 makes
        // escala_para_letra choose 0.7.
        media = 20;
        min = 17;
    }
}

// The larger the mean letter size, the stronger the reduction; each limit belongs to its own step,
// so 26 gives 0.6 and 25 gives 0.7. Even the smallest letters are reduced, never enlarged.
float escala_para_letra(float media)
{
    if (media >= 26)
        return 0.6f;
    if (media >= 20)
        return 0.7f;
    if (media >= 17)
        return 0.8f;
    return 0.9f;
}

PixPtr pieza_para_ocr(PIX *bloque, float &resize, float escala)
{
    float media = 0;
    float min = 0;
    // A grey piece (white paper) is measured on its print, split at mid-grey; a dim page's print
    // stays lighter than that (it would measure as no letters at all) and is split midway between
    // its darkest ink and the paper.
    PixPtr ink;
    if (pixGetDepth(bloque) == 8) {
        l_float32 dark = 0.0f;
        NumaPtr hist{pixGetGrayHistogram(bloque, 1)};
        if (!hist || numaHistogramGetValFromRank(hist.get(), 0.01f, &dark) != 0)
            dark = 0.0f;
        const l_int32 split = dark < 128.0f ? 128 : static_cast<l_int32>((dark + 255.0f) / 2.0f);
        ink.reset(pixThresholdToBinary(bloque, split));
    }
    sizeFont(ink ? ink.get() : bloque, media, min);
    std::ostringstream size;
    size << FIXED_TEXT("Tamaño letra:\nMedia: ") << media << FIXED_TEXT("\nMin: ") << min << "\n";
    trace_out("%s", size.str().c_str());

    resize = escala_para_letra(media) * escala;
    std::ostringstream scale;
    scale << FIXED_TEXT("Resize: ") << resize << "\n";
    trace_out("%s", scale.str().c_str());

    // A piece that cannot be scaled is read at its own size.
    PixPtr scaled{pixScale(bloque, resize, resize)};
    PixPtr piece{
        pixAddBlackOrWhiteBorder(scaled ? scaled.get() : bloque, 15, 15, 15, 15, L_GET_WHITE_VAL)};
    // The engine takes the resolution from the image each time it is given one (ProcessPage
    // gives it again): the page's photo carries none, and read at the engine's fallback of
    // 70 dpi, a dim page's local threshold spans only a letter or two.
    if (piece)
        pixSetResolution(piece.get(), kResolucionPieza, kResolucionPieza);
    return piece;
}

void terminar_frase(std::string &texto)
{
    while (!texto.empty() && std::isspace(static_cast<unsigned char>(texto.back())))
        texto.pop_back();
    if (texto.empty())
        return;
    if (texto.back() != '.' && texto.back() != '?')
        texto += '.';
    texto += '\n';
}

void *hilo(void *parametro)
{
    auto *data = static_cast<hilo_data *>(parametro);
    control &con = *data->con;

    PixPtr dat = pieza_para_ocr(data->bloque, con.resize, con.escala);

    PthreadLock lock(mutexBuffer);
    if (!dat) {
        // Nothing to recognise: the piece reads as empty, so that the pieces after it are still
        // consumed in order.
        trace_out("No se pudo preparar el bloque %d para el OCR: se salta\n", data->indice);
        data->ocr_output.clear();
    } else {
        data->api->SetImage(dat.get());
        data->api->SetSourceResolution(kResolucionPieza);
        data->api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
        data->api->ProcessPage(dat.get(), 0, nullptr, nullptr, 60000, nullptr);
        std::unique_ptr<char[]> utf8{data->api->GetUTF8Text()};
        data->ocr_output = utf8 ? utf8.get() : "";
        if (const char *mark = pixGetText(data->bloque);
            mark != nullptr && std::string_view(mark) == kFinDeFila)
            terminar_frase(data->ocr_output);
        if (con.cajas)
            data->palabras = palabras_en_pagina(*data->api, data->caja, con.resize);
    }
    if (data->previa == 1)
        buffer(*data);
    else
        buffer_apuntes(*data);
    con.cont++;
    return nullptr;
}

retorno procesarPool(PIXA *bloques, int32_t previa, std::string tess_lan, int32_t /*timeout*/,
                     CanalPrevia &canal)
{
    MotorPtr api = crear_motor(quirel::paths::tessdata, tess_lan);
    retorno result = procesarPool(bloques, previa, tess_lan, api.get(), canal);
    // The pieces only borrow the engine; it is ended once the run has returned and its worker has
    // stopped.
    api->End();
    return result;
}

retorno procesarPool(PIXA *bloques, int32_t previa, const std::string &tess_lan,
                     tesseract::TessBaseAPI *motor, CanalPrevia &canal, bool cajas, float escala)
{
    const l_int32 cuenta = pixaGetCount(bloques);
    control con;
    con.siguiente_paquete = 0;
    con.buffer.reserve(1000);
    con.n_bloques = cuenta;
    con.resize = 0.9f;
    con.canal = &canal;
    // Word boxes accompany the WAV files, so they are gathered only when reading aloud.
    con.cajas = cajas && previa == 1;
    con.escala = escala;

    pthread_mutex_init(&mutexBuffer, nullptr);
    trace_out(FIXED_TEXT("\nCuenta: %d\n"), cuenta);
    trace_out(FIXED_TEXT("Idioma del ocr: %s\n"), tess_lan.c_str());

    // Sized once and never grown: the queued jobs hold pointers to its elements, and each element
    // points to con, so both must outlive the pool.
    std::vector<hilo_data> piezas(static_cast<size_t>(cuenta));
    for (l_int32 i = 0; i < cuenta; i++) {
        piezas[i].indice = i;
        piezas[i].previa = previa;
        // A copy owned by this run, destroyed after the pool has gone.
        piezas[i].bloque = pixaGetPix(bloques, i, L_COPY);
        if (pixaGetBoxGeometry(bloques, i, &piezas[i].caja[0], &piezas[i].caja[1],
                               &piezas[i].caja[2], &piezas[i].caja[3]) != 0) {
            // Without a box, the piece's own size serves as the limit when word boxes are clamped.
            piezas[i].caja[2] = pixGetWidth(piezas[i].bloque);
            piezas[i].caja[3] = pixGetHeight(piezas[i].bloque);
        }
        piezas[i].con = &con;
        piezas[i].api = motor;
    }

    // More workers would break the delivery: consume takes one piece per call, so if piece 1 of
    // two arrived before piece 0, it would be filed but never consumed. hilo also writes
    // con.resize before taking the mutex.
    threadpool pool = thpool_init(1);
    if (pool == nullptr) {
        trace_out(FIXED_TEXT("Error thpool: thpool_init\n"));
    } else {
        for (hilo_data &pieza : piezas)
            thpool_add_work(pool, job_entry, &pieza);
        // Destroying the pool drops jobs still queued, so the wait has to come first.
        thpool_wait(pool);
        thpool_destroy(pool);
    }

    for (hilo_data &pieza : piezas)
        pixDestroy(&pieza.bloque);

    retorno result;
    // If the pool could not start, the text is empty, and a run read aloud still sends its end
    // message.
    result.salida_f = con.final_ocr;
    result.time = 0;
    if (previa == 1)
        canal.fin(false);

    pthread_mutex_destroy(&mutexBuffer);
    return result;
}
