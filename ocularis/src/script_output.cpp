// The post-process script's output, apart from the pipeline so that it can be fuzzed on its own.
#include <glib.h>

#include "process_pipeline.h"

char *oc_process_pipeline_parse_script_output(const char *output, size_t length)
{
    if (output == nullptr || length < 2)
        return nullptr;
    if (output[length - 1] == '\n')
        length--;
    size_t start = length;
    while (start > 0 && output[start - 1] != '\n')
        start--;
    if (start == length)
        return nullptr;
    return g_strndup(output + start, length - start);
}
