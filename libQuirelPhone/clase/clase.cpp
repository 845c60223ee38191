// The Python binding table of the reader module: registrations only, no logic.
#include <boost/python.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <cstdint>
#include <vector>

#include "procesamiento.h"

using namespace boost::python; // NOLINT(google-build-using-namespace): the binding's own idiom

BOOST_PYTHON_MODULE(libQuirelPhone)
{
    class_<Procesamiento, boost::noncopyable>("Procesamiento")
        .def("init", &Procesamiento::init)
        .def("ocr", &Procesamiento::ocr)
        .def("getOCRoutput", &Procesamiento::getOCRoutput)
        .def("setHabla", &Procesamiento::setHabla)
        // The audio assembly commands, clear_wav to set_tts_engine_and_voice, come here.
        .def("rotar_factura", &Procesamiento::rotar_factura)
        .def("binarizar_sauvola", &Procesamiento::binarizar_sauvola)
        .def("ocr_magnificador", &Procesamiento::ocr_magnificador)
        .def("resize_hq2", &Procesamiento::resize_hq2);
    // acumulate_wav comes last, after resize_hq2.

    class_<std::vector<int32_t>>("lista_c").def(vector_indexing_suite<std::vector<int32_t>>());
}
