// The Python binding table of the reader module: registrations only, no logic.
#include <boost/python.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <cstdint>
#include <vector>

#include "festival_client/Festival_Wrap.h"
#include "procesamiento.h"

using namespace boost::python; // NOLINT(google-build-using-namespace): the binding's own idiom

// The name given here must match the file name of the built library, or Python's import won't find
// the module's init function.
BOOST_PYTHON_MODULE(libQuirelPhone)
{
    // Marked noncopyable so that Boost.Python registers no by-value conversion, which would need a
    // copy constructor. The quoted names are what Python scripts call, so renaming a C++ method
    // need not change them, while changing a string breaks its callers.
    class_<Procesamiento, boost::noncopyable>("Procesamiento")
        .def("init", &Procesamiento::init)
        .def("ocr", &Procesamiento::ocr)
        .def("getOCRoutput", &Procesamiento::getOCRoutput)
        .def("setHabla", &Procesamiento::setHabla)
        .def("clear_wav", &Procesamiento::clear_wav)
        .def("get_wav", &Procesamiento::get_wav)
        .def("get_wav_joined", &Procesamiento::get_wav_joined)
        .def("get_wav_joined_sinth", &Procesamiento::get_wav_joined_sinth)
        .def("save_audio", &Procesamiento::save_audio)
        .def("set_tts_engine_and_voice", &Procesamiento::set_tts_engine_and_voice)
        .def("rotar_factura", &Procesamiento::rotar_factura)
        .def("binarizar_sauvola", &Procesamiento::binarizar_sauvola)
        .def("ocr_magnificador", &Procesamiento::ocr_magnificador)
        .def("resize_hq2", &Procesamiento::resize_hq2)
        .def("acumulate_wav", &Procesamiento::acumulate_wav);

    // Python creates the object through the default constructor, as no init is given.
    class_<Festival_Wrap, boost::noncopyable>("Festival_Wrap")
        .def("sayText", &Festival_Wrap::sayText)
        .def("sayText_editor", &Festival_Wrap::sayText_editor)
        .def("set_tts", &Festival_Wrap::set_tts)
        .def("set_speed_editor", &Festival_Wrap::set_speed_editor)
        .def("get_wav_deletreo", &Festival_Wrap::get_wav_deletreo);

    // The indexing suite gives the vector list behaviour in Python: length, indexing, slices,
    // iteration and append.
    class_<std::vector<int32_t>>("lista_c").def(vector_indexing_suite<std::vector<int32_t>>());
}
