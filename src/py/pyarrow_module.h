#pragma once

// pyarrow, imported at run time by the methods that hand back Arrow tables.

#include "py/pyapi.h"

namespace velk::py {

// A new reference to the pyarrow module, or null with ImportError set whose
// text carries the original error (and whose cause is it).
PyObject* import_pyarrow();

}  // namespace velk::py
