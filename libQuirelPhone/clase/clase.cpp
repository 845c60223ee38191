// The Python binding table of the reader module: registrations only, no logic.
#include <boost/python.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <cstdint>
#include <vector>

using namespace boost::python; // NOLINT(google-build-using-namespace): the binding's own idiom

BOOST_PYTHON_MODULE(libQuirelPhone)
{
    class_<std::vector<int32_t>>("lista_c").def(vector_indexing_suite<std::vector<int32_t>>());
}
