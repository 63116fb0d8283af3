// The detected meeting and its window live with the application state that
// keeps them (app/detected_capture.hpp).
#pragma once

#include "app/detected_capture.hpp"
